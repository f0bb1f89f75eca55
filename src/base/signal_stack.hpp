#pragma once

namespace tavo {

/// Gives the calling thread an alternate signal stack unless it already has one (the
/// sanitizers install their own), so that a stack overflow still reaches a fatal-signal
/// handler, and notes the bounds of the thread's stack for `in_stack_guard`. The stack is
/// released when the thread ends. Every thread the program starts calls this at its start
/// (through start_thread and start_detached_thread); the crash hooks call it for the
/// thread that installs them.
void install_signal_stack_for_current_thread() noexcept;

/// Whether `address` lies in the guard area below the calling thread's stack, where a
/// stack overflow faults. False for a thread whose bounds were not noted. Async-signal-safe.
bool in_stack_guard(const void* address) noexcept;

}  // namespace tavo
