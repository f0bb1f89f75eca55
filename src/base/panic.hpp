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

/// A scrubber that the texts of a panic report pass through before they reach standard
/// error, where a launcher or the system journal keeps them. The crash hooks install theirs.
using StderrScrubber = std::string (*)(std::string_view);
void set_stderr_scrubber(StderrScrubber scrubber) noexcept;

/// Writes the one-line report of a panic to standard error, "tavo: panic in {location}
/// (thread {thread_name}): {message}", each text through the installed scrubber (as it is
/// while none is installed). This is what happens to a panic without a hook. Never throws.
void print_panic_report(const PanicInfo& info) noexcept;

/// Reports an escaped exception through the installed hook. Never throws.
void report_panic(std::exception_ptr error, std::string_view location) noexcept;

/// The message of an exception pointer: what() for std::exception, else a fixed text.
std::string describe_exception(std::exception_ptr error);

}  // namespace tavo
