#pragma once
// The anonymous crash report: the body of the crash-report upload, built from a pending
// report and the user's choices, and the cloud's answer. Before it leaves the device,
// `into_sanitized` enforces consent, scrubs the texts once more, cuts them to fixed lengths
// and fills defaults. The request carries no report id and no device identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.hpp"
#include "crash/records.hpp"
#include "json/fields.hpp"

namespace tavo::crash {

struct AnonymousCrashReportRequest {
  std::string product;
  std::string app_version;
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;
  std::optional<std::string> location;
  std::optional<std::string> backtrace;
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
  std::vector<std::string> consented_fields;  // "environment", "breadcrumbs", "user_note"
  std::optional<CrashEnvironmentMetadata> environment;
  std::vector<std::string> breadcrumbs;  // left out of the JSON when empty
  std::optional<std::string> user_note;

  /// The request for `report`: backtrace_scrubbed becomes backtrace, env_preview
  /// environment, breadcrumbs_scrubbed breadcrumbs; the rest carries over by name.
  static AnonymousCrashReportRequest from_pending(const LocalCrashPendingReport& report,
                                                  std::vector<std::string> consented_fields,
                                                  std::optional<std::string> user_note);

  /// Consent enforced, texts trimmed, scrubbed and cut, defaults filled; a blank
  /// app_version becomes `current_version` (the application's display version).
  static AnonymousCrashReportRequest into_sanitized(AnonymousCrashReportRequest request,
                                                    std::string_view current_version);

  /// The grouping key of the request: 16 lower-case hexadecimal digits.
  std::string fingerprint() const;
};

struct AnonymousCrashReportResponse {
  bool accepted = false;
  std::string crash_id;
  std::string fingerprint;
};

/// SHA-256 over "product|crash_kind|signal_or_code|location" (the first 120 characters of
/// the summary when there is no location), all trimmed; the first 8 bytes in hex.
std::string compute_crash_fingerprint(std::string_view product, std::string_view crash_kind,
                                      std::optional<std::string_view> signal_or_code,
                                      std::optional<std::string_view> location,
                                      std::string_view error_summary);

/// The request as the upload's compact JSON body.
std::string anonymous_crash_report_json(const AnonymousCrashReportRequest& request);

/// Reads the cloud's answer: the three keys required, others skipped, a repeated key
/// refused, the positional array form accepted. Errors end in " at line {} column {}".
Result<AnonymousCrashReportResponse> read_anonymous_crash_report_response(std::string_view text);

}  // namespace tavo::crash

namespace tavo::json {

template <>
inline constexpr auto record_fields<crash::AnonymousCrashReportRequest> = FieldTable{
    required("product", &crash::AnonymousCrashReportRequest::product),
    required("app_version", &crash::AnonymousCrashReportRequest::app_version),
    required("crash_kind", &crash::AnonymousCrashReportRequest::crash_kind),
    optional("signal_or_code", &crash::AnonymousCrashReportRequest::signal_or_code),
    required("error_summary", &crash::AnonymousCrashReportRequest::error_summary),
    optional("location", &crash::AnonymousCrashReportRequest::location),
    optional("backtrace", &crash::AnonymousCrashReportRequest::backtrace),
    required("uptime_secs", &crash::AnonymousCrashReportRequest::uptime_secs),
    required("occurred_at_ms", &crash::AnonymousCrashReportRequest::occurred_at_ms),
    required("consented_fields", &crash::AnonymousCrashReportRequest::consented_fields),
    optional("environment", &crash::AnonymousCrashReportRequest::environment),
    defaulted("breadcrumbs", &crash::AnonymousCrashReportRequest::breadcrumbs).omitted_when_empty(),
    optional("user_note", &crash::AnonymousCrashReportRequest::user_note),
};
template <>
inline constexpr std::string_view record_name<crash::AnonymousCrashReportRequest> =
    "AnonymousCrashReportRequest";

template <>
inline constexpr auto record_fields<crash::AnonymousCrashReportResponse> = FieldTable{
    required("accepted", &crash::AnonymousCrashReportResponse::accepted),
    required("crash_id", &crash::AnonymousCrashReportResponse::crash_id),
    required("fingerprint", &crash::AnonymousCrashReportResponse::fingerprint),
};
template <>
inline constexpr std::string_view record_name<crash::AnonymousCrashReportResponse> =
    "AnonymousCrashReportResponse";

}  // namespace tavo::json
