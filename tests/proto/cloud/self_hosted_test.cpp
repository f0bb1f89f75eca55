#include "proto/cloud/self_hosted.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "proto/cloud/cloud_cases.hpp"
#include "support/python_vectors.hpp"

namespace tavo::proto::cloud {
namespace {

TEST(PeerCode, MatchesPythonHashlib) {
  TAVO_PYTHON_VECTORS(v, "tests/proto/cloud/self_hosted_vectors.py");
  EXPECT_EQ(derive_peer_code("abc"), "252114874");
  EXPECT_EQ(v.values.at("code_abc"), "252114874");
  EXPECT_EQ(derive_peer_code(" abc\t"), v.values.at("code_padded"));
  EXPECT_EQ(derive_peer_code("h\u00f4te-\u00e9t\u00e9"), v.values.at("code_unicode"));
  EXPECT_EQ(derive_peer_code("tcremote-0123456789ab"), v.values.at("code_dev"));
  for (std::string id : {"", "x", "a much longer device id 0123456789", "\u3000y\u3000"}) {
    const auto code = derive_peer_code(id);
    EXPECT_EQ(code.size(), 9u) << id;
    EXPECT_NE(code[0], '0') << id;
  }
}

TEST(PrivateNodeScopeId, MatchesPythonHmacAndIgnoresSurroundingWhiteSpace) {
  TAVO_PYTHON_VECTORS(v, "tests/proto/cloud/self_hosted_vectors.py");
  EXPECT_EQ(private_node_scope_id(std::nullopt), v.values.at("scope_empty"));
  EXPECT_EQ(private_node_scope_id(""), v.values.at("scope_empty"));
  EXPECT_EQ(private_node_scope_id(" \t "), v.values.at("scope_blank"));
  EXPECT_EQ(private_node_scope_id("correct-horse"), v.values.at("scope_key"));
  EXPECT_EQ(private_node_scope_id("  correct-horse\n"), v.values.at("scope_padded_key"));
  EXPECT_EQ(private_node_scope_id("x").size(), 40u);
  EXPECT_NE(private_node_scope_id("correct-horse"), private_node_scope_id("correct-horsE"));
}

TEST(PeerCode, FormatAndNormalize) {
  struct Row {
    std::string_view in, formatted, normalized;
  };
  const Row rows[] = {
      {"123-456-789", "123 456 789", "123456789"},
      {" 123 456 789 ", "123 456 789", "123456789"},
      {"123456789", "123 456 789", "123456789"},
      {"12345678", "12345678", "12345678"},
      {"12345678a", "12345678a", "12345678a"},
      {" Ab-c D ", "Ab-c D", "AbcD"},
      {"1\u3000" "23-456 789", "123 456 789", "123456789"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(format_peer_code(r.in), r.formatted);
    EXPECT_EQ(normalize_peer_code(r.in), r.normalized);
  }
}

TEST(PrivateNodeUrls, WsToHttpBase) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"wss://relay.example:8443/", "https://relay.example:8443"},
      {"ws://10.0.0.2:17690", "http://10.0.0.2:17690"},
      {"10.0.0.2:17690", "http://10.0.0.2:17690"},
      {"https://relay.example/base", "https://relay.example/base"},
      {"WSS://relay.example", "http://WSS://relay.example"},
      {"///", "http://"},
      {"  ws://h/path//  ", "http://h/path"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ws_to_http_base(in), out) << in;
}

TEST(PrivateNodeUrls, NormalizeNodeAddress) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"https://relay.example/", "wss://relay.example"},
      {"http://relay.example:8080", "ws://relay.example:8080"},
      {"wss://relay.example", "wss://relay.example"},
      {"192.168.1.9", "ws://192.168.1.9:17690"},
      {"192.168.1.9:9000", "ws://192.168.1.9:9000"},
      {"[fe80::1]", "ws://[fe80::1]:17690"},
      {"[fe80::1]:9000", "ws://[fe80::1]:9000"},
      {"relay.example/room/", "ws://relay.example:17690/room"},
      {" relay.example:1/x ", "ws://relay.example:1/x"},
      {"ftp://relay.example", "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)"},
      {"  // ", "private cloud node address cannot be empty"},
  };
  for (const auto& [in, out] : rows) {
    auto r = normalize_private_node_ws_url(in);
    EXPECT_EQ(r ? *r : r.error(), out) << in;
  }
}

TEST(SelfHostedAccessKey, Validation) {
  const std::string absent = "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝";
  const std::string short_key = "自建节点连接密钥（Access Key）长度不能少于 8 位";
  EXPECT_EQ(validate_self_hosted_access_key(std::nullopt).error(), absent);
  EXPECT_EQ(validate_self_hosted_access_key("  \t").error(), absent);
  EXPECT_EQ(validate_self_hosted_access_key("  1234567  ").error(), short_key);
  EXPECT_EQ(validate_self_hosted_access_key(" 12345678 ").value(), "12345678");
  EXPECT_EQ(validate_self_hosted_access_key("密钥码").value(), "密钥码");  // 9 bytes
}

TEST(ControlCenterOrigin, ResolvesConfiguredOrOfficial) {
  EXPECT_EQ(resolve_control_center_origin_for_product("tavo-remote", "https://cloud.corp.example:8443/"),
            "https://cloud.corp.example:8443");
  EXPECT_EQ(resolve_control_center_origin_for_product("tavo-remote", "HTTPS://API.TAVOVM.COM"),
            kRemoteControlCenterOrigin);
  EXPECT_EQ(resolve_control_center_origin_for_product(" TavoVM ", " "), kVmControlCenterOrigin);
  EXPECT_EQ(resolve_control_center_origin_for_product("tavovm", std::nullopt), kVmControlCenterOrigin);
  EXPECT_EQ(resolve_control_center_origin_for_product("other", std::nullopt), kRemoteControlCenterOrigin);
  EXPECT_EQ(resolve_control_center_origin_for_product("tavovm", "https://console.tavovm.com/"), kVmControlCenterOrigin);
}

TEST(SelfHostedRelayNode, FileFormKeepsTheKeyAndPageFormNeverCarriesIt) {
  std::vector<SelfHostedRelayNode> nodes(2);
  nodes[0] = {"sh-0123", "Home", "ws://h:17690", std::nullopt, std::nullopt};
  nodes[1] = {"sh-4567", "Office", "wss://o", "s3cret-key", std::string(64, 'a')};
  const std::string file = write_self_hosted_relay_nodes(nodes);
  EXPECT_EQ(file,
            R"([{"id":"sh-0123","name":"Home","ws_url":"ws://h:17690","access_token":null},)"
            R"({"id":"sh-4567","name":"Office","ws_url":"wss://o","access_token":"s3cret-key","server_pubkey_hex":")" +
                std::string(64, 'a') + R"("}])");
  EXPECT_EQ(read_self_hosted_relay_nodes(file).value(), nodes);
  EXPECT_EQ(read_self_hosted_relay_nodes(write_self_hosted_relay_nodes_pretty(nodes)).value(), nodes);
  const std::string page = write_self_hosted_relay_nodes_for_page(nodes);
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
  EXPECT_EQ(page,
            R"([{"id":"sh-0123","name":"Home","ws_url":"ws://h:17690","access_token":null,"has_key":false},)"
            R"({"id":"sh-4567","name":"Office","ws_url":"wss://o","access_token":null,"server_pubkey_hex":")" +
                std::string(64, 'a') + R"(","has_key":true}])");
  // Optional keys without a default count as required in the array form.
  EXPECT_EQ(read_self_hosted_relay_nodes(R"([["i","n","u",null,null]])").value()[0].access_token, std::nullopt);
  EXPECT_EQ(read_self_hosted_relay_nodes(R"([["i","n","u"]])").error(),
            "invalid length 3, expected struct SelfHostedRelayNode with 5 elements at line 1 column 14");
}

TEST(SelfHostedRelayNode, TheAddFormBuildsANodeOrSaysWhichInputIsWrong) {
  const UuidBytes id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x40, 0x11, 0x82, 0x33, 0x44, 0x55, 0x66, 0x77};
  const std::string pin(64, 'f');
  auto node = new_self_hosted_relay_node("  Home  ", "https://relay.example/", " s3cret-key ", pin, id);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(*node, (SelfHostedRelayNode{"sh-0123456789abcdef4011823344556677", "Home", "wss://relay.example",
                                        "s3cret-key", pin}));
  // A blank name takes the normalised address; no pinned key stays absent.
  node = new_self_hosted_relay_node(" \t", "10.0.0.2", "12345678", std::nullopt, id);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->name, "ws://10.0.0.2:17690");
  EXPECT_EQ(node->ws_url, "ws://10.0.0.2:17690");
  EXPECT_FALSE(node->server_pubkey_hex);
  EXPECT_EQ(write_self_hosted_relay_nodes({*node}),
            R"([{"id":"sh-0123456789abcdef4011823344556677","name":"ws://10.0.0.2:17690","ws_url":"ws://10.0.0.2:17690","access_token":"12345678"}])");

  const std::string bad_pin = "server_pubkey_hex must be 64 hex chars (Ed25519 public key)";
  const struct {
    std::string_view url;
    std::optional<std::string_view> key;
    std::optional<std::string> pin;
    std::string error;
  } rows[] = {
      {"ftp://relay.example", std::nullopt, "x",
       "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)"},
      {" / ", "12345678", std::nullopt, "private cloud node address cannot be empty"},
      {"relay.example", std::nullopt, "x", "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝"},
      {"relay.example", "1234567", std::nullopt, "自建节点连接密钥（Access Key）长度不能少于 8 位"},
      {"relay.example", "12345678", std::string(63, 'a'), bad_pin},
      {"relay.example", "12345678", std::string(65, 'a'), bad_pin},
      {"relay.example", "12345678", std::string(64, 'A'), bad_pin},
      {"relay.example", "12345678", std::string(63, 'a') + "g", bad_pin},
      {"relay.example", "12345678", " " + std::string(64, 'a'), bad_pin},
      {"relay.example", "12345678", "", bad_pin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error + " / " + std::string(row.url));
    auto r = new_self_hosted_relay_node("n", row.url, row.key,
                                        row.pin ? std::optional<std::string_view>(*row.pin) : std::nullopt, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // Each new node gets its own id.
  auto a = new_self_hosted_relay_node("n", "relay.example", "12345678", std::nullopt);
  auto b = new_self_hosted_relay_node("n", "relay.example", "12345678", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->id, std::regex("sh-[0-9a-f]{32}"))) << a->id;
  EXPECT_NE(a->id, b->id);
}

// "self_hosted_relays.json" as the relay list has always written it reads into the same
// nodes and is written back byte for byte; the page's list never carries a key.
TEST(SelfHostedRelayNode, AnExistingRelayFileReadsAndWritesBackUnchanged) {
  const std::string file = "[\n"
                           "  {\n"
                           "    \"id\": \"sh-5f0c1d2e3a4b4c5d8e9fa0b1c2d3e4f5\",\n"
                           "    \"name\": \"家里\",\n"
                           "    \"ws_url\": \"ws://192.168.1.9:17690\",\n"
                           "    \"access_token\": null\n"
                           "  },\n"
                           "  {\n"
                           "    \"id\": \"sh-00112233445566778899aabbccddeeff\",\n"
                           "    \"name\": \"Office \\\"east\\\"\",\n"
                           "    \"ws_url\": \"wss://relay.example:8443/base\",\n"
                           "    \"access_token\": \"k3y-with-\u00e9\",\n"
                           "    \"server_pubkey_hex\": \"" + std::string(64, 'e') + "\"\n"
                           "  }\n"
                           "]";
  auto nodes = read_self_hosted_relay_nodes(file);
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].access_token, "k3y-with-\u00e9");
  EXPECT_EQ(write_self_hosted_relay_nodes_pretty(*nodes), file);
  EXPECT_EQ(write_self_hosted_relay_nodes_for_page(*nodes),
            R"([{"id":"sh-5f0c1d2e3a4b4c5d8e9fa0b1c2d3e4f5","name":"家里","ws_url":"ws://192.168.1.9:17690","access_token":null,"has_key":false},)"
            R"({"id":"sh-00112233445566778899aabbccddeeff","name":"Office \"east\"","ws_url":"wss://relay.example:8443/base","access_token":null,"server_pubkey_hex":")" +
                std::string(64, 'e') + R"(","has_key":true}])");
}

TEST(SelfHostedPeers, AnnounceAndPeerList) {
  SelfHostedPeerAnnounce a;
  a.device_id = "d";
  a.peer_code = derive_peer_code("d");
  a.display_name = "n";
  a.os_platform = "ios";
  a.node_kind = records::RemoteNodeKind::AndroidDevice;
  a.trp_port = 17582;
  EXPECT_EQ(write_self_hosted_peer_announce(a),
            R"({"device_id":"d","peer_code":")" + a.peer_code +
                R"(","display_name":"n","os_platform":"ios","node_kind":"android_device","trp_port":17582,"lan_addrs":[],"requires_pin":false,"targets":[]})");

  const std::string peer =
      R"({"device_id":"d","peer_code":"123456789","display_name":"n","os_platform":"linux","node_kind":"linux_desktop","online":true,"trp_port":1,"requires_pin":false,"last_seen_ms":3,"user_id":"x","public_key_hex":"k"})";
  auto r = read_self_hosted_peers_reply(R"({"peers":[)" + peer + "]}");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_TRUE(r->peers[0].lan_addrs.empty() && r->peers[0].targets.empty() && !r->peers[0].apk_flavor);
  const auto node = mesh_node_from_peer(r->peers[0], private_node_scope_id("k"));
  EXPECT_EQ(node.user_id, private_node_scope_id("k"));
  EXPECT_FALSE(node.public_key_hex);
  EXPECT_EQ(node.device_id, "d");
  EXPECT_EQ(node.last_seen_ms, 3u);

  const cases::Case rows[] = {
      {R"({"peers":[]})", ""},
      {"{}", "missing field `peers` at line 1 column 2"},
      {R"({"peers":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"[]", "invalid length 0, expected struct SelfHostedPeersResponse with 1 element at line 1 column 2"},
      {R"({"peers":[{"device_id":"d","peer_code":"1","display_name":"n","os_platform":"o","node_kind":"linux_desktop","trp_port":1,"requires_pin":false,"last_seen_ms":3}]})",
       "missing field `online` at line 1 column 159"},
      {R"({"peers":[{"trp_port":65536}]})", "invalid value: integer `65536`, expected u16 at line 1 column 27"},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_self_hosted_peers_reply(t); });
}

}  // namespace
}  // namespace tavo::proto::cloud

namespace tavo::proto::cloud {
namespace {

TEST(SelfHostedPeerEntries, APeerThatDoesNotReadIsLeftOutAndTheOthersKept) {
  const std::string good =
      R"({"device_id":"d1","peer_code":"1","display_name":"n","os_platform":"ios","node_kind":"android_device","online":true,"trp_port":1,"requires_pin":false,"last_seen_ms":3})";
  const std::string unknown_kind =
      R"({"device_id":"d2","peer_code":"2","display_name":"n","os_platform":"ios","node_kind":"toaster","online":true,"trp_port":1,"requires_pin":false,"last_seen_ms":3})";
  const auto read = read_self_hosted_peer_entries_reply(R"({"peers":[)" + unknown_kind + "," + good + "]}");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->peers.entries.size(), 1u);
  EXPECT_EQ(read->peers.entries[0].device_id, "d1");
  ASSERT_EQ(read->peers.skipped.size(), 1u);
  EXPECT_EQ(read->peers.skipped[0].index, 0u);
  // A body that is not the answer's object still fails whole.
  EXPECT_FALSE(read_self_hosted_peer_entries_reply(R"({"peers":{}})"));
  EXPECT_FALSE(read_self_hosted_peer_entries_reply(R"({"peers":[)" + good));
}

}  // namespace
}  // namespace tavo::proto::cloud
