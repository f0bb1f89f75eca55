#pragma once
// The crash guard: a marker file per running process in the data directory's
// "crash_guard" folder, a ring of the last 20 breadcrumbs mirrored into that marker, and
// the crash hooks that write a panic record ("crash_{pid}.json") when the program's own
// code fails:
// - an exception that escapes a background task or thread (the panic hook of base): the
//   record is written and the process goes on; only that task ended;
// - std::terminate (an uncaught exception): the record, then the earlier terminate handler;
// - the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on any thread: the
//   record is written with async-signal-safe calls only (pre-built paths, a static
//   buffer, open/write/rename), then the earlier handler runs, then the default action.
// The next start turns a record of an earlier process into a pending report (pending.hpp).
// Nothing here reports a failure: a file that cannot be written simply does not exist.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::crash {

inline constexpr std::string_view kGuardDirName = "crash_guard";

/// The crash_kind of every record the hooks write, and their signal_or_code.
inline constexpr std::string_view kPanicCrashKind = "panic";
inline constexpr std::string_view kPanicSignalOrCode = "panic!";

/// Sets up the guard under `data_dir`/"crash_guard": writes this process's marker, keeps
/// the first call's state for the process, and installs the hooks (the panic hook again on
/// every call, in front of the one before; the terminate and signal handlers once). Gives
/// the calling thread an alternate signal stack. Returns the guard folder.
std::filesystem::path init_in_process_crash_hooks(std::string_view product,
                                                  std::string_view app_version,
                                                  const std::filesystem::path& data_dir);

/// Adds "[+{uptime}s] {text}" (trimmed, scrubbed, cut to 200 characters) to the ring and
/// rewrites the marker. Does nothing before init or for a text that is empty.
void record_crash_breadcrumb(std::string_view text) noexcept;

/// Removes this process's marker, panic record and signal note, for a shell that sees a
/// clean exit.
void mark_clean_process_exit(const std::filesystem::path& data_dir) noexcept;

/// A copy of the breadcrumb ring, oldest first; empty without a guard.
std::vector<std::string> crash_breadcrumbs_copy() noexcept;

/// Whole seconds since the guard started; 0 without a guard.
std::uint64_t crash_guard_uptime_secs() noexcept;

/// File names in the guard folder.
std::string active_marker_file_name(std::uint32_t pid);
std::string panic_record_file_name(std::uint32_t pid);
std::string signal_note_file_name(std::uint32_t pid);

}  // namespace tavo::crash
