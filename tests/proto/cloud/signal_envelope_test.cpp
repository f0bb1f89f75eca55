#include "proto/cloud/signal_envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "json/value_tree.hpp"
#include "json/writer.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::proto::cloud {
namespace {

json::RawJson policy(std::string_view text) { return json::RawJson::parse(text).value(); }

MeshNodeSummary mesh_node(std::string id) {
  MeshNodeSummary n;
  n.device_id = std::move(id);
  n.user_id = "u1";
  n.display_name = "Desk";
  n.os_platform = "linux";
  n.node_kind = records::RemoteNodeKind::LinuxServer;
  n.online = true;
  n.trp_port = 17582;
  n.last_seen_ms = 5;
  return n;
}

OfficialRelayNodeCert cert() {
  OfficialRelayNodeCert c;
  c.node_id = "relay-1";
  c.display_name = "Frankfurt";
  c.region = "eu";
  c.ws_url = "wss://relay-1.example.net/v1/relay";
  c.node_pubkey_hex = std::string(64, 'b');
  c.issued_at_ms = 10;
  c.expires_at_ms = 20;
  c.signature_hex = std::string(128, 'c');
  return c;
}

MeshDeviceRegistration registration() {
  MeshDeviceRegistration r;
  r.device_id = "me";
  r.display_name = "Phone";
  r.os_platform = "ios";
  r.node_kind = records::RemoteNodeKind::AndroidDevice;
  r.public_key_hex = "ab";
  r.trp_port = 17582;
  return r;
}

template <class R>
std::string json_of(const R& record) {
  std::string out;
  json::write_record_text(out, record);
  return out;
}

struct WrittenCase {
  std::string name;
  SignalEnvelope value;
  std::string text;
};

// Every variant with its exact written text: key order, defaults written, only the three
// optional keys left out. Nested records are their own writers' business.
std::vector<WrittenCase> written_cases() {
  std::vector<WrittenCase> out;
  auto add = [&](std::string name, SignalMessage m, std::string text) {
    out.push_back({std::move(name), SignalEnvelope{std::move(m)}, std::move(text)});
  };
  add("authenticate_session", sig::AuthenticateSession{"tok", ""},
      R"({"type":"authenticate_session","payload":{"access_token":"tok","controller_device_id":""}})");
  add("register_device", sig::RegisterDevice{"tok", registration()},
      R"({"type":"register_device","payload":{"access_token":"tok","registration":)" + json_of(registration()) + "}}");
  {
    sig::Registered r;
    r.device_id = "me";
    r.policy = policy(R"({"max_sessions":3})");
    r.nodes.entries = {mesh_node("d1")};
    add("registered without profile and certificates", r,
        R"({"type":"registered","payload":{"device_id":"me","policy":{"max_sessions":3},"nodes":[)" +
            json_of(mesh_node("d1")) + R"(],"display_name":"","avatar":""}})");
    r.network_profile.emplace();
    r.relay_nodes.entries = {cert()};
    r.display_name = "Ann";
    r.avatar = "https://a.example/x.png";
    add("registered with all seven keys", r,
        R"({"type":"registered","payload":{"device_id":"me","policy":{"max_sessions":3},"nodes":[)" +
            json_of(mesh_node("d1")) + R"(],"network_profile":)" + json_of(records::DynamicNetworkProfile{}) +
            R"(,"relay_nodes":[)" + json_of(cert()) +
            R"(],"display_name":"Ann","avatar":"https://a.example/x.png"}})");
  }
  {
    sig::Heartbeat h;
    h.device_id = "me";
    add("heartbeat without addresses", h,
        R"({"type":"heartbeat","payload":{"device_id":"me","targets":[],"lan_addrs":[],"wan_addrs":[]}})");
    h.targets.resize(1);
    h.targets[0].id = "display-0";
    h.lan_addrs = {"192.168.1.2:17582"};
    h.wan_addrs = {"[2001:db8::1]:1"};
    add("heartbeat", h,
        R"({"type":"heartbeat","payload":{"device_id":"me","targets":[)" + json_of(h.targets[0]) +
            R"(],"lan_addrs":["192.168.1.2:17582"],"wan_addrs":["[2001:db8::1]:1"]}})");
  }
  add("heartbeat_ack zero", sig::HeartbeatAck{0}, R"({"type":"heartbeat_ack","payload":{"server_time_ms":0}})");
  add("heartbeat_ack max", sig::HeartbeatAck{18446744073709551615ull},
      R"({"type":"heartbeat_ack","payload":{"server_time_ms":18446744073709551615}})");
  {
    sig::DirectorySnapshot d;
    add("directory_snapshot empty", d, R"({"type":"directory_snapshot","payload":{"nodes":[]}})");
    d.nodes.entries = {mesh_node("d1"), mesh_node("d2")};
    add("directory_snapshot", d,
        R"({"type":"directory_snapshot","payload":{"nodes":[)" + json_of(mesh_node("d1")) + "," + json_of(mesh_node("d2")) +
            "]}}");
  }
  {
    sig::RelayOpen r{"s1", "h1", "wss://r.example/v1/relay/s1", "ht", policy("{}"), false, std::nullopt};
    add("relay_open without certificate", r,
        R"({"type":"relay_open","payload":{"session_id":"s1","host_device_id":"h1","relay_ws_url":"wss://r.example/v1/relay/s1","host_token":"ht","policy":{},"is_self_hosted":false}})");
    r.is_self_hosted = true;
    r.relay_cert = cert();
    add("relay_open with certificate", r,
        R"({"type":"relay_open","payload":{"session_id":"s1","host_device_id":"h1","relay_ws_url":"wss://r.example/v1/relay/s1","host_token":"ht","policy":{},"is_self_hosted":true,"relay_cert":)" +
            json_of(cert()) + "}}");
  }
  add("ephemeral_self_hosted_bridge", sig::EphemeralSelfHostedBridge{"h1", "s1", "wss://self.example/r", "ht"},
      R"({"type":"ephemeral_self_hosted_bridge","payload":{"target_device_id":"h1","session_id":"s1","relay_ws_url":"wss://self.example/r","host_token":"ht"}})");
  add("punch_hole_request", sig::PunchHoleRequest{"h1", "p1", {"1.2.3.4:5", "[::1]:6"}},
      R"({"type":"punch_hole_request","payload":{"target_device_id":"h1","session_id":"p1","controller_addrs":["1.2.3.4:5","[::1]:6"]}})");
  add("punch_hole_offer", sig::PunchHoleOffer{"p1", "c1", {}},
      R"({"type":"punch_hole_offer","payload":{"session_id":"p1","controller_device_id":"c1","peer_addrs":[]}})");
  add("punch_hole_ready", sig::PunchHoleReady{"c1", "p1", {"5.6.7.8:9"}},
      R"({"type":"punch_hole_ready","payload":{"target_device_id":"c1","session_id":"p1","host_addrs":["5.6.7.8:9"]}})");
  add("policy_updated", sig::PolicyUpdated{policy(R"({"a":"x","b":[1,true,null]})")},
      R"({"type":"policy_updated","payload":{"policy":{"a":"x","b":[1,true,null]}}})");
  add("profile_updated with line feed and non-ASCII", sig::ProfileUpdated{"Zoë\nline\x01/\"\\", "", 0},
      "{\"type\":\"profile_updated\",\"payload\":{\"display_name\":\"Zoë\\nline\\u0001/\\\"\\\\\",\"avatar\":\"\","
      "\"updated_at_ms\":0}}");
  {
    sig::NetworkProfileUpdated n;
    n.network_profile.revision = 7;
    add("network_profile_updated", n,
        R"({"type":"network_profile_updated","payload":{"network_profile":)" + json_of(n.network_profile) + "}}");
  }
  {
    sig::CloudEndpointMigrated m;
    m.directive.primary_cloud_base_url = "https://cloud.example";
    m.directive.fallback_cloud_base_urls = {"https://b.example"};
    m.directive.issued_at_ms = 1;
    m.directive.expires_at_ms = 2;
    m.directive.signature_hex = "00";
    add("cloud_endpoint_migrated", m,
        R"({"type":"cloud_endpoint_migrated","payload":{"directive":)" + json_of(m.directive) + "}}");
  }
  add("remote_account_sign_out", sig::RemoteAccountSignOut{"me", ""},
      R"({"type":"remote_account_sign_out","payload":{"target_device_id":"me","reason":""}})");
  add("relay_traffic_receipt", sig::RelayTrafficReceipt{"s1", "host", 10, 20, false},
      R"({"type":"relay_traffic_receipt","payload":{"session_id":"s1","role":"host","tx_bytes":10,"rx_bytes":20,"closed":false}})");
  add("error", sig::Error{"target_offline", "the device is not connected"},
      R"({"type":"error","payload":{"code":"target_offline","message":"the device is not connected"}})");
  return out;
}

// The written text with its two keys swapped, and with its type in the object form.
std::string payload_first(const std::string& written, std::string_view tag) {
  const std::string head = "{\"type\":\"" + std::string(tag) + "\",\"payload\":";
  EXPECT_EQ(written.compare(0, head.size(), head), 0);
  const std::string payload = written.substr(head.size(), written.size() - head.size() - 1);
  return "{\"payload\":" + payload + ",\"type\":{\"" + std::string(tag) + "\":null}}";
}

TEST(SignalEnvelope, EveryVariantIsWrittenExactlyAndReadsBackInBothOrders) {
  const auto cases = written_cases();
  std::vector<bool> covered(kSignalVariantCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    covered[c.value.message.index()] = true;
    const auto written = SignalEnvelope::serialize(c.value);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, c.text);

    const auto type_first = SignalEnvelope::deserialize(c.text);
    ASSERT_TRUE(type_first) << type_first.error();
    EXPECT_EQ(*type_first, c.value);

    const auto swapped = SignalEnvelope::deserialize(payload_first(c.text, c.value.tag()));
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(*swapped, c.value);

    // White space anywhere, unknown keys in every gap, and the array form read alike.
    const std::string head = "{\"type\":\"" + std::string(c.value.tag()) + "\",\"payload\":";
    const std::string payload = c.text.substr(head.size(), c.text.size() - head.size() - 1);
    const std::string spaced = " \r\n{\t\"x\" : [{\"type\":1}] , \"type\" : \"" + std::string(c.value.tag()) +
                               "\" ,\"payload\" :" + payload + ", \"payload2\":null, \"Type\":\"error\"}\n ";
    EXPECT_EQ(SignalEnvelope::deserialize(spaced).value(), c.value);
    const std::string array = "[\"" + std::string(c.value.tag()) + "\"," + payload + "]";
    EXPECT_EQ(SignalEnvelope::deserialize(array).value(), c.value);
  }
  for (std::size_t k = 0; k < kSignalVariantCount; ++k) EXPECT_TRUE(covered[k]) << kSignalTags[k];
}

const std::string kTagList =
    "`authenticate_session`, `register_device`, `registered`, `heartbeat`, `heartbeat_ack`, "
    "`directory_snapshot`, `relay_open`, `ephemeral_self_hosted_bridge`, `punch_hole_request`, "
    "`punch_hole_offer`, `punch_hole_ready`, `policy_updated`, `profile_updated`, "
    "`network_profile_updated`, `cloud_endpoint_migrated`, `remote_account_sign_out`, "
    "`relay_traffic_receipt`, `error`";

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(SignalEnvelope, EnvelopeErrorsAreExactAndPositioned) {
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"payload":{}})", "missing field `type` at line 1 column 14"},
      {R"({"x":1,"type":"heartbeat_ack"})", "missing field `payload` at line 1 column 30"},
      {R"({"type":"heartbeat_ack","type":"error","payload":{}})", "duplicate field `type` at line 1 column 30"},
      {R"({"type":"heartbeat_ack","payload":{},"type":"error"})", "duplicate field `type` at line 1 column 43"},
      {R"({"type":"heartbeat_ack","payload":{},"payload":{}})", "duplicate field `payload` at line 1 column 46"},
      {R"({"payload":{},"payload":{},"type":"heartbeat_ack"})", "duplicate field `payload` at line 1 column 23"},
      {R"({"payload":{},"type":"heartbeat_ack","type":"error"})", "duplicate field `type` at line 1 column 43"},
      {R"({"payload":{},"type":"heartbeat_ack","payload":{}})", "duplicate field `payload` at line 1 column 46"},
      {R"({"type":"Heartbeat_ack","payload":{}})",
       "unknown variant `Heartbeat_ack`, expected one of " + kTagList + " at line 1 column 23"},
      {R"({"payload":{"server_time_ms":1},"type":"nope"})",
       "unknown variant `nope`, expected one of " + kTagList + " at line 1 column 45"},
      {R"({"type":{"heartbeat_ack":1},"payload":{}})", "invalid type: integer `1`, expected unit at line 1 column 26"},
      {R"({"type":7,"payload":{}})", "expected value at line 1 column 9"},
      {"[]", "invalid length 0, expected adjacently tagged enum SignalEnvelope at line 1 column 2"},
      {R"(["heartbeat_ack"])", "invalid length 1, expected adjacently tagged enum SignalEnvelope at line 1 column 17"},
      {R"(["heartbeat_ack",{},1])", "trailing characters at line 1 column 21"},
      {R"("heartbeat_ack")",
       "invalid type: string \"heartbeat_ack\", expected adjacently tagged enum SignalEnvelope at line 1 column 15"},
      {"null", "invalid type: null, expected adjacently tagged enum SignalEnvelope at line 1 column 4"},
      {R"({"type":"heartbeat_ack","payload":{}} x)", "trailing characters at line 1 column 39"},
      {R"({"type":"heartbeat_ack","payload":{}})"
       "\n{}",
       "trailing characters at line 2 column 1"},
      {R"({"payload":{"a":[1,},"type":"error"})", "expected value at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = SignalEnvelope::deserialize(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A payload case read both ways: straight after its tag, and held before its tag (where
// every error stands just after the tag's value).
struct PayloadCase {
  std::string tag;
  std::string payload;
  std::string error;  // without position; empty: reads
  std::string text_position;
};

std::string type_first_text(const PayloadCase& c) {
  return R"({"type":")" + c.tag + R"(","payload":)" + c.payload + "}";
}
std::string held_text(const PayloadCase& c) { return R"({"payload":)" + c.payload + R"(,"type":")" + c.tag + "\"}"; }
std::string held_position(const PayloadCase& c) {
  // After the tag's value and the closing brace that follows it.
  const std::size_t column = held_text(c).size();
  return " at line 1 column " + std::to_string(column);
}

TEST(SignalEnvelope, PayloadRulesAgreeOnBothPaths) {
  const std::vector<PayloadCase> cases = {
      {"heartbeat_ack", "{}", "", ""},
      {"heartbeat_ack", "[]", "invalid type: sequence, expected struct variant SignalEnvelope::HeartbeatAck", "36"},
      {"heartbeat_ack", "null", "invalid type: null, expected struct variant SignalEnvelope::HeartbeatAck", "38"},
      {"punch_hole_ready", R"("x")", "invalid type: string \"x\", expected struct variant SignalEnvelope::PunchHoleReady",
       "40"},
      {"heartbeat_ack", R"({"server_time_ms":1.0})", "invalid type: floating point `1.0`, expected u64", "55"},
      {"heartbeat_ack", R"({"server_time_ms":-5})", "invalid value: integer `-5`, expected u64", "54"},
      {"heartbeat_ack", R"({"server_time_ms":"5"})", "invalid type: string \"5\", expected u64", "55"},
      {"heartbeat_ack", R"({"server_time_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64", "72"},
      {"authenticate_session", R"({"access_token":"t"})", "", ""},
      {"authenticate_session", R"({"access_token":7})", "invalid type: integer `7`, expected a string", "58"},
      {"relay_open", R"({"host_device_id":"h","relay_ws_url":"u","policy":null})", "missing field `session_id`", "86"},
      {"relay_open", R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t"})",
       "missing field `policy`", "106"},
      {"relay_open",
       R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","policy":1,"is_self_hosted":1})",
       "invalid type: integer `1`, expected a boolean", "135"},
      {"relay_open",
       R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","policy":1,"relay_cert":null})",
       "", ""},
      {"registered", R"({"policy":{},"display_name":"x"})", "missing field `device_id`", "63"},
      {"registered", R"({"device_id":"d","nodes":[]})", "missing field `policy`", "59"},
      {"registered", R"({"device_id":"d","policy":{},"nodes":[],"network_profile":null})", "", ""},
      {"registered", R"({"device_id":"d","policy":{},"nodes":[],"relay_nodes":null})",
       "invalid type: null, expected a sequence", "89"},
      {"registered", R"({"device_id":"d","policy":{},"nodes":[],"network_profile":null,"network_profile":null})",
       "duplicate field `network_profile`", "111"},
      {"profile_updated", R"({"display_name":"n","avatar":null})", "invalid type: null, expected a string", "69"},
      {"error", R"({"code":"a","code":"a","message":"m"})", "duplicate field `code`", "44"},
      {"error", R"({"code":"a","message":"m","more":{"x":[{"y":null}]}})", "", ""},
      {"network_profile_updated", R"({"network_profile":null})",
       "invalid type: null, expected struct DynamicNetworkProfile", "67"},
      {"network_profile_updated", R"({"network_profile":{"relay_parallel_lanes":300}})",
       "invalid value: integer `300`, expected u8", "90"},
      {"network_profile_updated", R"({"network_profile":[]})", "", ""},
      {"relay_traffic_receipt", R"({"session_id":"s","role":"host","tx_bytes":1})", "missing field `rx_bytes`", "87"},
      // A bad value is reported before a missing key, the first bad value in text order.
      {"punch_hole_offer", R"({"peer_addrs":[1],"session_id":2})", "invalid type: integer `1`, expected a string",
       "53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(type_first_text(c));
    const auto straight = SignalEnvelope::deserialize(type_first_text(c));
    const auto held = SignalEnvelope::deserialize(held_text(c));
    if (c.error.empty()) {
      ASSERT_TRUE(straight) << straight.error();
      ASSERT_TRUE(held) << held.error();
      EXPECT_EQ(*straight, *held);
      continue;
    }
    ASSERT_FALSE(straight);
    ASSERT_FALSE(held);
    EXPECT_EQ(straight.error(), c.error + " at line 1 column " + c.text_position);
    EXPECT_EQ(held.error(), c.error + held_position(c));
  }
}

TEST(SignalEnvelope, DefaultsAndNullableRecordsRead) {
  auto ack = SignalEnvelope::deserialize(R"({"type":"heartbeat_ack","payload":{}})").value();
  EXPECT_EQ(std::get<sig::HeartbeatAck>(ack.message).server_time_ms, 0u);
  auto open = SignalEnvelope::deserialize(
                  R"({"type":"relay_open","payload":{"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","policy":null}})")
                  .value();
  const auto& relay = std::get<sig::RelayOpen>(open.message);
  EXPECT_FALSE(relay.is_self_hosted);
  EXPECT_FALSE(relay.relay_cert);
  EXPECT_EQ(relay.policy.text(), "null");
  auto reg = SignalEnvelope::deserialize(
                 R"({"type":"registered","payload":{"device_id":"d","policy":{"z":1,"a":[]},"nodes":[],"network_profile":null}})")
                 .value();
  const auto& registered = std::get<sig::Registered>(reg.message);
  EXPECT_FALSE(registered.network_profile);
  EXPECT_TRUE(registered.relay_nodes.entries.empty() && registered.relay_nodes.skipped.empty());
  EXPECT_EQ(registered.policy.text(), R"({"a":[],"z":1})");
  auto profile = SignalEnvelope::deserialize(R"({"type":"network_profile_updated","payload":{"network_profile":{}}})").value();
  EXPECT_EQ(std::get<sig::NetworkProfileUpdated>(profile.message).network_profile, records::DynamicNetworkProfile{});
}

// Directory entries this build cannot read are left out one by one, with their errors
// beside the list, on both paths; a list that is no list fails whole.
TEST(SignalEnvelope, NodeAndCertificateListsReadEntryByEntry) {
  const std::string good = json_of(mesh_node("d1"));
  const std::string nodes = "[" + good + R"(,{"device_id":"d2"},)" + json_of(mesh_node("d3")) + "]";
  const std::string certs = "[" + json_of(cert()) + R"(,{"node_id":1}])";
  const std::string payload =
      R"({"device_id":"me","policy":{},"nodes":)" + nodes + R"(,"relay_nodes":)" + certs + "}";
  for (const std::string& text : {R"({"type":"registered","payload":)" + payload + "}",
                                 R"({"payload":)" + payload + R"(,"type":"registered"})"}) {
    SCOPED_TRACE(text);
    const auto r = SignalEnvelope::deserialize(text);
    ASSERT_TRUE(r) << r.error();
    const auto& reg = std::get<sig::Registered>(r->message);
    ASSERT_EQ(reg.nodes.entries.size(), 2u);
    EXPECT_EQ(reg.nodes.entries[1].device_id, "d3");
    ASSERT_EQ(reg.nodes.skipped.size(), 1u);
    EXPECT_EQ(reg.nodes.skipped[0].index, 1u);
    EXPECT_TRUE(reg.nodes.skipped[0].error.starts_with("missing field `user_id`")) << reg.nodes.skipped[0].error;
    ASSERT_EQ(reg.relay_nodes.entries.size(), 1u);
    ASSERT_EQ(reg.relay_nodes.skipped.size(), 1u);
    EXPECT_EQ(reg.relay_nodes.skipped[0].index, 1u);
    EXPECT_TRUE(reg.relay_nodes.skipped[0].error.starts_with("invalid type: integer `1`, expected a string"))
        << reg.relay_nodes.skipped[0].error;
  }
  EXPECT_EQ(SignalEnvelope::deserialize(R"({"type":"directory_snapshot","payload":{"nodes":{}}})").error(),
            "invalid type: map, expected a sequence at line 1 column 48");
  EXPECT_EQ(SignalEnvelope::deserialize(R"({"type":"directory_snapshot","payload":{"nodes":[1,]}})").error(),
            "trailing comma at line 1 column 52");
}

TEST(SignalEnvelope, BufferedPayloadReaderTakesAVariantIndex) {
  const std::string text = R"({"code":"unauthorized","message":"m","code2":[]})";
  json::TextCursor cur(text);
  json::ValueTree tree;
  ASSERT_TRUE(json::read_value_tree(cur, tree));
  const auto r = SignalEnvelope::read_buffered_payload(17, tree.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, SignalMessage(sig::Error{"unauthorized", "m"}));
  EXPECT_EQ(SignalEnvelope::read_buffered_payload(4, tree.root()).value().message,
            SignalMessage(sig::HeartbeatAck{}));
  EXPECT_EQ(SignalEnvelope::read_buffered_payload(16, tree.root()).error(), "missing field `session_id`");
  EXPECT_FALSE(SignalEnvelope::read_buffered_payload(18, tree.root()));
}

// Differential test against the serde peer: the written texts of every variant, in both
// orders, and their mutations read to the same outcome and error text with position.
// Not compared, where the rules differ on purpose: the one-key object form of the tag
// (which this peer's serde refuses), the array form of a network profile (which the peer
// reads without its defaults), nesting depth, and entries left out of a list whose
// indices the peer counts across both lists.
TEST(SignalEnvelopeOracle, AgreesWithSerdeOnWrittenAndMutatedTexts) {
  std::string why;
  if (!tavo::test::serde_oracle_available(why)) GTEST_SKIP() << why;
  std::vector<std::string> seeds;
  for (const auto& c : written_cases()) {
    seeds.push_back(c.text);
    const std::string head = "{\"type\":\"" + std::string(c.value.tag()) + "\",\"payload\":";
    seeds.push_back("{\"payload\":" + c.text.substr(head.size(), c.text.size() - head.size() - 1) + ",\"type\":\"" +
                    std::string(c.value.tag()) + "\"}");
  }
  const std::vector<std::string> values = {"null", "true", "-1", "1.5", "\"s\"", "[]", "{}", "18446744073709551616",
                                           "[1,", "{\"a\":1,\"a\":2}", "\"error\"", "\"registered\""};
  const auto all = tavo::test::serde_oracle_mutants(seeds, values);
  tavo::test::expect_agreement_with_serde_oracle(
      all, "cloud:SignalEnvelope:text",
      [](const std::string& text) -> std::string {
        const auto r = SignalEnvelope::deserialize(text);
        if (!r) return "ERR " + r.error();
        std::string skipped;
        auto note = [&](const std::vector<SkippedEntry>& list) {
          for (const auto& e : list) skipped += (skipped.empty() ? " skipped " : ",") + std::to_string(e.index);
        };
        if (const auto* reg = std::get_if<sig::Registered>(&r->message)) {
          note(reg->nodes.skipped);
          note(reg->relay_nodes.skipped);
        } else if (const auto* d = std::get_if<sig::DirectorySnapshot>(&r->message)) {
          note(d->nodes.skipped);
        }
        return "OK" + skipped;
      },
      [](const std::string& ours, const std::string& theirs) {
        const bool relay_list_skips = ours.starts_with("OK skipped") && theirs.starts_with("OK skipped") &&
                                      ours != theirs;
        return relay_list_skips || ours.find("recursion limit") != std::string::npos ||
               theirs.find("recursion limit") != std::string::npos ||
               theirs.find("expected variant identifier") != std::string::npos ||
               theirs.find("struct DynamicNetworkProfile with 36 elements") != std::string::npos ||
               (ours.starts_with("ERR key must be a string") && theirs.starts_with("ERR expected value"));
      });
}

TEST(DynamicNetworkProfileBuffered, ObjectArrayAndLengthRules) {
  auto read = [](std::string_view text) {
    json::TextCursor cur(text);
    json::ValueTree tree;
    EXPECT_TRUE(json::read_value_tree(cur, tree));
    return records::DynamicNetworkProfile::read_buffered(tree.root());
  };
  EXPECT_EQ(read("{}").value(), records::DynamicNetworkProfile{});
  EXPECT_EQ(read("[]").value(), records::DynamicNetworkProfile{});
  auto two = read(R"([9,"tight"])").value();
  EXPECT_EQ(two.revision, 9u);
  EXPECT_EQ(two.profile_label, "tight");
  EXPECT_EQ(two.stun_timeout_ms, 140u);
  // The 36 values in declared order, then one more.
  boost::json::value tree_form = json::write_value(records::DynamicNetworkProfile{});
  std::string array = "[";
  json::for_each_field<records::DynamicNetworkProfile>([&](const auto& field) {
    const auto* v = tree_form.as_object().if_contains(field.key);
    const std::string absent = field.key == "fallback_cloud_base_urls" ? "[]" : "null";
    array += (array.size() > 1 ? "," : "") + (v ? json::serialize_value_text(*v) : absent);
  });
  EXPECT_EQ(read(array + "]").value(), records::DynamicNetworkProfile{});
  EXPECT_EQ(read(array + ",1]").error(), "invalid length 37, expected 36 elements in sequence");
  EXPECT_EQ(read(R"({"stun_timeout_ms":4294967296})").error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read(R"({"stun_timeout_ms":-1})").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(R"({"fec_enabled":"yes"})").error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read(R"({"preferred_cloud_base_url":null,"x":{}})").value(), records::DynamicNetworkProfile{});
  EXPECT_EQ(read(R"({"revision":2,"revision":2})").error(), "duplicate field `revision`");
  EXPECT_EQ(read("true").error(), "invalid type: boolean `true`, expected struct DynamicNetworkProfile");
}

}  // namespace
}  // namespace tavo::proto::cloud
