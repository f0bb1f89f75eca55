#pragma once
// What a "panic" is here: an exception that escapes a background task or thread.
// It is reported once through one process-wide hook, then the task or thread ends
// and the rest of the process keeps running.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tavo {

struct PanicInfo {
  std::string message;      // what() of the exception, or a fixed text for non-std ones
  std::string location;     // where it was caught ("task", a thread name, ...)
  std::string thread_name;  // full name of the thread that caught it
};

using PanicHook = std::function<void(const PanicInfo&)>;

/// Installs `hook` and returns the one installed before it (empty for the default,
/// which writes one line to standard error). Safe to call from any thread.
PanicHook set_panic_hook(PanicHook hook);

/// Reports an escaped exception through the installed hook. Never throws.
void report_panic(std::exception_ptr error, std::string_view location) noexcept;

/// The message of an exception pointer: what() for std::exception, else a fixed text.
std::string describe_exception(std::exception_ptr error);

}  // namespace tavo
