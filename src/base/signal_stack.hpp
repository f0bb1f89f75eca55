#pragma once

namespace tavo {

/// Gives the calling thread an alternate signal stack unless it already has one (the
/// sanitizers install their own), so that a stack overflow still reaches a fatal-signal
/// handler. The stack is released when the thread ends. Every thread the program starts
/// calls this once at its start.
void install_signal_stack_for_current_thread() noexcept;

}  // namespace tavo
