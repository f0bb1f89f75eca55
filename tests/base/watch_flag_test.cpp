// The stop switch: what it holds after each change and which changes its listeners hear.

#include "base/watch_flag.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavo {
namespace {

using namespace std::chrono_literals;

TEST(WatchFlag, ListenersHearEverySetAndOnlyTheFirstRaise) {
  struct Step {
    std::string_view name;
    std::function<bool(WatchFlag&)> change;  // raise's answer; true for a set
    bool answer;
    bool value;
    bool heard;
  };
  const auto raise = [](WatchFlag& f) { return f.raise(); };
  const auto set = [](bool v) {
    return [v](WatchFlag& f) {
      f.set(v);
      return true;
    };
  };
  // One flag through all the steps, in order.
  const Step steps[] = {
      {"raise", raise, true, true, true},
      {"raise again", raise, false, true, false},
      {"set false", set(false), true, false, true},
      {"set false again", set(false), true, false, true},
      {"raise after a reset", raise, true, true, true},
      {"set true while on", set(true), true, true, true},
      {"raise while on", raise, false, true, false},
  };
  asio::io_context io;
  auto waker = Waker::create(io.get_executor());
  WatchFlag flag;
  EXPECT_FALSE(flag.value());
  const auto subscription = flag.subscribe(waker);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.change(flag), s.answer);
    EXPECT_EQ(flag.value(), s.value);
    bool heard = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      heard = co_await waker->wait_until(Waker::Clock::now() + 20ms);
    }, asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(heard, s.heard);
  }
}

}  // namespace
}  // namespace tavo
