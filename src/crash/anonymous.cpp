#include "crash/anonymous.hpp"

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "crash/guard_state.hpp"
#include "crash/scrub.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"

namespace tavo::crash {
namespace {

constexpr std::size_t kMaxBreadcrumbs = 20;
constexpr std::size_t kFingerprintSummaryChars = 120;

std::string trimmed(std::string_view text) {
  return std::string(tavo::trim_white_space(tavo::to_valid_utf8(text)));
}

/// Trimmed, scrubbed and cut to `limit` characters.
std::string clean(std::string_view text, std::size_t limit) {
  return truncate_chars(scrub_crash_text(trimmed(text)), limit);
}

/// Trimmed and cut, not scrubbed.
std::string cut(std::string_view text, std::size_t limit) { return truncate_chars(trimmed(text), limit); }

std::optional<std::string> clean_optional(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string out = clean(*text, limit);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string with_default(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

bool granted(const std::vector<std::string>& consented, std::string_view part) {
  for (const std::string& entry : consented) {
    if (tavo::ascii_iequals(tavo::trim_white_space(entry), part)) return true;
  }
  return false;
}

std::string sanitized_product(std::string_view product) {
  std::string p = trimmed(product);
  for (char& c : p) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return p == "tavovm" ? "tavovm" : "tavo-remote";
}

CrashEnvironmentMetadata sanitized_environment(CrashEnvironmentMetadata env) {
  env.os_platform = cut(env.os_platform, 48);
  env.os_version = clean(env.os_version, 96);
  env.cpu_arch = cut(env.cpu_arch, 32);
  env.cpu_brand = clean_optional(env.cpu_brand, 96);
  env.gpu_or_renderer = clean_optional(env.gpu_or_renderer, 128);
  if (env.locale) {
    std::string locale = cut(*env.locale, 32);
    env.locale = locale.empty() ? std::nullopt : std::optional(std::move(locale));
  }
  return env;
}

}  // namespace

AnonymousCrashReportRequest AnonymousCrashReportRequest::from_pending(
    const LocalCrashPendingReport& report, std::vector<std::string> consented_fields,
    std::optional<std::string> user_note) {
  AnonymousCrashReportRequest r;
  r.product = report.product;
  r.app_version = report.app_version;
  r.crash_kind = report.crash_kind;
  r.signal_or_code = report.signal_or_code;
  r.error_summary = report.error_summary;
  r.location = report.location;
  r.backtrace = report.backtrace_scrubbed;
  r.uptime_secs = report.uptime_secs;
  r.occurred_at_ms = report.occurred_at_ms;
  r.consented_fields = std::move(consented_fields);
  r.environment = report.env_preview;
  r.breadcrumbs = report.breadcrumbs_scrubbed;
  r.user_note = std::move(user_note);
  return r;
}

AnonymousCrashReportRequest AnonymousCrashReportRequest::into_sanitized(
    AnonymousCrashReportRequest r, std::string_view current_version) {
  r.product = sanitized_product(r.product);
  r.app_version = with_default(clean(r.app_version, 64), current_version);
  r.crash_kind = with_default(clean(r.crash_kind, 64), "abnormal_exit");
  r.signal_or_code = clean_optional(r.signal_or_code, 120);
  r.error_summary = with_default(clean(r.error_summary, 1024), "Unexpected process termination");
  r.location = clean_optional(r.location, 256);
  r.backtrace = clean_optional(r.backtrace, 8000);

  const bool share_environment = granted(r.consented_fields, "environment");
  const bool share_breadcrumbs = granted(r.consented_fields, "breadcrumbs");
  const bool share_note = granted(r.consented_fields, "user_note");

  if (share_environment && r.environment) {
    r.environment = sanitized_environment(std::move(*r.environment));
  } else {
    r.environment.reset();
  }
  std::vector<std::string> crumbs;
  if (share_breadcrumbs) {
    for (std::size_t i = 0; i < r.breadcrumbs.size() && i < kMaxBreadcrumbs; ++i) {
      std::string c = clean(r.breadcrumbs[i], 240);
      if (!c.empty()) crumbs.push_back(std::move(c));
    }
  }
  r.breadcrumbs = std::move(crumbs);
  r.user_note = share_note ? clean_optional(r.user_note, 2000) : std::nullopt;

  r.consented_fields.clear();
  if (r.environment) r.consented_fields.emplace_back("environment");
  if (!r.breadcrumbs.empty()) r.consented_fields.emplace_back("breadcrumbs");
  if (r.user_note) r.consented_fields.emplace_back("user_note");
  return r;
}

std::string AnonymousCrashReportRequest::fingerprint() const {
  std::optional<std::string_view> signal;
  if (signal_or_code) signal = *signal_or_code;
  std::optional<std::string_view> where;
  if (location) where = *location;
  return compute_crash_fingerprint(product, crash_kind, signal, where, error_summary);
}

std::string compute_crash_fingerprint(std::string_view product, std::string_view crash_kind,
                                      std::optional<std::string_view> signal_or_code,
                                      std::optional<std::string_view> location,
                                      std::string_view error_summary) {
  std::string input = trimmed(product);
  input += '|';
  input += trimmed(crash_kind);
  input += '|';
  if (signal_or_code) input += trimmed(*signal_or_code);
  input += '|';
  const std::string where = location ? trimmed(*location) : std::string();
  if (!where.empty()) {
    input += where;
  } else {
    input += truncate_chars(trimmed(error_summary), kFingerprintSummaryChars);
  }
  const auto digest = sha256(input);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string anonymous_crash_report_json(const AnonymousCrashReportRequest& request) {
  return detail::compact_json(request);
}

Result<AnonymousCrashReportResponse> read_anonymous_crash_report_response(std::string_view text) {
  return json::read_json<AnonymousCrashReportResponse>(text);
}

}  // namespace tavo::crash
