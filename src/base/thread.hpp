#pragma once
// Threads of the program. Every thread the program starts goes through these helpers, so
// that each one carries a name, has an alternate signal stack (a stack overflow still
// reaches the crash hooks, which know the thread's stack bounds from then on) and reports
// an exception that escapes it as a panic, which ends only that thread.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tavo {

using ThreadBody = std::move_only_function<void()>;

/// Starts a joinable thread named `name` running `body`. Throws std::system_error when the
/// system refuses a thread, as std::thread does.
std::thread start_thread(std::string name, ThreadBody body);

/// Starts a detached thread named `name` (when empty, it keeps the name it inherits until
/// `body` names it) with a stack of `stack_bytes` (0: the system's default). Returns false,
/// and runs nothing, when the system refuses a thread.
bool start_detached_thread(std::string name, std::size_t stack_bytes, ThreadBody body) noexcept;

}  // namespace tavo
