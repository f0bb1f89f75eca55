#pragma once
// The diagnostic log: one scrubbed, time-stamped line per entry in "tavo-diag.log" of the
// data directory's "diagnostics" folder (rotated at 384 KiB to one older generation,
// "tavo-diag.1.log"), mirrored into two in-memory rings (the last 320 lines and the last 80
// warnings and errors) for snapshots. Repeats within 3 s are folded into one count line.
// Warnings and errors also become crash breadcrumbs. Nothing here reports a failure: a file
// that cannot be written simply does not count.
//
// Line: "2025-03-01T09:05:07.042+08:00 [WARN] [net.connect] text".

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavo::diag {

class DiagLevel {
 public:
  enum Value : std::uint8_t { info = 0, warn = 1, error = 2 };

  constexpr DiagLevel(Value v) : value_(v) {}  // NOLINT: a level is its value
  constexpr operator Value() const { return value_; }

  /// A level name from outside (the front-end): "error", "err", "fatal" -> error;
  /// "warn", "warning" -> warn; anything else -> info. Trimmed, ASCII case ignored.
  static DiagLevel parse_str(std::string_view text);

  /// "INFO", "WARN" or "ERROR".
  constexpr std::string_view word() const {
    switch (value_) {
      case warn: return "WARN";
      case error: return "ERROR";
      default: return "INFO";
    }
  }

 private:
  Value value_;
};

/// Starts (or restarts) the log under `data_dir`/"diagnostics": cleans stale files, reloads
/// the rings from the log files, installs the structured-logging receiver and records the
/// "app.boot" line. A restart replaces the state; a pending repeat count is lost.
void init_diagnostic_logger(std::string_view product, std::string_view version,
                            const std::filesystem::path& data_dir);

/// Records one entry. The target keeps only ASCII letters, digits and "-.:_" (at most 48,
/// "app" when none); the message is trimmed, scrubbed and cut to 512 characters; an empty
/// message records nothing. Callable from any thread, before or after start-up. Scrubbing
/// runs before the log's lock is taken; whoever holds the lock does memory work or at most
/// one write(2) of the lines pending at that moment. Informational lines reach the file
/// from the log's own thread within a few milliseconds; a warning or an error is in the
/// file, with every line before it, when the call returns.
void record_diag(DiagLevel level, std::string_view target, std::string_view message) noexcept;

/// The program ends: writes the pending lines and ends the log's own thread, waiting for
/// it. Entries recorded afterwards are written as they come.
void shutdown_diagnostic_logger() noexcept;

/// Deletes both log files and empties the rings, then records "diagnostic logs cleared by
/// user". Does nothing before start-up.
void clear_diagnostic_logs() noexcept;

/// The crash guard's side of the log, given by the guard when it starts: where warnings and
/// errors go as breadcrumbs, and the guard's folder in the data directory, whose stale
/// files the log's clean-up removes with its own. Without it, neither happens.
struct CrashGuardLink {
  void (*breadcrumb)(std::string_view text) noexcept = nullptr;
  std::string_view folder;  // a name with static storage
};
void link_crash_guard(const CrashGuardLink& link) noexcept;

}  // namespace tavo::diag
