#include "diag/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diag/build_target.hpp"
#include "diag/diag_fixture.hpp"
#include "diag/scrub.hpp"
#include "base/utf8.hpp"

namespace tavo::diag {
namespace {

using namespace std::chrono_literals;
using testing::DiagLogTest;
using testing::read_text;
using testing::split_lines;

using SnapshotTest = DiagLogTest;

std::string header(std::uint64_t alerts, std::string_view version = "0.1.8.0065") {
  return fmt::format("# TaVo Diagnostics \u00b7 product=tavo-remote version={} os=linux/{} alerts={}\n",
                     version, kBuildCpuArch, alerts);
}

/// The selected lines of a snapshot's text (the header dropped).
std::vector<std::string> body(const DiagnosticLogSnapshot& s) {
  auto lines = split_lines(s.log_text);
  if (!lines.empty()) lines.erase(lines.begin());
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST_F(SnapshotTest, IsEmptyBeforeTheLogStarts) {
  const auto s = get_diagnostic_log_snapshot(250, false);
  EXPECT_EQ(s.log_text, "");
  EXPECT_EQ(s.total_lines, 0u);
  EXPECT_EQ(s.warn_error_count, 0u);
  EXPECT_EQ(s.log_file_path, "");
}

TEST_F(SnapshotTest, ClampsTheLineCount) {
  start();
  for (int i = 0; i < 30; ++i) record_diag(DiagLevel::info, "t", fmt::format("line {}", i));
  EXPECT_EQ(get_diagnostic_log_snapshot(5, false).total_lines, 20u);
  EXPECT_EQ(get_diagnostic_log_snapshot(1000, false).total_lines, 31u);
  const auto s = get_diagnostic_log_snapshot(250, false);
  EXPECT_EQ(s.warn_error_count, 0u);
  EXPECT_EQ(s.log_file_path, (dir.path() / "diagnostics" / "tavo-diag.log").string());
  EXPECT_TRUE(s.log_text.starts_with(header(0)));
}

TEST_F(SnapshotTest, CarriesOlderAlertsInFrontOfTheRecentLines) {
  start();
  for (int i = 0; i < 10; ++i) record_diag(DiagLevel::warn, "t", fmt::format("alert {}", i));
  for (int i = 0; i < 309; ++i) record_diag(DiagLevel::info, "t", fmt::format("info {}", i));
  const auto s = get_diagnostic_log_snapshot(250, false);  // 320 lines in memory
  EXPECT_EQ(s.total_lines, 250u);
  EXPECT_EQ(s.warn_error_count, 10u);
  const auto lines = body(s);
  ASSERT_EQ(lines.size(), 250u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lines[i].ends_with(fmt::format("[WARN] [t] alert {}", i)));
  for (int i = 0; i < 240; ++i) {
    EXPECT_TRUE(lines[10 + i].ends_with(fmt::format("[INFO] [t] info {}", 69 + i)));
  }
}

TEST_F(SnapshotTest, DropsAnAlertThatIsInTheWindowButNotInTheKeptPart) {
  start();
  record_diag(DiagLevel::warn, "t", "old alert");
  for (int i = 0; i < 10; ++i) record_diag(DiagLevel::info, "t", fmt::format("a {}", i));
  record_diag(DiagLevel::warn, "t", "window alert");  // 20th line from the end
  for (int i = 0; i < 19; ++i) record_diag(DiagLevel::info, "t", fmt::format("b {}", i));
  const auto s = get_diagnostic_log_snapshot(20, false);
  EXPECT_EQ(s.total_lines, 20u);
  EXPECT_NE(s.log_text.find("old alert"), std::string::npos);
  EXPECT_EQ(s.log_text.find("window alert"), std::string::npos);
}

TEST_F(SnapshotTest, AnAlertEqualToAWindowLineIsNoOlderAlert) {
  start();  // the clock stands still, so both "dup" lines are the same text
  record_diag(DiagLevel::warn, "t", "dup");
  record_diag(DiagLevel::info, "t", "between");
  record_diag(DiagLevel::warn, "t", "dup");
  for (int i = 0; i < 19; ++i) record_diag(DiagLevel::info, "t", fmt::format("b {}", i));
  const auto s = get_diagnostic_log_snapshot(20, false);
  const auto lines = body(s);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_TRUE(lines[0].ends_with("[WARN] [t] dup"));
  EXPECT_EQ(s.log_text.find("dup"), s.log_text.rfind("dup"));
}

TEST_F(SnapshotTest, AlertsOnlyWithNoAlertsIsTheHeaderAlone) {
  start();
  const auto s = get_diagnostic_log_snapshot(250, true);
  EXPECT_EQ(s.log_text, header(0));
  EXPECT_EQ(s.total_lines, 0u);
}

TEST_F(SnapshotTest, WritesAPendingRepeatCountFirst) {
  start();
  for (int i = 0; i < 3; ++i) record_diag(DiagLevel::warn, "t", "again");
  const auto s = get_diagnostic_log_snapshot(250, false);
  const auto lines = body(s);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("[WARN] [t] again (repeated 2 more times)"));
  EXPECT_TRUE(split_lines(current_text()).back().ends_with("again (repeated 2 more times)"));
}

TEST_F(SnapshotTest, MasksAddressesAndTheVersionInTheHeader) {
  start("1.2.3.4");
  record_diag(DiagLevel::info, "t", "peer 10.1.2.3:17582 via 127.0.0.1");
  const auto s = get_diagnostic_log_snapshot(250, false);
  EXPECT_TRUE(s.log_text.starts_with(header(0, "1.2.*.*")));
  EXPECT_NE(s.log_text.find("peer 10.1.*.*:17582 via 127.0.0.1\n"), std::string::npos);
}

TEST_F(SnapshotTest, KeepsTheLast48000Characters) {
  start();
  const std::string wide(300, 'w');
  for (int i = 0; i < 200; ++i) {
    record_diag(DiagLevel::info, "t", fmt::format("{} \xC3\xA9{}", i, wide));
  }
  const auto s = get_diagnostic_log_snapshot(200, false);
  const auto file_lines = split_lines(current_text());
  std::string full = header(0);
  ASSERT_EQ(file_lines.size(), 201u);  // the start-up line and 200 more
  for (std::size_t i = 1; i < file_lines.size(); ++i) {
    full += file_lines[i] + "\n";
  }
  const std::string scrubbed = scrub_diagnostic_upload_text(full);
  ASSERT_GT(count_chars(scrubbed), 48'000u);
  EXPECT_EQ(count_chars(s.log_text), 48'000u);
  EXPECT_EQ(s.log_text, last_chars(scrubbed, 48'000));
  EXPECT_EQ(s.total_lines, 200u);
}

}  // namespace
}  // namespace tavo::diag
