#pragma once
// A bounded, scrubbed excerpt of the diagnostic log for the user interface and feedback,
// built from the log's in-memory rings (never from its files). Warnings and errors that
// scrolled out of the recent window are carried along in front of it.

#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.hpp"

namespace tavo::diag {

struct DiagnosticLogSnapshot {
  std::string log_text;              // header and lines, upload-scrubbed, at most 48,000 characters
  std::uint64_t total_lines = 0;     // lines selected, before the cut
  std::uint64_t warn_error_count = 0;  // lines in the alerts ring
  std::string log_file_path;         // the current log file
};

/// `max_lines` is clamped to 20..400. With `alerts_only` the selection is the last of the
/// alerts ring; otherwise recent lines led by older alerts (at most half of the lines).
/// Writes a pending repeat count first. The empty snapshot before the log starts.
DiagnosticLogSnapshot get_diagnostic_log_snapshot(std::uint64_t max_lines, bool alerts_only) noexcept;

}  // namespace tavo::diag

namespace tavo::json {
template <>
inline constexpr auto record_fields<diag::DiagnosticLogSnapshot> = FieldTable{
    required("log_text", &diag::DiagnosticLogSnapshot::log_text),
    required("total_lines", &diag::DiagnosticLogSnapshot::total_lines),
    required("warn_error_count", &diag::DiagnosticLogSnapshot::warn_error_count),
    required("log_file_path", &diag::DiagnosticLogSnapshot::log_file_path),
};
template <>
inline constexpr std::string_view record_name<diag::DiagnosticLogSnapshot> = "DiagnosticLogSnapshot";
}  // namespace tavo::json
