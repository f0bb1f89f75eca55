#pragma once
// Holds a main loop busy until released (at the latest when it goes out of scope), the
// way long interface work holds the phone's main thread.

#include <chrono>
#include <future>
#include <memory>

#include "platform/main_loop.hpp"

namespace tavo::test {

class LoopBlocker {
 public:
  explicit LoopBlocker(platform::MainLoop& loop = platform::MainLoop::shared()) {
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    loop.run_async([running, release = release_.get_future().share()] {
      running->set_value();
      release.wait_for(std::chrono::seconds(30));  // bounded even if a test forgets
    });
    started.wait_for(std::chrono::seconds(5));
  }
  ~LoopBlocker() { release(); }
  void release() {
    if (!released_) released_ = true, release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

/// Waits (bounded) until `loop` has run everything queued before this call.
inline bool drain(platform::MainLoop& loop = platform::MainLoop::shared()) {
  return loop.run_bounded(std::chrono::seconds(5), [] {});
}

}  // namespace tavo::test
