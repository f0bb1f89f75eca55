/*
 * Checks how a later start finds crash reports in the guard folder and how reports are read,
 * written and removed. Loading looks at an explicit file first, then turns a panic record left by
 * another process into a pending report, and offers the newest pending one. The tests lay out
 * files by hand, load, and compare both the returned report and the names left in the folder,
 * since conversion consumes its inputs. The last tests need no folder: they cover the strict JSON
 * reader with its exact error texts and the preview of the machine's environment.
 */
#include "crash/pending.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "crash/guard.hpp"
#include "crash/guard_state.hpp"
#include "diag/build_target.hpp"
#include "diag/diag_fixture.hpp"
#include "json/read_record.hpp"

namespace tavo::crash {
namespace {

using diag::testing::FakeClock;
using diag::testing::read_text;
using diag::testing::TempDir;
using diag::testing::write_text;
namespace fs = std::filesystem;

// Builds a report with the optional keys left out, so it also shows that the reader accepts their
// absence. The arguments go in unescaped and must hold no quotes or backslashes.
std::string pending_json(std::string_view id, std::uint64_t occurred, std::string_view path) {
  return fmt::format(R"({{"report_id":"{}","product":"tavo-remote","app_version":"1","crash_kind":"panic",)"
                     R"("error_summary":"e","uptime_secs":1,"occurred_at_ms":{},)"
                     R"("env_preview":{{"os_platform":"linux","os_version":"linux","cpu_arch":"x"}},)"
                     R"("pending_file_path":"{}"}})",
                     id, occurred, path);
}

// Location is an explicit null here, which must read as no value. The uptime 7 and the time 1234
// reappear in the converted report.
constexpr std::string_view kPanicRecord =
    R"({"crash_kind":"panic","signal_or_code":"panic!","error_summary":"boom","location":null,)"
    R"("backtrace_scrubbed":"#0 x","uptime_secs":7,"occurred_at_ms":1234})";

class PendingTest : public ::testing::Test {
 protected:
  // The folder is made up front because most tests put files in it before calling the code under
  // test.
  void SetUp() override {
    detail::reset_guard_state_for_testing();
    fs::create_directories(guard_dir());
  }
  void TearDown() override { detail::reset_guard_state_for_testing(); }

  fs::path guard_dir() const { return dir.path() / "crash_guard"; }
  std::optional<LocalCrashPendingReport> load(std::optional<fs::path> explicit_path = std::nullopt) {
    return load_pending_crash_report(explicit_path, dir.path(), "0.1.8.0065");
  }
  // Sorted, because a directory iterator gives its entries in no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(guard_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock;
  TempDir dir;
};

TEST_F(PendingTest, FindsNothingWithoutReports) {
  EXPECT_FALSE(load());
  // A folder that does not exist counts as an empty one, not as an error.
  fs::remove(guard_dir());
  EXPECT_FALSE(load());
}

TEST_F(PendingTest, OffersTheNewestPendingReportWhereItWasFound) {
  // The newest is chosen by occurred_at_ms, 9 over 5, not by file name. The stored path is
  // replaced by the place where the file was found, so a moved data directory still works.
  write_text(guard_dir() / "pending_a.json", pending_json("cr_a", 5, "/elsewhere/a"));
  write_text(guard_dir() / "pending_b.json", pending_json("cr_b", 9, "/elsewhere/b"));
  write_text(guard_dir() / "pending_c.json", "{not json");
  const auto report = load();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report_id, "cr_b");
  EXPECT_EQ(report->pending_file_path, (guard_dir() / "pending_b.json").string());
  EXPECT_TRUE(fs::exists(guard_dir() / "pending_c.json"));  // unreadable files stay
}

TEST_F(PendingTest, IgnoresPanicRecordsOfNoOtherProcess) {
  // None of these names another process: id 0, this process itself, no number at all, and
  // 99999999999, which is too large for 32 bits. They are skipped and also left on disk, as the
  // count of four shows.
  for (const std::string& name : {std::string("crash_0.json"), panic_record_file_name(::getpid()),
                                 std::string("crash_abc.json"), std::string("crash_99999999999.json")}) {
    write_text(guard_dir() / name, kPanicRecord);
  }
  EXPECT_FALSE(load());
  EXPECT_EQ(names().size(), 4u);
}

TEST_F(PendingTest, ConvertsAPanicRecordOfAnEarlierProcess) {
  write_text(guard_dir() / "pending_old.json", pending_json("cr_old", 5, ""));
  // The file name repeats the prefix and the suffix around the id. The id 4242 must still be found
  // in it, because it leads to the marker active_4242.json, which supplies product, version and
  // breadcrumbs.
  write_text(guard_dir() / "crash_crash_4242.json.json", kPanicRecord);
  // The unknown key "extra" must be ignored, unlike a duplicate or a missing one, which the reader
  // refuses.
  write_text(guard_dir() / "active_4242.json",
             R"({"pid":4242,"product":"tavovm","app_version":"0.9","started_at_ms":1,)"
             R"("breadcrumbs":["[+1s] one","[+2s] two"],"extra":true})");
  const auto report = load();
  ASSERT_TRUE(report);
  // The report id is made during conversion; the panic record has none.
  EXPECT_TRUE(std::regex_match(report->report_id, std::regex("cr_[0-9a-f]{16}")));
  EXPECT_EQ(report->product, "tavovm");
  EXPECT_EQ(report->app_version, "0.9");
  EXPECT_EQ(report->crash_kind, "panic");
  EXPECT_EQ(report->signal_or_code, "panic!");
  EXPECT_EQ(report->error_summary, "boom");
  EXPECT_FALSE(report->location);
  EXPECT_EQ(report->backtrace_scrubbed, "#0 x");
  EXPECT_EQ(report->uptime_secs, 7u);
  EXPECT_EQ(report->occurred_at_ms, 1234u);
  EXPECT_EQ(report->breadcrumbs_scrubbed, (std::vector<std::string>{"[+1s] one", "[+2s] two"}));
  EXPECT_EQ(report->env_preview.os_platform, diag::kBuildOsName);
  const fs::path file = guard_dir() / fmt::format("pending_{}.json", report->report_id);
  EXPECT_EQ(report->pending_file_path, file.string());
  // Both the panic record and its marker are gone after conversion, so the same crash is not
  // converted again. The new report is offered first because its time 1234 is later than 5.
  EXPECT_EQ(names(), (std::vector<std::string>{file.filename().string(), "pending_old.json"}));
  // The file holds the same report, and the next load offers it again.
  const auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->report_id, report->report_id);
  // Once it is gone, the older report comes back.
  remove_pending_crash_report(report->report_id, dir.path(), std::nullopt);
  EXPECT_EQ(load()->report_id, "cr_old");
}

TEST_F(PendingTest, ConvertsWithDefaultsWhenTheMarkerIsMissing) {
  // The plain form of the record name, without a marker beside it. The version then comes from the
  // caller of the load, and the breadcrumbs stay empty.
  write_text(guard_dir() / "crash_4243.json", kPanicRecord);
  const auto report = load();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->product, "tavo-remote");
  EXPECT_EQ(report->app_version, "0.1.8.0065");
  EXPECT_TRUE(report->breadcrumbs_scrubbed.empty());
}

TEST_F(PendingTest, ReadsAnExplicitFileAndKeepsItsPath) {
  const fs::path file = dir.path() / "dialog.json";
  // As in the folder search, the path stored in the file gives way to the path it was read from.
  write_text(file, pending_json("cr_x", 1, "/somewhere"));
  const auto report = load(file);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report_id, "cr_x");
  EXPECT_EQ(report->pending_file_path, file.string());
  EXPECT_FALSE(load(dir.path() / "missing.json"));  // falls through to the folder: empty
}

TEST_F(PendingTest, RemovesOnlyByTheCleanedId) {
  write_text(guard_dir() / "pending_cr_1.json", "x");
  write_text(guard_dir() / "pending_etcpasswd.json", "x");
  write_text(guard_dir() / "keep.json", "x");
  // Cleaning drops dots and slashes, so "../etc/passwd" becomes "etcpasswd" and the removal stays
  // inside the guard folder. "./.." leaves nothing, and then no file is removed.
  remove_pending_crash_report("../etc/passwd", dir.path(), std::nullopt);
  remove_pending_crash_report("./..", dir.path(), std::nullopt);
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.json", "pending_cr_1.json"}));
  // An explicit path is removed in addition to the file that belongs to the id, so both remaining
  // files disappear.
  remove_pending_crash_report("cr_1", dir.path(), guard_dir() / "keep.json");
  EXPECT_TRUE(names().empty());
}

TEST_F(PendingTest, RecordsAComponentCrashAsIndentedJson) {
  // The guard has to be started first; a breadcrumb recorded before that is ignored and the report
  // would carry none.
  init_in_process_crash_hooks("tavo-remote", "0.1.8.0065", dir.path());
  record_crash_breadcrumb("clicked connect");
  const auto report = record_component_crash(dir.path(), "tavo-remote", "0.1.8.0065", "webview_fatal",
                                             std::nullopt, "TypeError at /Users/bob/app.js",
                                             std::string(9000, 'b'));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error_summary, "TypeError at /Users/<USER>/app.js");
  // The backtrace of 9000 letters is cut to 8000.
  EXPECT_EQ(report->backtrace_scrubbed->size(), 8000u);
  EXPECT_EQ(report->breadcrumbs_scrubbed, (std::vector<std::string>{"[+0s] clicked connect"}));
  const std::string text = read_text(*report->pending_file_path);
  // Reads the file back through the strict reader, so writer and reader are held to the same
  // format.
  EXPECT_EQ(read_pending_report(text)->report_id, report->report_id);
  // Pins the layout: two spaces per level, the id first, and no line break after the last brace.
  EXPECT_TRUE(text.starts_with("{\n  \"report_id\": \"" + report->report_id + "\",\n  \"product\""));
  EXPECT_NE(text.find("\n  \"breadcrumbs_scrubbed\": [\n    \"[+0s] clicked connect\"\n  ],\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"env_preview\": {\n    \"os_platform\": \"linux\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(text.find("signal_or_code"), std::string::npos);  // absent keys are left out
}

TEST_F(PendingTest, ReportIdsAreNewEachTime) {
  const std::string a = random_report_id();
  const std::string b = random_report_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("cr_[0-9a-f]{16}")));
  EXPECT_NE(a, b);
}

TEST(PendingReportReader, AcceptsObjectsAndArraysAndRefusesDuplicates) {
  // A complete and valid report, also used below as the base of the last error case.
  const std::string ok = pending_json("cr_a", 3, "p");
  EXPECT_TRUE(read_pending_report(ok));
  // The array form gives the fields by position: 13 values, with the environment as a nested array
  // of 7. Nulls fill the optional places, and the 8 in fifth place of the inner array is the
  // memory size.
  const auto positional = read_pending_report(
      R"(["cr_a","p","v","k",null,"e",null,null,1,2,[],["linux","linux","x",null,8,null,"de"],null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->env_preview.memory_gb, 8u);
  // A trailing field with a default may be left out of the array form.
  EXPECT_TRUE(::tavo::json::read_json<ActiveSessionMarker>(R"([1,"p","v",2])"));
  // The error holds only the start of the message; the reader appends the line and column.
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of the checks matters here. The first text also lacks other fields, but the
  // duplicate is reported. The last one replaces the closing brace with a second uptime_secs of
  // -1, and again the repeated name is reported, not the negative value.
  const Case cases[] = {
      {R"({"report_id":"a","report_id":"b"})", "duplicate field `report_id`"},
      {R"({"report_id":"a"})", "missing field `product`"},
      {R"(["cr_a","p"])", "invalid length 2, expected struct LocalCrashPendingReport with 13 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct LocalCrashPendingReport"},
      {R"({"report_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["cr_a","p","v","k",null,"e",null,null,1,2,[],["linux","linux","x"],null])",
       "invalid length 3, expected struct CrashEnvironmentMetadata with 7 elements"},
      {ok.substr(0, ok.size() - 1) + R"(,"uptime_secs":-1})", "duplicate field `uptime_secs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_pending_report(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error + " at line 1 column ")) << r.error();
  }
}

TEST(EnvironmentPreview, ReadsMemoryAndLocale) {
  // Sizes are not cut down to whole gigabytes: 16384000 / 1048576 is 15.6 and gives 16, and
  // 1572864 / 1048576 is 1.5 and gives 2.
  EXPECT_EQ(meminfo_total_gb("MemFree: 1 kB\nMemTotal:       16384000 kB\n"), 16u);
  EXPECT_EQ(meminfo_total_gb("MemTotal: 1572864 kB\r\n"), 2u);
  // A value that is no number, or a missing MemTotal line, gives no size instead of 0.
  EXPECT_EQ(meminfo_total_gb("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_total_gb("SwapTotal: 1 kB\n"), std::nullopt);
  // The encoding after the dot is dropped, and a blank value counts as no locale.
  EXPECT_EQ(locale_from_lang("en_US.UTF-8"), "en_US");
  EXPECT_EQ(locale_from_lang("C"), "C");
  EXPECT_EQ(locale_from_lang("  "), std::nullopt);
  // Reads the real machine, so only values fixed at build time or always absent are compared;
  // memory and locale differ from host to host.
  const auto env = collect_local_environment_preview();
  EXPECT_EQ(env.os_platform, diag::kBuildOsName);
  EXPECT_EQ(env.os_version, diag::kBuildOsName);
  EXPECT_EQ(env.cpu_arch, diag::kBuildCpuArch);
  EXPECT_FALSE(env.cpu_brand);
  EXPECT_FALSE(env.gpu_or_renderer);
}

}  // namespace
}  // namespace tavo::crash
