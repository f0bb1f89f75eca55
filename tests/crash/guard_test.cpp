/*
 * Checks the in-process crash guard from inside one running process: the marker file written at
 * start, the breadcrumb ring, the panic record and the removal of these files on a clean exit. A
 * test starts the hooks on a temporary directory, feeds breadcrumbs, log lines or a panic, and
 * then reads back the files or the copied ring. File names carry the process id, so the helpers
 * find what this process wrote. The guard and log states are shared by the whole process, so they
 * are reset around each test, and a fake clock makes the time stamps exact.
 */
#include "crash/guard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/panic.hpp"
#include "crash/guard_state.hpp"
#include "diag/diag_fixture.hpp"

namespace tavo::crash {
namespace {

using namespace std::chrono_literals;
using diag::testing::FakeClock;
using diag::testing::read_text;
using diag::testing::TempDir;
namespace json = boost::json;

class GuardTest : public ::testing::Test {
 protected:
  // The guard keeps its first start for the life of the process, so without this reset a test
  // would go on using the ring and folder of an earlier one.
  void SetUp() override {
    detail::reset_guard_state_for_testing();
    diag::detail::reset_diag_state_for_testing();
  }
  // Runs before the members are destroyed, so the guard state is dropped while the temporary
  // directory and the fake clock still exist.
  void TearDown() override {
    detail::reset_guard_state_for_testing();
    diag::detail::reset_diag_state_for_testing();
  }

  std::filesystem::path guard_dir() const { return dir.path() / "crash_guard"; }
  std::filesystem::path marker() const { return guard_dir() / active_marker_file_name(::getpid()); }
  std::filesystem::path record() const { return guard_dir() / panic_record_file_name(::getpid()); }
  json::value marker_json() const { return json::parse(read_text(marker())); }
  std::filesystem::path start() { return init_in_process_crash_hooks("tavo-remote", "0.1.8.0065", dir.path()); }

  // Time moves only when a test advances or sets this clock, which is why prefixes such as [+0s]
  // can be compared exactly.
  FakeClock clock;
  TempDir dir;
};

TEST_F(GuardTest, StartWritesTheMarkerAndNoRecord) {
  EXPECT_EQ(start(), guard_dir());
  // The whole text is compared, so key order and the lack of spaces are part of the format. The
  // doubled braces are fmt escapes for single ones.
  EXPECT_EQ(read_text(marker()),
            fmt::format(R"({{"pid":{},"product":"tavo-remote","app_version":"0.1.8.0065",)"
                        R"("started_at_ms":{},"breadcrumbs":[]}})",
                        ::getpid(), FakeClock::kStartWallMs));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(GuardTest, MarkerKeepsTheLastTwentyBreadcrumbs) {
  start();
  // One crumb per second: step 0 is stamped +0s and step 24 +24s. With room for twenty, steps 0 to
  // 4 fall out and step 5 becomes the oldest.
  for (int i = 0; i < 25; ++i) {
    record_crash_breadcrumb(fmt::format("step {}", i));
    clock.advance(1s);
  }
  const json::value m = marker_json();
  const auto& crumbs = m.at("breadcrumbs").as_array();
  ASSERT_EQ(crumbs.size(), 20u);
  EXPECT_EQ(crumbs.front().as_string(), "[+5s] step 5");
  EXPECT_EQ(crumbs.back().as_string(), "[+24s] step 24");
  EXPECT_EQ(crash_breadcrumbs_copy().size(), 20u);
}

TEST_F(GuardTest, BreadcrumbsAreTrimmedScrubbedAndCut) {
  start();
  const std::string before = read_text(marker());
  // A crumb of nothing but white space is dropped before the marker is rewritten, so the file
  // keeps its exact text.
  record_crash_breadcrumb(" \n\t ");
  EXPECT_EQ(read_text(marker()), before);
  record_crash_breadcrumb(std::string(250, 'a'));
  record_crash_breadcrumb("  peer 10.1.2.3 user a@b.co at /home/alice/x  ");
  const auto crumbs = crash_breadcrumbs_copy();
  ASSERT_EQ(crumbs.size(), 2u);
  // The limit of 200 counts the message alone: 250 letters become 200, and the time prefix comes
  // on top.
  EXPECT_EQ(crumbs[0], "[+0s] " + std::string(200, 'a'));
  EXPECT_EQ(crumbs[1], "[+0s] peer <IPV4> user <EMAIL> at /home/<USER>/x");
}

TEST_F(GuardTest, LogWarningsBecomeBreadcrumbsEvenBeforeTheLogStarts) {
  start();
  // The log itself is not initialised in this test. The error still reaches the ring, while the
  // info line and the blank warning do not.
  diag::record_diag(diag::DiagLevel::error, "net.connect", "early failure");
  diag::record_diag(diag::DiagLevel::info, "net.connect", "not a breadcrumb");
  diag::record_diag(diag::DiagLevel::warn, "t", "   ");
  EXPECT_EQ(crash_breadcrumbs_copy(),
            (std::vector<std::string>{"[+0s] [ERROR] [net.connect] early failure"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "diagnostics"));
}

TEST_F(GuardTest, FoldedRepeatsStillReachTheTrail) {
  start();
  diag::init_diagnostic_logger("tavo-remote", "0.1.8.0065", dir.path());
  // Five equal warnings must give five crumbs, whatever the log does with repeats in its own file.
  for (int i = 0; i < 5; ++i) diag::record_diag(diag::DiagLevel::warn, "net.connect", "timeout");
  EXPECT_EQ(crash_breadcrumbs_copy(),
            std::vector<std::string>(5, "[+0s] [WARN] [net.connect] timeout"));
}

TEST_F(GuardTest, BackgroundPanicWritesARecordAndChains) {
  int earlier_calls = 0;
  // Installed before start(), so that the guard's hook finds it as the earlier one and calls it
  // too. It captures a local by reference, so the old hook must be put back before the test
  // returns.
  PanicHook before = set_panic_hook([&](const PanicInfo&) { ++earlier_calls; });
  start();
  clock.advance(3s);
  // Reports the panic directly, without a failing thread. The task name becomes the record's
  // location and is scrubbed like the message.
  report_panic(std::make_exception_ptr(std::runtime_error("boom in /home/alice/repo")),
               "/home/alice/task");
  set_panic_hook(before);
  EXPECT_EQ(earlier_calls, 1);
  const json::value r = json::parse(read_text(record()));
  const auto& o = r.as_object();
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o.begin()->key(), "crash_kind");
  EXPECT_EQ(o.at("crash_kind"), "panic");
  EXPECT_EQ(o.at("signal_or_code"), "panic!");
  EXPECT_EQ(o.at("error_summary"), "boom in /home/<USER>/repo");
  EXPECT_EQ(o.at("location"), "/home/<USER>/task");
  EXPECT_FALSE(o.at("backtrace_scrubbed").as_string().empty());
  EXPECT_EQ(o.at("uptime_secs"), 3);
  // The clock moved 3 s after the start, so uptime is 3 and the wall time is the start plus 3000
  // ms.
  EXPECT_EQ(o.at("occurred_at_ms"), FakeClock::kStartWallMs + 3000);
}

TEST_F(GuardTest, SecondStartKeepsTheFirstStateAndChainsTwice) {
  int earlier_calls = 0;
  PanicHook before = set_panic_hook([&](const PanicInfo&) { ++earlier_calls; });
  start();
  record_crash_breadcrumb("first");
  TempDir other;
  // A second start in the same process with another product and folder. It writes its own marker
  // but must not replace the running state.
  init_in_process_crash_hooks("other", "9", other.path());
  // The marker of the second call was written with an empty list ...
  EXPECT_TRUE(std::filesystem::exists(other.path() / "crash_guard" / active_marker_file_name(::getpid())));
  // ... but the state, its ring and its folder are the first ones.
  EXPECT_EQ(crash_breadcrumbs_copy().size(), 1u);
  report_panic(std::make_exception_ptr(std::runtime_error("x")), "task");
  set_panic_hook(before);
  // Two starts still pass one panic to the earlier hook once, not twice.
  EXPECT_EQ(earlier_calls, 1);
  EXPECT_TRUE(std::filesystem::exists(record()));
}

TEST_F(GuardTest, TimesBeforeTheEpochAreZero) {
  // A wall clock before 1970 would give a negative time; the marker stores 0 instead.
  clock.set_wall_ms(-5000);
  start();
  EXPECT_EQ(marker_json().at("started_at_ms"), 0);
}

TEST_F(GuardTest, NothingHappensBeforeStart) {
  record_crash_breadcrumb("ignored");
  EXPECT_TRUE(crash_breadcrumbs_copy().empty());
  EXPECT_EQ(crash_guard_uptime_secs(), 0u);
  EXPECT_FALSE(std::filesystem::exists(guard_dir()));
}

TEST_F(GuardTest, CleanExitRemovesTheProcessFiles) {
  start();
  // The record and the signal note are made by hand so that there is something to remove. The
  // marker of process 1 stands for another process and has to survive.
  diag::testing::write_text(record(), "{}");
  diag::testing::write_text(guard_dir() / signal_note_file_name(::getpid()), "");
  diag::testing::write_text(guard_dir() / active_marker_file_name(1), "{}");
  mark_clean_process_exit(dir.path());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_FALSE(std::filesystem::exists(guard_dir() / signal_note_file_name(::getpid())));
  EXPECT_TRUE(std::filesystem::exists(guard_dir() / active_marker_file_name(1)));
}

}  // namespace
}  // namespace tavo::crash
