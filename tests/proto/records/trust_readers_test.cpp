#include <gtest/gtest.h>

#include <string>

#include "json/read_record.hpp"
#include "proto/records/record_forms.hpp"
#include "proto/records/trust.hpp"

namespace tavo::proto::records {
namespace {

using records_test::text_error;

constexpr std::string_view kEntry =
    R"("controller_id":"c","pubkey_hex":"ab","pubkey_fingerprint":"F","display_name":"n",)"
    R"("platform":"ios","created_at_ms":1,"last_used_at_ms":2)";

std::string entry(std::string_view extra) {
  return "{" + std::string(kEntry) + std::string(extra) + "}";
}

TEST(TrustReaders, TrustedControllerEntryPresenceAndTypes) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  const Case cases[] = {
      {entry(R"(,"expires_at_ms":3)"), ""},
      {entry(R"(,"expires_at_ms":18446744073709551615,"allowed_scopes":["*"])"), ""},
      {entry(R"(,"expires_at_ms":3,"allowed_scopes":null)"), "invalid type: null, expected a sequence"},
      {entry(R"(,"expires_at_ms":3,"allowed_scopes":[1])"), "invalid type: integer `1`, expected a string"},
      {entry(R"(,"expires_at_ms":-1)"), "invalid value: integer `-1`, expected u64"},
      {entry(R"(,"expires_at_ms":3,"created_at_ms":1)"), "duplicate field `created_at_ms`"},
      {entry(""), "missing field `expires_at_ms`"},
      {R"({"controller_id":"c","pubkey_hex":"ab","pubkey_fingerprint":"F","display_name":"n"})",
       "missing field `platform`"},
      {R"({"created_at_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      // Array form: the scope list may be cut off only with everything after it.
      {R"(["c","ab","F","n","ios",["*"],1,2,3])", ""},
      {R"(["c","ab","F","n","ios"])", "invalid length 6, expected struct TrustedControllerEntry with 9 elements"},
      {R"(["c","ab","F"])", "invalid length 3, expected struct TrustedControllerEntry with 9 elements"},
      {R"(["c","ab","F","n","ios",[],1,2,3,4])", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct TrustedControllerEntry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<TrustedControllerEntry>(c.input), c.error);
  }
  auto e = json::read_json<TrustedControllerEntry>(entry(R"(,"expires_at_ms":3)"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->allowed_scopes.empty());
  EXPECT_EQ(e->expires_at_ms, 3u);
}

TEST(TrustReaders, SecurityAuditRecordLines) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  constexpr Case cases[] = {
      {R"({"ts_ms": 1, "event": "session_connected", "session_id": "local_ui"})", ""},
      {R"({"ts_ms": 1, "event": "e", "session_id": "s", "detail": null})", ""},
      {R"({"ts_ms": 1, "event": "e", "session_id": "s", "detail": null, "detail": "x"})",
       "duplicate field `detail`"},
      {R"({"ts_ms": "1", "event": "e", "session_id": "s"})", "invalid type: string \"1\", expected u64"},
      {R"({"ts_ms":1,"event":"e","session_id":"s"} {"ts_ms":2})", "trailing characters"},
      {R"([5, "event", "s"])", ""},
      {R"([5, "event", "s", null])", ""},
      {R"([5, "event"])", "invalid length 2, expected struct SecurityAuditRecord with 4 elements"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error<SecurityAuditRecord>(c.input), c.error);
  }
  // What the writer emits reads back equal.
  const auto record = SecurityAuditRecord::make(9, "security_pin_updated", "local_ui", "pin=1");
  std::string line;
  json::write_record_text(line, record);
  EXPECT_EQ(json::read_json<SecurityAuditRecord>(line), record);
}

}  // namespace
}  // namespace tavo::proto::records
