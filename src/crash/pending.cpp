#include "crash/pending.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "crash/guard.hpp"
#include "crash/guard_state.hpp"
#include "crash/scrub.hpp"
#include "diag/build_target.hpp"
#include "diag/clock.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::crash {
namespace fs = std::filesystem;

namespace {

using detail::kMaxBacktraceChars;
using detail::kMaxSummaryChars;
constexpr std::string_view kDefaultProduct = "tavo-remote";

std::string path_text(const fs::path& p) { return tavo::to_valid_utf8(p.native()); }

std::string pending_file_name(std::string_view report_id) {
  return fmt::format("pending_{}.json", report_id);
}

void append_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

/// The process id of a panic record's file name: every leading "crash_" and trailing
/// ".json" removed, then a decimal u32 (an optional '+', digits only).
std::optional<std::uint32_t> panic_record_pid(std::string_view name) {
  while (name.starts_with("crash_")) name.remove_prefix(6);
  while (name.ends_with(".json")) name.remove_suffix(5);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

template <class R>
std::optional<R> read_record_file(const fs::path& path) {
  const auto text = detail::read_small_file(path);
  if (!text) return std::nullopt;
  auto record = json::read_json<R>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void write_report_file(const fs::path& path, const LocalCrashPendingReport& report) {
  (void)write_file_atomic(path, pending_report_file_json(report), {.owner_only = true});
}

LocalCrashPendingReport convert_panic_record(const fs::path& guard_dir, std::uint32_t pid,
                                             const fs::path& record_path,
                                             const CapturedPanicRecord& record,
                                             std::string_view current_version) {
  std::string product(kDefaultProduct);
  std::string version(current_version);
  std::vector<std::string> breadcrumbs;
  const fs::path marker_path = guard_dir / active_marker_file_name(pid);
  if (auto marker = read_record_file<ActiveSessionMarker>(marker_path)) {
    product = std::move(marker->product);
    version = std::move(marker->app_version);
    breadcrumbs = std::move(marker->breadcrumbs);
  }
  std::error_code ec;
  fs::remove(record_path, ec);
  fs::remove(marker_path, ec);

  const std::string id = random_report_id();
  const fs::path file = guard_dir / pending_file_name(id);
  LocalCrashPendingReport report{id,
                                 std::move(product),
                                 std::move(version),
                                 record.crash_kind,
                                 record.signal_or_code,
                                 record.error_summary,
                                 record.location,
                                 record.backtrace_scrubbed,
                                 record.uptime_secs,
                                 record.occurred_at_ms,
                                 std::move(breadcrumbs),
                                 collect_local_environment_preview(),
                                 path_text(file)};
  write_report_file(file, report);
  return report;
}

}  // namespace

std::optional<std::uint32_t> meminfo_total_gb(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t lf = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, lf);
    meminfo = lf == std::string_view::npos ? std::string_view{} : meminfo.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("MemTotal:")) continue;
    // The second whitespace-separated token: "MemTotal:" itself is the first.
    constexpr std::string_view kSpace = " \t\v\f\r";
    const std::size_t start = line.find_first_not_of(kSpace, 9);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view token = line.substr(start, line.find_first_of(kSpace, start) - start);
    std::uint64_t kib = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (kib > (UINT64_MAX - digit) / 10) return std::nullopt;
      kib = kib * 10 + digit;
    }
    if (token.empty() || kib > UINT64_MAX - 524'288) return std::nullopt;
    return static_cast<std::uint32_t>((kib + 524'288) >> 20);
  }
  return std::nullopt;
}

std::optional<std::string> locale_from_lang(std::string_view lang) {
  if (!tavo::is_valid_utf8(lang) || tavo::trim_white_space(lang).empty()) return std::nullopt;
  return std::string(lang.substr(0, lang.find('.')));
}

CrashEnvironmentMetadata collect_local_environment_preview() {
  CrashEnvironmentMetadata env;
  env.os_platform = diag::kBuildOsName;
  env.os_version = diag::kBuildOsName;
  env.cpu_arch = diag::kBuildCpuArch;
  if (const char* lang = std::getenv("LANG")) env.locale = locale_from_lang(lang);
  if (auto meminfo = detail::read_small_file("/proc/meminfo")) {
    env.memory_gb = meminfo_total_gb(*meminfo);
  }
  return env;
}

std::string random_report_id() {
  static std::atomic<std::uint64_t> sequence{0};
  std::string seed;
  append_le(seed, diag::epoch_ms_or_zero(diag::diag_clock().wall()), 8);
  append_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
  // The monotonic reading in text, with a sequence so two readings never look the same.
  seed += fmt::format("{}ns#{}", std::chrono::steady_clock::now().time_since_epoch().count(),
                      sequence.fetch_add(1, std::memory_order_relaxed));
  const auto digest = sha256(seed);
  return "cr_" + hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::optional<LocalCrashPendingReport> record_component_crash(
    const fs::path& data_dir, std::string_view product, std::string_view app_version,
    std::string_view crash_kind, std::optional<std::string_view> signal_or_code,
    std::string_view error_summary, std::optional<std::string_view> backtrace) {
  try {
    const fs::path dir = data_dir / kGuardDirName;
    make_private_folder(dir);
    const std::string id = random_report_id();
    const fs::path file = dir / pending_file_name(id);
    LocalCrashPendingReport report;
    report.report_id = id;
    report.product = product;
    report.app_version = app_version;
    report.crash_kind = scrub_crash_text(crash_kind);
    if (signal_or_code) report.signal_or_code = scrub_crash_text(*signal_or_code);
    report.error_summary = truncate_chars(scrub_crash_text(error_summary), kMaxSummaryChars);
    if (backtrace) {
      report.backtrace_scrubbed = truncate_chars(scrub_crash_text(*backtrace), kMaxBacktraceChars);
    }
    report.uptime_secs = crash_guard_uptime_secs();
    report.occurred_at_ms = diag::epoch_ms_or_zero(diag::diag_clock().wall());
    report.breadcrumbs_scrubbed = crash_breadcrumbs_copy();
    report.env_preview = collect_local_environment_preview();
    report.pending_file_path = path_text(file);
    write_report_file(file, report);
    return report;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<LocalCrashPendingReport> load_pending_crash_report(
    const std::optional<fs::path>& explicit_path, const fs::path& data_dir,
    std::string_view current_version) {
  try {
    if (explicit_path) {
      if (auto report = read_record_file<LocalCrashPendingReport>(*explicit_path)) {
        report->pending_file_path = path_text(*explicit_path);
        return report;
      }
    }
    const fs::path dir = data_dir / kGuardDirName;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::optional<LocalCrashPendingReport> candidate;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!tavo::is_valid_utf8(name) || !name.ends_with(".json")) continue;
      if (name.starts_with("pending_")) {
        auto report = read_record_file<LocalCrashPendingReport>(path);
        if (!report) continue;
        report->pending_file_path = path_text(path);
        if (!candidate || report->occurred_at_ms >= candidate->occurred_at_ms) {
          candidate = std::move(report);
        }
      } else if (name.starts_with("crash_")) {
        const auto pid = panic_record_pid(name);
        if (!pid || *pid == 0 || *pid == self) continue;
        auto record = read_record_file<CapturedPanicRecord>(path);
        if (!record) continue;
        return convert_panic_record(dir, *pid, path, *record, current_version);
      }
    }
    return candidate;
  } catch (...) {
    return std::nullopt;
  }
}

void remove_pending_crash_report(std::string_view report_id, const fs::path& data_dir,
                                 const std::optional<fs::path>& pending_file_path) {
  try {
    // unlink, not remove: a path from outside never takes an (empty) folder with it.
    if (pending_file_path) ::unlink(pending_file_path->c_str());
    std::string kept;
    for (char c : report_id) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_') {
        kept.push_back(c);
      }
    }
    if (!kept.empty()) ::unlink((data_dir / kGuardDirName / pending_file_name(kept)).c_str());
  } catch (...) {
  }
}

std::string pending_report_compact_json(const LocalCrashPendingReport& report) {
  return detail::compact_json(report);
}

std::string pending_report_file_json(const LocalCrashPendingReport& report) {
  return json::indent_json_text(detail::compact_json(report));
}

Result<LocalCrashPendingReport> read_pending_report(std::string_view text) {
  return json::read_json<LocalCrashPendingReport>(text);
}

}  // namespace tavo::crash
