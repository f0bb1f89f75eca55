#include "remote/vault/security_audit.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "remote/vault/vault_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

constexpr std::int64_t kT = 1'760'000'000'000;

TEST(SecurityAudit, AppendsCompactLinesWithTrimmedFields) {
  test::TempDir dir("tavo-audit");
  vault_test::FakeVaultClock clock(kT);
  append_security_audit_record(dir.path(), "  session_connected ", " s-1 ", "client=phone pin=1234 x");
  clock.advance(5);
  append_security_audit_record(dir.path(), "trusted_controllers_cleared", "local_ui", std::nullopt);
  append_security_audit_record(dir.path(), "security_pin_updated", "local_ui", "");
  EXPECT_EQ(test::slurp(dir / kSecurityAuditFile),
            "{\"ts_ms\":1760000000000,\"event\":\"session_connected\",\"session_id\":\"s-1\","
            "\"detail\":\"client=phone pin=[REDACTED]\"}\n"
            "{\"ts_ms\":1760000000005,\"event\":\"trusted_controllers_cleared\","
            "\"session_id\":\"local_ui\"}\n"
            "{\"ts_ms\":1760000000005,\"event\":\"security_pin_updated\",\"session_id\":"
            "\"local_ui\",\"detail\":\"\"}\n");
  EXPECT_EQ(test::mode_of(dir / kSecurityAuditFile), 0600u);
  // A clock before the epoch stamps 0.
  clock.set(-5);
  append_security_audit_record(dir.path(), "e", "s", std::nullopt);
  EXPECT_EQ(read_recent_security_audit_records(dir.path(), 10).back().ts_ms, 0u);
}

TEST(SecurityAudit, RotatesAtTwoMebibytes) {
  for (const auto& [size, rotated] : {std::pair{kSecurityAuditRotateBytes, true},
                                      std::pair{kSecurityAuditRotateBytes - 1, false}}) {
    SCOPED_TRACE(size);
    test::TempDir dir("tavo-audit");
    test::put_file(dir / kSecurityAuditPreviousFile, "old generation\n");
    test::put_file(dir / kSecurityAuditFile, std::string(size, 'x'));
    append_security_audit_record(dir.path(), "e", "s", std::nullopt);
    const std::string current = test::slurp(dir / kSecurityAuditFile);
    if (rotated) {
      EXPECT_TRUE(current.starts_with("{\"ts_ms\":")) << current.substr(0, 20);
      EXPECT_EQ(test::slurp(dir / kSecurityAuditPreviousFile).size(), size);
    } else {
      EXPECT_EQ(current.size(), size + current.substr(size).size());
      EXPECT_TRUE(current.substr(size).starts_with("{\"ts_ms\":"));
      EXPECT_EQ(test::slurp(dir / kSecurityAuditPreviousFile), "old generation\n");
    }
  }
}

TEST(SecurityAudit, LinesWithBytesThatAreNotUtf8AreRefused) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  const Case kCases[] = {
      {"{\"ts_ms\":1,\"event\":\"e\",\"session_id\":\"s\xff\",\"detail\":\"d\"}",
       "invalid unicode code point at line 1 column 40"},
      {"{\"ts_ms\":1,\"event\":\"e\",\"session_id\":\"s\",\"detail\":\"\xe2\x82\"}",
       "invalid unicode code point at line 1 column 53"},
      {"{\"ts_ms\":1,\"event\":\"\xc0\x80\",\"session_id\":\"s\"}", "invalid unicode code point at line 1 column 23"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto read = read_security_audit_line(c.line);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  const auto good = read_security_audit_line("{\"ts_ms\":1,\"event\":\"e\",\"session_id\":\"Caf\xc3\xa9\"}");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->session_id, "Caf\xc3\xa9");

  // The log reader skips such a line like any other that does not read.
  test::TempDir dir("tavo-audit");
  std::string log;
  for (const auto& c : kCases) log += std::string(c.line) + "\n";
  log += "{\"ts_ms\":2,\"event\":\"kept\",\"session_id\":\"s\"}\n";
  test::put_file(dir / kSecurityAuditFile, log);
  const auto all = read_recent_security_audit_records(dir.path(), 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event, "kept");
}

TEST(SecurityAudit, ReadsNewestFirstSkippingWhatDoesNotRead) {
  test::TempDir dir("tavo-audit");
  EXPECT_TRUE(read_recent_security_audit_records(dir.path(), 10).empty());
  test::put_file(dir / kSecurityAuditFile,
                 "{\"ts_ms\":30,\"event\":\"a\",\"session_id\":\"1\"}\n"
                 "not json\n"
                 "{\"ts_ms\":10,\"event\":\"b\",\"session_id\":\"2\",\"detail\":\"d\"}\n"
                 "\n"
                 "{\"ts_ms\":20,\"event\":\"no session id\"}\n"
                 "  {\"ts_ms\":20,\"event\":\"c\",\"session_id\":\"3\",\"extra\":1}  \n"
                 "{\"ts_ms\":40,\"event\":\"partial");
  const auto all = read_recent_security_audit_records(dir.path(), 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].event, "a");
  EXPECT_EQ(all[1].event, "c");
  EXPECT_EQ(all[2].event, "b");
  EXPECT_EQ(all[2].detail, "d");
  // The limit counts records read from the end, before sorting.
  const auto two = read_recent_security_audit_records(dir.path(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].event, "c");
  EXPECT_EQ(two[1].event, "b");
  EXPECT_EQ(read_recent_security_audit_records(dir.path(), 0).size(), 1u);

  std::string many;
  for (int i = 0; i < 600; ++i)
    many += "{\"ts_ms\":" + std::to_string(i) + ",\"event\":\"e\",\"session_id\":\"s\"}\n";
  test::put_file(dir / kSecurityAuditFile, many);
  const auto capped = read_recent_security_audit_records(dir.path(), 10'000);
  ASSERT_EQ(capped.size(), kMaxSecurityAuditRead);
  EXPECT_EQ(capped.front().ts_ms, 599u);
  EXPECT_EQ(capped.back().ts_ms, 100u);
}

}  // namespace
}  // namespace tavo::remote::vault
