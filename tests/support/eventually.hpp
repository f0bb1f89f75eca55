#pragma once
// A bounded wait for a condition another thread or task makes true, for tests that have no
// event to wait on: the condition is looked at every 10 ms until it holds or the limit has
// passed, then once more.

#include <chrono>
#include <thread>

namespace tavo::test {

template <class Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavo::test
