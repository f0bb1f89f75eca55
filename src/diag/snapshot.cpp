/*
 * Turns the in-memory log rings into one bounded, scrubbed text. take_selection runs under the
 * log's lock and copies the header, the chosen lines and the file path into a Selection;
 * get_diagnostic_log_snapshot then joins, scrubs and cuts them without the lock. select_lines
 * decides which ring each line comes from.
 */
#include "diag/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "diag/build_target.hpp"
#include "diag/log_state.hpp"
#include "diag/scrub.hpp"
#include "base/utf8.hpp"

namespace tavo::diag {
using namespace detail;

namespace {

constexpr std::uint64_t kMinLines = 20;
constexpr std::uint64_t kMaxLines = 400;
constexpr std::size_t kMaxSnapshotChars = 48'000;

// Owns copies of everything the snapshot needs, so nothing refers to the rings once the lock is
// released.
struct Selection {
  std::string header;
  std::vector<std::string> lines;
  std::uint64_t alerts = 0;
  std::string log_file_path;
};

// Expects the lock to be held and returns at most max lines, oldest first within each ring's part.
std::vector<std::string> select_lines(const DiagInner& inner, std::size_t max, bool alerts_only) {
  std::vector<std::string> out;
  const LineRing& recent = inner.recent;
  const LineRing& alerts = inner.alerts;
  if (alerts_only) {
    for (std::size_t i = alerts.size() - std::min(max, alerts.size()); i < alerts.size(); ++i) {
      out.push_back(alerts.line(i));
    }
    return out;
  }
  const std::size_t window_start = recent.size() - std::min(max, recent.size());
  std::unordered_set<std::string_view> window;
  for (std::size_t i = window_start; i < recent.size(); ++i) window.insert(recent.line(i));
  std::vector<std::size_t> older;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    // The comparison is by text: an alert that reads the same as a line in the window is not taken
    // as an older one.
    if (!window.contains(alerts.line(i))) older.push_back(i);
  }
  // With max 20 and 15 older alerts, kept is 10: the newest 10 of them lead, and 10 recent lines
  // follow. With 3 older alerts, 17 recent lines follow.
  const std::size_t kept = std::min(max / 2, older.size());
  for (std::size_t k = older.size() - kept; k < older.size(); ++k) {
    out.push_back(alerts.line(older[k]));
  }
  for (std::size_t i = recent.size() - std::min(max - kept, recent.size()); i < recent.size(); ++i) {
    out.push_back(recent.line(i));
  }
  return out;
}

/// Copies what the snapshot shows out of the rings, under the log's lock.
std::optional<Selection> take_selection(std::uint64_t max_lines, bool alerts_only) {
  std::optional<Selection> out;
  with_locked_log([&](DiagInner& inner) {
    // Must come before the rings are read, so that a pending repeat count can be part of the
    // selection.
    flush_dedup_streak(inner);
    const auto max = static_cast<std::size_t>(std::clamp(max_lines, kMinLines, kMaxLines));
    Selection s;
    // Counts the whole alerts ring, not the alerts selected; the header line below prints this
    // number.
    s.alerts = inner.alerts.size();
    s.header = fmt::format("# TaVo Diagnostics \u00b7 product={} version={} os={}/{} alerts={}\n",
                           inner.product, inner.version, kBuildOsName, kBuildCpuArch, s.alerts);
    s.lines = select_lines(inner, max, alerts_only);
    s.log_file_path = to_valid_utf8((inner.diag_dir / kCurrentFileName).string());
    out = std::move(s);
  });
  return out;
}

}  // namespace

// The lines are copied under the lock; joining and scrubbing them (the costly part) runs
// after it is released, so writers never wait for a snapshot's scrubbing.
DiagnosticLogSnapshot get_diagnostic_log_snapshot(std::uint64_t max_lines, bool alerts_only) noexcept {
  try {
    std::optional<Selection> selection = take_selection(max_lines, alerts_only);
    if (!selection) return {};
    std::string text = std::move(selection->header);
    for (const std::string& line : selection->lines) text.append(line).push_back('\n');
    // Scrubbing comes before the cut: it changes the length, and a cut first could remove the
    // prefix by which a piece is recognised.
    std::string scrubbed = scrub_diagnostic_upload_text(text);
    const std::string_view tail = last_chars(scrubbed, kMaxSnapshotChars);
    // The cut drops the front, so the header goes first and the newest lines stay.
    if (tail.size() != scrubbed.size()) scrubbed.erase(0, scrubbed.size() - tail.size());
    return DiagnosticLogSnapshot{std::move(scrubbed), selection->lines.size(), selection->alerts,
                                 std::move(selection->log_file_path)};
  } catch (...) {
    // The function is noexcept, so a failure such as running out of memory yields the empty
    // snapshot.
    return {};
  }
}

}  // namespace tavo::diag
