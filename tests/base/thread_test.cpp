#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "base/panic_recorder.hpp"
#include "base/signal_stack.hpp"
#include "base/thread_name.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;

/// What a program thread sees of itself.
struct Seen {
  std::string name;
  bool has_signal_stack = false;
  std::size_t stack_size = 0;
  bool knows_guard = false;  // an address just below the stack is in its guard area
  bool local_in_guard = true;
};

Seen look_at_this_thread() {
  Seen seen;
  seen.name = current_thread_name();
  stack_t alt{};
  seen.has_signal_stack = ::sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_DISABLE) == 0;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* low = nullptr;
    ::pthread_attr_getstack(&attr, &low, &seen.stack_size);
    seen.knows_guard = in_stack_guard(static_cast<char*>(low) - 1);
    ::pthread_attr_destroy(&attr);
  }
  int local = 0;
  seen.local_in_guard = in_stack_guard(&local);
  return seen;
}

using testing::PanicRecorder;

// Both kinds of program thread are named, have an alternate signal stack (so a stack
// overflow reaches the crash hooks) and know where their stack's guard area lies.
TEST(ProgramThread, IsNamedWithASignalStackAndKnownStackBounds) {
  Seen joined;
  start_thread("tavo-test-join", [&] { joined = look_at_this_thread(); }).join();
  EXPECT_EQ(joined.name, "tavo-test-join");

  std::promise<Seen> detached;
  auto got = detached.get_future();
  constexpr std::size_t kStack = 512 * 1024;
  ASSERT_TRUE(start_detached_thread("tavo-test-detach", kStack,
                                    [&] { detached.set_value(look_at_this_thread()); }));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const Seen free = got.get();
  EXPECT_EQ(free.name, "tavo-test-detach");
  EXPECT_GE(free.stack_size, kStack);

  for (const Seen& seen : {joined, free}) {
    SCOPED_TRACE(seen.name);
    EXPECT_TRUE(seen.has_signal_stack);
    EXPECT_TRUE(seen.knows_guard);
    EXPECT_FALSE(seen.local_in_guard);
  }
}

TEST(ProgramThread, AnEscapingExceptionIsAPanicOfThatThreadOnly) {
  PanicRecorder recorder;
  start_thread("tavo-test-throw", [] { throw std::runtime_error("broken"); }).join();
  const auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "broken");
  EXPECT_EQ(panics[0].location, "tavo-test-throw");
  EXPECT_EQ(panics[0].thread_name, "tavo-test-throw");
}

TEST(ProgramThread, ARefusedThreadRunsNothing) {
  bool ran = false;
  // No system gives a thread a stack of a pebibyte.
  EXPECT_FALSE(start_detached_thread("tavo-test-huge", std::size_t{1} << 50, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavo
