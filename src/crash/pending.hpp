#pragma once
// Pending crash reports: crashes that wait for the user to upload or dismiss them, one
// indented JSON file "pending_{report_id}.json" each in the crash guard folder. A report
// comes from a component of the running process (`record_component_crash`) or, at the
// next start, from the panic record of an earlier process (`load_pending_crash_report`).
// Nothing here reports a failure: unreadable files are skipped and left in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crash/records.hpp"

namespace tavo::crash {

/// This device now: build OS and architecture, memory from /proc/meminfo, locale from LANG.
CrashEnvironmentMetadata collect_local_environment_preview();

/// MemTotal of a /proc/meminfo text in whole GiB, a half rounding up; nothing when the line
/// or its number is missing.
std::optional<std::uint32_t> meminfo_total_gb(std::string_view meminfo);

/// The locale of a LANG value: up to its first '.'; nothing when blank.
std::optional<std::string> locale_from_lang(std::string_view lang);

/// A new report id: "cr_" and 16 lower-case hexadecimal digits.
std::string random_report_id();

/// Records the crash of a component of this process as a pending report and returns it;
/// nothing when it cannot be serialised. A failed write still returns the report.
std::optional<LocalCrashPendingReport> record_component_crash(
    const std::filesystem::path& data_dir, std::string_view product, std::string_view app_version,
    std::string_view crash_kind, std::optional<std::string_view> signal_or_code,
    std::string_view error_summary, std::optional<std::string_view> backtrace);

/// The report to offer: `explicit_path` when it holds one; else a panic record of an
/// earlier process, converted into a new pending report (its record and marker removed;
/// `current_version` stands in when its marker is unreadable); else the newest pending
/// report. Nothing when there is none.
std::optional<LocalCrashPendingReport> load_pending_crash_report(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::filesystem::path& data_dir, std::string_view current_version);

/// Deletes `pending_file_path` when given, then "pending_{id}.json" with the id kept to
/// ASCII letters, digits, '-' and '_'.
void remove_pending_crash_report(std::string_view report_id, const std::filesystem::path& data_dir,
                                 const std::optional<std::filesystem::path>& pending_file_path);

/// The report as compact JSON (for the front-end) and as its file's indented JSON.
std::string pending_report_compact_json(const LocalCrashPendingReport& report);
std::string pending_report_file_json(const LocalCrashPendingReport& report);

/// Reads a report from JSON text (object or array form); an error for anything else.
Result<LocalCrashPendingReport> read_pending_report(std::string_view text);

}  // namespace tavo::crash
