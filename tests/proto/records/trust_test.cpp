#include "proto/records/trust.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/writer.hpp"
#include "proto/records/record_forms.hpp"

namespace tavo::proto::records {
namespace {

using records_test::text_of;

TEST(TrustedController, HasScopeIsByteExactWithALoneStarForAll) {
  struct Case {
    std::vector<std::string> scopes;
    std::string_view asked;
    bool granted;
  };
  const Case cases[] = {
      {{"*"}, "desktop_view", true},
      {{"*"}, "not_a_scope", true},
      {{"desktop_view"}, "desktop_view", true},
      {{"desktop_view"}, "Desktop_View", false},
      {{"desktop_view"}, "desktop_view ", false},
      {{"desktop_view"}, "desktop", false},
      {{" *"}, "desktop_view", false},
      {{" *"}, " *", true},
      {{"file_transfer", "terminal_exec"}, "terminal_exec", true},
      {{}, "desktop_view", false},
      {{}, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.asked));
    TrustedControllerEntry entry;
    entry.allowed_scopes = c.scopes;
    EXPECT_EQ(entry.has_scope(c.asked), c.granted);
  }
}

TEST(TrustedController, DerivedFieldsFollowTheEnrolmentRules) {
  // SHA-256 of the bytes 00..1f begins 630dcd2966c4.
  EXPECT_EQ(controller_key_fingerprint(
                "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
            "630D-CD29-66C4");
  EXPECT_EQ(controller_key_fingerprint("0001"), "INVALID-KEY");
  EXPECT_EQ(controller_key_fingerprint("zz"), "INVALID-KEY");
  EXPECT_EQ(controller_key_fingerprint(""), "INVALID-KEY");

  EXPECT_EQ(controller_display_name("  Ana's iPad \n"), "Ana's iPad");
  EXPECT_EQ(controller_display_name(" \t "), "TaVo Controller");
  // Cut by characters, never inside one: 70 two-byte letters keep 64 of them.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "é";
  EXPECT_EQ(controller_display_name(long_name), long_name.substr(0, 128));

  EXPECT_EQ(controller_platform("  iOS\n"), "ios");
  EXPECT_EQ(controller_platform("MacOS-ÄB"), "macos-Äb");  // ASCII letters only

  EXPECT_EQ(trust_expiry(1'000), 7'776'001'000u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(trust_expiry(kMax - kTrustLifetimeMs), kMax);
  EXPECT_EQ(trust_expiry(kMax - 5), kMax);
}

TEST(TrustedController, WritesAllNineMembers) {
  TrustedControllerEntry entry{"ctl-1", "ab", "INVALID-KEY", "Pad", "ios", {}, 1, 2, 3};
  EXPECT_EQ(records_test::text_of(entry),
            R"({"controller_id":"ctl-1","pubkey_hex":"ab","pubkey_fingerprint":"INVALID-KEY",)"
            R"("display_name":"Pad","platform":"ios","allowed_scopes":[],"created_at_ms":1,)"
            R"("last_used_at_ms":2,"expires_at_ms":3})");
}

TEST(SecurityAudit, RedactsEverythingAfterTheFirstSecretMarker) {
  struct Case {
    std::string_view detail;
    std::string_view kept;
  };
  const Case cases[] = {
      {"no secrets here", "no secrets here"},
      {"pin=1234 from 10.0.0.2", "pin=[REDACTED]"},
      {"user=bob password=hunter2 pin=1", "user=bob password=[REDACTED]"},
      {"url?token=abc&x=1", "url?token=[REDACTED]"},
      {"secret=s", "secret=[REDACTED]"},
      {"Authorization: Bearer eyJhbGci", "Authorization: Bearer [REDACTED]"},
      // Also in other letter cases and in the JSON and header forms.
      {"PIN=1234", "PIN=[REDACTED]"},
      {"Password = x", "Password = [REDACTED]"},
      {"authorization: bearer eyJ", "authorization: bearer [REDACTED]"},
      {R"({"pin":"1234","ok":true})", R"({"pin":[REDACTED])"},
      {R"({"Token" : "t"})", R"({"Token" : [REDACTED])"},
      {"session_token: abc", "session_token: [REDACTED]"},
      // A name without a separator stays.
      {"pinned tab; tokens left", "pinned tab; tokens left"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.detail));
    EXPECT_EQ(redact_audit_detail(c.detail), c.kept);
  }
}

TEST(SecurityAudit, MakeTrimsCutsThenRedacts) {
  auto r = SecurityAuditRecord::make(7, "  session_connected\n", " s-1 ", std::nullopt);
  EXPECT_EQ(r, (SecurityAuditRecord{7, "session_connected", "s-1", std::nullopt}));
  EXPECT_EQ(records_test::text_of(r), R"({"ts_ms":7,"event":"session_connected","session_id":"s-1"})");

  // 300 characters of three bytes each keep 260 characters.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "€";
  r = SecurityAuditRecord::make(1, "e", "s", wide);
  EXPECT_EQ(r.detail, wide.substr(0, 260 * 3));

  // The cut falls right behind a marker: the marker still redacts.
  r = SecurityAuditRecord::make(1, "e", "s", std::string(255, 'x') + " pin=12345678");
  EXPECT_EQ(r.detail, std::string(255, 'x') + " pin=[REDACTED]");
  r = SecurityAuditRecord::make(1, "e", "s", "pin=1" + std::string(400, 'x'));
  EXPECT_EQ(r.detail, "pin=[REDACTED]");
  EXPECT_EQ(records_test::text_of(r), R"({"ts_ms":1,"event":"e","session_id":"s","detail":"pin=[REDACTED]"})");
}

}  // namespace
}  // namespace tavo::proto::records
