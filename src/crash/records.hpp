/*
 * Pairs each plain struct with a `record_fields` table and a `record_name`, both specialised by
 * type in `tavo::json`, so that a member and its JSON key are tied together in one place. A member
 * without a row in its table takes no part in reading or writing. The panic record holds no
 * product, version or breadcrumbs; those are in the marker of the same process, and a pending
 * report brings both halves together with a description of the device.
 */
#pragma once
// The records of the crash guard directory and of pending crash reports, each declared
// once as a table of fields (keys in written order).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace tavo::crash {

/// The marker of one running process, "active_{pid}.json".
struct ActiveSessionMarker {
  // Also the number in the file name, which ties this marker to the panic record of the same
  // process.
  std::uint32_t pid = 0;
  std::string product;
  std::string app_version;
  std::uint64_t started_at_ms = 0;
  std::vector<std::string> breadcrumbs;  // oldest first
};

/// What the crash hooks saw, "crash_{pid}.json". All seven keys are always written.
struct CapturedPanicRecord {
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;            // scrubbed, at most 1,024 characters
  std::optional<std::string> location;  // scrubbed
  // The limit counts characters, not bytes: 8,000 characters can take up to 32,000 bytes of UTF-8.
  std::optional<std::string> backtrace_scrubbed;  // scrubbed, at most 8,000 characters
  // A duration in whole seconds, unlike `occurred_at_ms`, which is a point in time.
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
};

/// A description of this device that travels with a crash report.
struct CrashEnvironmentMetadata {
  std::string os_platform;
  std::string os_version;
  std::string cpu_arch;
  std::optional<std::string> cpu_brand;
  // Whole GiB, a half rounding up: a MemTotal of 16,252,928 kB is 15.5 GiB and gives 16.
  std::optional<std::uint32_t> memory_gb;
  std::optional<std::string> gpu_or_renderer;
  // LANG up to its first '.': "de_DE.UTF-8" gives "de_DE".
  std::optional<std::string> locale;
};

/// A crash that waits for the user's decision, "pending_{report_id}.json".
struct LocalCrashPendingReport {
  // Must keep to ASCII letters, digits, '-' and '_': `remove_pending_crash_report` drops other
  // characters before it builds the file name, and would then look for a different file.
  std::string report_id;  // "cr_" and 16 lower-case hexadecimal digits
  std::string product;
  std::string app_version;
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;
  std::optional<std::string> location;
  std::optional<std::string> backtrace_scrubbed;
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
  std::vector<std::string> breadcrumbs_scrubbed;
  CrashEnvironmentMetadata env_preview;
  // When known, it can be passed to `remove_pending_crash_report`, which deletes this file as well
  // as the one named after the id.
  std::optional<std::string> pending_file_path;
};

}  // namespace tavo::crash

namespace tavo::json {

// `breadcrumbs` is defaulted, so a marker without that key still reads and gets an empty list.
template <>
inline constexpr auto record_fields<crash::ActiveSessionMarker> = FieldTable{
    required("pid", &crash::ActiveSessionMarker::pid),
    required("product", &crash::ActiveSessionMarker::product),
    required("app_version", &crash::ActiveSessionMarker::app_version),
    required("started_at_ms", &crash::ActiveSessionMarker::started_at_ms),
    defaulted("breadcrumbs", &crash::ActiveSessionMarker::breadcrumbs),
};
template <>
inline constexpr std::string_view record_name<crash::ActiveSessionMarker> = "ActiveSessionMarker";

// Each optional row needs `written_as_null_when_absent()`, or the file would no longer hold all
// its keys.
template <>
inline constexpr auto record_fields<crash::CapturedPanicRecord> = FieldTable{
    required("crash_kind", &crash::CapturedPanicRecord::crash_kind),
    optional("signal_or_code", &crash::CapturedPanicRecord::signal_or_code)
        .written_as_null_when_absent(),
    required("error_summary", &crash::CapturedPanicRecord::error_summary),
    optional("location", &crash::CapturedPanicRecord::location).written_as_null_when_absent(),
    optional("backtrace_scrubbed", &crash::CapturedPanicRecord::backtrace_scrubbed)
        .written_as_null_when_absent(),
    required("uptime_secs", &crash::CapturedPanicRecord::uptime_secs),
    required("occurred_at_ms", &crash::CapturedPanicRecord::occurred_at_ms),
};
template <>
inline constexpr std::string_view record_name<crash::CapturedPanicRecord> = "CapturedPanicRecord";

// The first three members are required, the other four may be absent, since a device need not
// reveal them.
template <>
inline constexpr auto record_fields<crash::CrashEnvironmentMetadata> = FieldTable{
    required("os_platform", &crash::CrashEnvironmentMetadata::os_platform),
    required("os_version", &crash::CrashEnvironmentMetadata::os_version),
    required("cpu_arch", &crash::CrashEnvironmentMetadata::cpu_arch),
    optional("cpu_brand", &crash::CrashEnvironmentMetadata::cpu_brand),
    optional("memory_gb", &crash::CrashEnvironmentMetadata::memory_gb),
    optional("gpu_or_renderer", &crash::CrashEnvironmentMetadata::gpu_or_renderer),
    optional("locale", &crash::CrashEnvironmentMetadata::locale),
};
template <>
inline constexpr std::string_view record_name<crash::CrashEnvironmentMetadata> =
    "CrashEnvironmentMetadata";

// `env_preview` is a record of its own and goes through the table above. That specialisation has
// to be declared before anything uses it, or the primary template would be instantiated instead.
template <>
inline constexpr auto record_fields<crash::LocalCrashPendingReport> = FieldTable{
    required("report_id", &crash::LocalCrashPendingReport::report_id),
    required("product", &crash::LocalCrashPendingReport::product),
    required("app_version", &crash::LocalCrashPendingReport::app_version),
    required("crash_kind", &crash::LocalCrashPendingReport::crash_kind),
    optional("signal_or_code", &crash::LocalCrashPendingReport::signal_or_code),
    required("error_summary", &crash::LocalCrashPendingReport::error_summary),
    optional("location", &crash::LocalCrashPendingReport::location),
    optional("backtrace_scrubbed", &crash::LocalCrashPendingReport::backtrace_scrubbed),
    required("uptime_secs", &crash::LocalCrashPendingReport::uptime_secs),
    required("occurred_at_ms", &crash::LocalCrashPendingReport::occurred_at_ms),
    defaulted("breadcrumbs_scrubbed", &crash::LocalCrashPendingReport::breadcrumbs_scrubbed),
    required("env_preview", &crash::LocalCrashPendingReport::env_preview),
    optional("pending_file_path", &crash::LocalCrashPendingReport::pending_file_path),
};
template <>
inline constexpr std::string_view record_name<crash::LocalCrashPendingReport> =
    "LocalCrashPendingReport";

}  // namespace tavo::json
