// The readers of crash files (pending reports, panic records, run markers) and of the
// cloud's crash-report answer take any bytes from disk or the network. Whatever they
// accept must write back and read again to the same record, and the texts they carry go
// through the crash scrubber and the sanitizer of the upload without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash/anonymous.hpp"
#include "crash/pending.hpp"
#include "crash/guard_state.hpp"
#include "json/read_record.hpp"
#include "crash/scrub.hpp"

namespace {

using namespace tavo::crash;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class R>
void round_trip(std::string_view text) {
  auto record = tavo::json::read_json<R>(text);
  if (!record) return;
  const std::string again = detail::compact_json(*record);
  auto reread = tavo::json::read_json<R>(again);
  check(reread.has_value());
  check(detail::compact_json(*reread) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<ActiveSessionMarker>(text);
  round_trip<CapturedPanicRecord>(text);
  round_trip<AnonymousCrashReportResponse>(text);
  (void)read_anonymous_crash_report_response(text);

  auto report = read_pending_report(text);
  if (report) {
    check(read_pending_report(pending_report_file_json(*report)).has_value());
    auto request = AnonymousCrashReportRequest::from_pending(
        *report, {"environment", "breadcrumbs", "user_note"}, report->error_summary);
    const auto sent = AnonymousCrashReportRequest::into_sanitized(std::move(request), "0.0.0");
    check(sent.breadcrumbs.size() <= 20);
    (void)anonymous_crash_report_json(sent);
    (void)sent.fingerprint();
  }
  return 0;
}
