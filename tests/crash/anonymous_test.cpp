#include "crash/anonymous.hpp"

#include <gtest/gtest.h>

namespace tavo::crash {
namespace {

AnonymousCrashReportRequest sample() {
  AnonymousCrashReportRequest r;
  r.product = "tavo-remote";
  r.app_version = "0.1.8.0065";
  r.crash_kind = "panic";
  r.error_summary = "boom";
  r.uptime_secs = 12;
  r.occurred_at_ms = 1234;
  r.environment = CrashEnvironmentMetadata{"linux", "linux", "x86_64", std::nullopt, 16, std::nullopt, "en_US"};
  r.breadcrumbs = {"[+1s] a"};
  r.user_note = "it froze";
  return r;
}

AnonymousCrashReportRequest sanitized(AnonymousCrashReportRequest r) {
  return AnonymousCrashReportRequest::into_sanitized(std::move(r), "0.2.0");
}

TEST(AnonymousCrashReport, NormalisesTheProduct) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"TavoVM ", "tavovm"}, {"TAVO-REMOTE", "tavo-remote"}, {"other", "tavo-remote"}, {"", "tavo-remote"}};
  for (const auto& [given, sent] : cases) {
    auto r = sample();
    r.product = given;
    EXPECT_EQ(sanitized(r).product, sent) << given;
  }
}

TEST(AnonymousCrashReport, FillsDefaultsForBlankTexts) {
  auto r = sample();
  r.app_version = "  ";
  r.crash_kind = "";
  r.error_summary = " \n ";
  r.signal_or_code = " ";
  r.location = "";
  const auto s = sanitized(r);
  EXPECT_EQ(s.app_version, "0.2.0");
  EXPECT_EQ(s.crash_kind, "abnormal_exit");
  EXPECT_EQ(s.error_summary, "Unexpected process termination");
  EXPECT_FALSE(s.signal_or_code);
  EXPECT_FALSE(s.location);
}

TEST(AnonymousCrashReport, ScrubsAndCutsTexts) {
  auto r = sample();
  r.error_summary = std::string(1100, 'e');
  r.location = "  /home/alice/src/main.rs:1:2 ";
  r.backtrace = "#0 from 10.0.0.1";
  r.consented_fields = {"environment", "breadcrumbs", "user_note"};
  r.environment->os_version = " Linux 6.1 on host 10.0.0.7 ";
  r.environment->os_platform = std::string(60, 'p');
  r.environment->cpu_brand = " ";
  r.breadcrumbs = {std::string(300, 'c'), "  ", "mail me at x@y.io"};
  r.user_note = "call bob@example.com";
  const auto s = sanitized(r);
  EXPECT_EQ(s.error_summary, std::string(1024, 'e'));
  EXPECT_EQ(s.location, "/home/<USER>/src/main.rs:1:2");
  EXPECT_EQ(s.backtrace, "#0 from <IPV4>");
  EXPECT_EQ(s.environment->os_version, "Linux 6.1 on host <IPV4>");
  EXPECT_EQ(s.environment->os_platform, std::string(48, 'p'));
  EXPECT_FALSE(s.environment->cpu_brand);
  EXPECT_EQ(s.environment->memory_gb, 16u);
  EXPECT_EQ(s.breadcrumbs, (std::vector<std::string>{std::string(240, 'c'), "mail me at <EMAIL>"}));
  EXPECT_EQ(s.user_note, "call <EMAIL>");
  EXPECT_EQ(s.consented_fields, (std::vector<std::string>{"environment", "breadcrumbs", "user_note"}));
}

TEST(AnonymousCrashReport, SendsOnlyWhatWasGranted) {
  auto r = sample();
  r.consented_fields = {" Breadcrumbs", "everything"};
  auto s = sanitized(r);
  EXPECT_FALSE(s.environment);
  EXPECT_FALSE(s.user_note);
  EXPECT_EQ(s.breadcrumbs, (std::vector<std::string>{"[+1s] a"}));
  EXPECT_EQ(s.consented_fields, (std::vector<std::string>{"breadcrumbs"}));

  r.breadcrumbs = {" ", ""};
  EXPECT_TRUE(sanitized(r).consented_fields.empty());

  auto no_env = sample();
  no_env.environment.reset();
  no_env.consented_fields = {"ENVIRONMENT"};
  s = sanitized(no_env);
  EXPECT_FALSE(s.environment);
  EXPECT_TRUE(s.consented_fields.empty());

  auto many = sample();
  many.consented_fields = {"breadcrumbs"};
  many.breadcrumbs.clear();
  for (int i = 0; i < 30; ++i) many.breadcrumbs.push_back("b" + std::to_string(i));
  s = sanitized(many);
  ASSERT_EQ(s.breadcrumbs.size(), 20u);
  EXPECT_EQ(s.breadcrumbs.back(), "b19");
}

TEST(AnonymousCrashReport, WritesCompactJsonWithoutAbsentParts) {
  auto r = sample();
  r.consented_fields.clear();
  EXPECT_EQ(anonymous_crash_report_json(sanitized(r)),
            R"({"product":"tavo-remote","app_version":"0.1.8.0065","crash_kind":"panic",)"
            R"("error_summary":"boom","uptime_secs":12,"occurred_at_ms":1234,"consented_fields":[]})");
  r.consented_fields = {"environment", "breadcrumbs"};
  r.signal_or_code = "panic!";
  EXPECT_EQ(anonymous_crash_report_json(sanitized(r)),
            R"({"product":"tavo-remote","app_version":"0.1.8.0065","crash_kind":"panic",)"
            R"("signal_or_code":"panic!","error_summary":"boom","uptime_secs":12,"occurred_at_ms":1234,)"
            R"("consented_fields":["environment","breadcrumbs"],"environment":{"os_platform":"linux",)"
            R"("os_version":"linux","cpu_arch":"x86_64","memory_gb":16,"locale":"en_US"},)"
            R"("breadcrumbs":["[+1s] a"]})");
}

TEST(AnonymousCrashReport, FromPendingCarriesTheReportOver) {
  LocalCrashPendingReport p;
  p.report_id = "cr_0123456789abcdef";
  p.product = "tavo-remote";
  p.crash_kind = "panic";
  p.backtrace_scrubbed = "#0 x";
  p.breadcrumbs_scrubbed = {"b"};
  p.env_preview.os_platform = "linux";
  const auto r = AnonymousCrashReportRequest::from_pending(p, {"breadcrumbs"}, "note");
  EXPECT_EQ(r.backtrace, "#0 x");
  EXPECT_EQ(r.breadcrumbs, (std::vector<std::string>{"b"}));
  EXPECT_EQ(r.environment->os_platform, "linux");
  EXPECT_EQ(r.user_note, "note");
  EXPECT_EQ(anonymous_crash_report_json(r).find("cr_0123456789abcdef"), std::string::npos);
}

TEST(CrashFingerprint, GroupsByLocationElseBySummary) {
  const auto fp = [](std::optional<std::string_view> location, std::string_view summary) {
    return compute_crash_fingerprint("tavo-remote", "panic", "panic!", location, summary);
  };
  EXPECT_EQ(fp("src/a.rs:1:2", "one"), fp(" src/a.rs:1:2 ", "two"));
  EXPECT_NE(fp(std::nullopt, "one"), fp(std::nullopt, "two"));
  EXPECT_EQ(fp("  ", "same"), fp(std::nullopt, "same"));
  const std::string long_a = std::string(120, 'x') + "a";
  const std::string long_b = std::string(120, 'x') + "b";
  EXPECT_EQ(fp(std::nullopt, long_a), fp(std::nullopt, long_b));
  // SHA-256("tavo-remote|panic|panic!|src/a.rs:1:2"), first 8 bytes.
  EXPECT_EQ(fp("src/a.rs:1:2", ""), "dc364c3a5b1c0376");
  auto r = sample();
  r.signal_or_code = "panic!";
  r.location = "src/a.rs:1:2";
  EXPECT_EQ(r.fingerprint(), fp("src/a.rs:1:2", "boom"));
}

TEST(CrashReportResponse, ReadsTheCloudsAnswer) {
  const auto ok = read_anonymous_crash_report_response(
      R"({"accepted":true,"crash_id":"c1","fingerprint":"f","extra":[1,{"a":2}]})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(ok->crash_id, "c1");
  EXPECT_EQ(read_anonymous_crash_report_response(R"([false,"c2","g"])")->crash_id, "c2");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  constexpr Case cases[] = {
      {R"({"accepted":true,"crash_id":"c"})", "missing field `fingerprint` at line 1 column 32"},
      {R"({"accepted":true,"crash_id":"a","crash_id":"b","fingerprint":"f"})",
       "duplicate field `crash_id` at line 1 column 42"},
      {R"([true,"c"])", "invalid length 2, expected struct AnonymousCrashReportResponse with 3 elements at line 1 column 10"},
      {R"("yes")", "invalid type: string \"yes\", expected struct AnonymousCrashReportResponse at line 1 column 5"},
      {"{\"accepted\":true,\n\"crash_id\":\"c\"}", "missing field `fingerprint` at line 2 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_anonymous_crash_report_response(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavo::crash
