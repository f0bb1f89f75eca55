#include "proto/cloud/relay_session.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/url/percent.hpp"

namespace tavo::proto::cloud {
namespace {

RelaySessionTicket ticket_for(std::string relay_ws_url, std::string controller_token, std::string host_token) {
  RelaySessionTicket t;
  t.relay_ws_url = std::move(relay_ws_url);
  t.controller_token = std::move(controller_token);
  t.host_token = std::move(host_token);
  return t;
}

TEST(RelaySessionTicket, BuildsJoinUrlsWithEncodedTokens) {
  struct Case {
    std::string_view relay, token;
    std::string_view controller;
  } cases[] = {
      {"wss://r.example.net/v1/relay/s1", "abc", "wss://r.example.net/v1/relay/s1?role=controller&token=abc"},
      {"wss://r.example.net/v1/relay/s1?lane=2", "abc",
       "wss://r.example.net/v1/relay/s1?lane=2&role=controller&token=abc"},
      // Neither a second parameter, a fragment nor an escape can be smuggled in.
      {"wss://r/v1/relay/s", "a&role=host#x+%2F", "wss://r/v1/relay/s?role=controller&token=a%26role%3Dhost%23x%2B%252F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto t = ticket_for(std::string(c.relay), std::string(c.token), std::string(c.token));
    const std::string url = RelaySessionTicket::controller_ws_url(t);
    EXPECT_EQ(url, c.controller);
    // The token comes back whole from the query.
    EXPECT_EQ(url::percent_decode(url.substr(url.rfind("token=") + 6)), c.token);
  }
  const auto t = ticket_for("wss://r/v1/relay/s", "c-tok", "h tok");
  EXPECT_EQ(RelaySessionTicket::host_ws_url(t), "wss://r/v1/relay/s?role=host&token=h%20tok");
  // Host and controller build the same shape, so the relay sees the same encoding.
  EXPECT_EQ(RelaySessionTicket::host_ws_url(t), relay_join_url(t.relay_ws_url, "host", t.host_token));
}

TEST(RedactedUrl, HidesEveryQueryValue) {
  struct Case {
    std::string_view url, redacted;
  } cases[] = {
      {"wss://r/v1/relay/s?role=host&token=secret", "wss://r/v1/relay/s?role=***&token=***"},
      {"wss://r/v1/relay/s", "wss://r/v1/relay/s"},
      {"https://h/p?s3cret", "https://h/p?***"},
      {"https://h/p?a=1&&b=2#frag", "https://h/p?a=***&&b=***"},
      {"https://h/p#x?token=1", "https://h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.url), c.redacted) << c.url;
}

TEST(RelaySessionRequest, LeavesOutAbsentAndEmptyValues) {
  RelaySessionRequest r;
  r.target_device_id = "dev";
  std::string text;
  json::write_record_text(text, r);
  EXPECT_EQ(text, R"({"target_device_id":"dev","official_only":false,"require_wss":false})");
  r.controller_os = "linux";
  r.node_rtts = {{"n1", 12}};
  r.exclude_node_ids = {"n2"};
  r.official_only = true;
  text.clear();
  json::write_record_text(text, r);
  EXPECT_EQ(text, R"({"target_device_id":"dev","controller_os":"linux","node_rtts":[{"node_id":"n1","rtt_ms":12}],)"
                  R"("exclude_node_ids":["n2"],"official_only":true,"require_wss":false})");
  RelayTrafficReceiptRequest receipt{"s", "controller", 1, 2, true};
  text.clear();
  json::write_record_text(text, receipt);
  EXPECT_EQ(text, R"({"session_id":"s","role":"controller","tx_bytes":1,"rx_bytes":2,"closed":true})");
}

TEST(RelaySessionTicket, ReadsByTheRecordRules) {
  const std::string head =
      R"({"session_id":"s","target_device_id":"d","relay_ws_url":"wss://r","controller_token":"c","host_token":"h","policy":{"p":1},"created_at_ms":5)";
  const auto minimal = json::read_json<RelaySessionTicket>(head + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->relay_node_id, std::nullopt);
  EXPECT_FALSE(minimal->official_verified);
  EXPECT_TRUE(minimal->standby_candidates.entries.empty());
  EXPECT_EQ(minimal->policy.text(), R"({"p":1})");

  const auto with_candidates = json::read_json<RelaySessionTicket>(
      head + R"(,"relay_node_id":null,"standby_candidates":[{"node_id":"x"},)"
             R"({"node_id":"n","display_name":"d","region":"r","ws_url":"w","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}]})");
  ASSERT_TRUE(with_candidates) << with_candidates.error();
  ASSERT_EQ(with_candidates->standby_candidates.entries.size(), 1u);
  ASSERT_EQ(with_candidates->standby_candidates.skipped.size(), 1u);
  EXPECT_EQ(with_candidates->standby_candidates.skipped[0].index, 0u);

  struct Case {
    std::string text;
    std::string_view error_start;
  } cases[] = {
      {R"({"session_id":"s"})", "missing field `target_device_id`"},
      {head.substr(0, head.find(",\"created_at_ms\"")) + "}", "missing field `created_at_ms`"},
      {head.substr(0, head.find(",\"policy\"")) + R"(,"created_at_ms":5})", "missing field `policy`"},
      {head + R"(,"official_verified":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"standby_candidates":null})", "invalid type: null, expected a sequence"},
      {R"(["s","d","w","c","h",{}])", "invalid length 6, expected struct RelaySessionTicket with 10 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_json<RelaySessionTicket>(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_TRUE(json::read_json<RelaySessionTicket>(R"(["s","d","w","c","h",{},1])"));
}

}  // namespace
}  // namespace tavo::proto::cloud
