#include "proto/cloud/mesh_node.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

#include "json/value_tree.hpp"
#include "proto/cloud/cloud_cases.hpp"

namespace tavo::proto::cloud {
namespace {

constexpr std::string_view kRequired =
    R"("device_id":"d1","user_id":"u1","display_name":"Desk","os_platform":"linux","node_kind":"linux_server","online":true,"trp_port":17582,"requires_pin":false,"last_seen_ms":5)";

std::string node_reply(std::string_view extra = {}) {
  std::string s = "{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

Result<MeshNodeSummary> held(std::string_view text) { return cases::read_held<MeshNodeSummary>(text); }

TEST(MeshNodeSummary, RequiredKeysAloneTakeTheDefaultsAndWriteBackWithoutOptionals) {
  auto n = read_mesh_node_reply(node_reply());
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->apk_flavor);
  EXPECT_FALSE(n->public_key_hex);
  EXPECT_TRUE(n->lan_addrs.empty() && n->wan_addrs.empty() && n->targets.empty());
  EXPECT_EQ(write_mesh_node_summary(*n),
            R"({"device_id":"d1","user_id":"u1","display_name":"Desk","os_platform":"linux","node_kind":"linux_server","online":true,"trp_port":17582,"lan_addrs":[],"wan_addrs":[],"requires_pin":false,"targets":[],"last_seen_ms":5})");
}

TEST(MeshNodeSummary, EveryWriterReadsBackEqual) {
  MeshNodeSummary n;
  n.device_id = "d\"1";
  n.user_id = "private:0123";
  n.display_name = "Büro";
  n.os_platform = "windows";
  n.node_kind = records::RemoteNodeKind::HarmonyOsDesktop;
  n.apk_flavor = records::AndroidApkFlavor::Agent;
  n.public_key_hex = "";
  n.online = true;
  n.trp_port = 65535;
  n.lan_addrs = {"192.168.1.2:17582", "udp://10.0.0.1:9"};
  n.wan_addrs = {"[2001:db8::1]:0"};
  n.requires_pin = true;
  n.targets.resize(2);
  n.targets[0].id = "t0";
  n.targets[1].id = "t1";
  n.last_seen_ms = 18446744073709551615ull;
  const std::string compact = write_mesh_node_summary(n);
  EXPECT_EQ(read_mesh_node_text(compact).value(), n);
  EXPECT_EQ(held(compact).value(), n);
  EXPECT_EQ(read_mesh_node_value(boost::json::parse(compact)).value(), n);
  const std::vector<MeshNodeSummary> two{n, n};
  auto pretty = write_mesh_node_list_pretty(two);
  EXPECT_NE(pretty.find("\n  {\n    \"device_id\": "), std::string::npos) << pretty;
  auto back = read_mesh_node_list_text(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, two);
  EXPECT_TRUE(back->skipped.empty());
  EXPECT_EQ(read_mesh_node_list_reply(write_mesh_node_list(two))->entries, two);
}

using cases::Case;

TEST(MeshNodeSummary, ReplyBytesGiveTheReadingRulesTexts) {
  const Case cases[] = {
      {"{}", "missing field `device_id` at line 1 column 2"},
      {R"({"device_id":"d1"})", "missing field `user_id` at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {node_reply(R"("device_id":"d1")"), "duplicate field `device_id` at line 1 column 184"},
      {node_reply(R"("apk_flavor":null,"public_key_hex":null)"), ""},
      {node_reply(R"("public_key_hex":"")"), ""},
      {node_reply(R"("lan_addrs":null)"), "invalid type: null, expected a sequence at line 1 column 189"},
      {node_reply(R"("targets":null)"), "invalid type: null, expected a sequence at line 1 column 187"},
      {node_reply(R"("apk_flavor":"lite")"),
       "unknown variant `lite`, expected one of `controller`, `agent`, `full` at line 1 column 192"},
      {node_reply(R"("policy":{"a":[[[{"b":[1,2,{"c":null}]}]]]},"zz":-1.5e3)"), ""},
      {node_reply(R"("x":{"a":})"), "expected value at line 1 column 183"},
      {node_reply() + "\n \r\t", ""},
      {node_reply() + " {}", "trailing characters at line 1 column 175"},
      {"[]", "invalid length 0, expected struct MeshNodeSummary with 14 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct MeshNodeSummary at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct MeshNodeSummary at line 1 column 3"},
      {"{\"device_id\":\"\xff\"}", "invalid unicode code point at line 1 column 16"},
  };
  cases::expect_cases(cases, [](const std::string& t) { return read_mesh_node_reply(t); });
}

TEST(MeshNodeSummary, ValueKindsAndWidths) {
  auto with = [](std::string_view key, std::string_view value) {
    std::string text = node_reply();
    const std::string k = "\"" + std::string(key) + "\":";
    const auto at = text.find(k) + k.size();
    const auto end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
  };
  struct Kind {
    std::string_view key, value, error;
  };
  const Kind cases[] = {
      {"trp_port", "65535", ""},
      {"trp_port", "0", ""},
      {"trp_port", "65536", "invalid value: integer `65536`, expected u16"},
      {"trp_port", "70000", "invalid value: integer `70000`, expected u16"},
      {"trp_port", "-1", "invalid value: integer `-1`, expected u16"},
      {"trp_port", "17582.0", "invalid type: floating point `17582.0`, expected u16"},
      {"last_seen_ms", "18446744073709551615", ""},
      // The reading engine writes the exponent with its sign.
      {"last_seen_ms", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"last_seen_ms", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"online", "1", "invalid type: integer `1`, expected a boolean"},
      {"online", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"online", "null", "invalid type: null, expected a boolean"},
      {"node_kind", "\"tavo_vm_instance\"", ""},
      {"node_kind", "{\"linux_server\":null}", ""},
      {"node_kind", "\"Linux_Server\"",
       "unknown variant `Linux_Server`, expected one of `tavo_vm_instance`, `android_device`, `windows_desktop`, "
       "`mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop`"},
      {"node_kind", "null", "expected value"},
      {"node_kind", "3", "expected value"},
      {"device_id", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string text = with(c.key, c.value);
    SCOPED_TRACE(text);
    auto r = read_mesh_node_text(text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(std::string(c.error) + " at line 1 column ")) << r.error();
    // A held-back value says the same, without a position.
    auto h = held(text);
    ASSERT_FALSE(h);
    if (c.key != "node_kind") EXPECT_EQ(h.error(), c.error);
  }
}

TEST(MeshNodeSummary, ArrayFormFailsAtTheFirstMissingRequiredPosition) {
  const std::string values[] = {"\"d1\"", "\"u1\"",  "\"Desk\"", "\"linux\"", "\"linux_server\"", "null", "null",
                                "true",   "17582",   "[]",       "[]",        "false",            "[]",   "9"};
  const std::size_t expected_failure[] = {0, 1, 2, 3, 4, 7, 7, 7, 8, 11, 11, 11, 13, 13};
  for (std::size_t len = 0; len <= 15; ++len) {
    std::string text = "[";
    for (std::size_t k = 0; k < len; ++k) text += (k ? "," : "") + (k < 14 ? values[k] : std::string("1"));
    text += "]";
    SCOPED_TRACE(text);
    auto r = read_mesh_node_text(text);
    auto h = held(text);
    if (len == 14) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->last_seen_ms, 9u);
      EXPECT_TRUE(h);
    } else if (len == 15) {
      EXPECT_TRUE(r.error().starts_with("trailing characters")) << r.error();
      EXPECT_EQ(h.error(), "invalid length 15, expected 14 elements in sequence");
    } else {
      const std::string message = "invalid length " + std::to_string(expected_failure[len]) +
                                  ", expected struct MeshNodeSummary with 14 elements";
      EXPECT_TRUE(r.error().starts_with(message)) << r.error();
      EXPECT_EQ(h.error(), message);
    }
  }
}

TEST(MeshNodeSummary, ParsedValuesVisitKeysInByteOrderWithoutPositions) {
  // Both wrong: the first in byte order ("device_id" < "online") is named.
  auto v = boost::json::parse(R"({"online":1,"device_id":2})");
  EXPECT_EQ(read_mesh_node_value(v).error(), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_mesh_node_value(boost::json::parse("{}")).error(), "missing field `device_id`");
  auto long_array = boost::json::parse(R"(["d","u","n","o","linux_server",null,null,true,1,[],[],false,[],1,2])");
  EXPECT_EQ(read_mesh_node_value(long_array).error(), "invalid length 15, expected fewer elements in array");
}

TEST(MeshNodeList, LeavesOutEntriesThatDoNotReadAndSaysWhich) {
  std::string unknown_kind = node_reply();
  unknown_kind.replace(unknown_kind.find("linux_server"), 12, "smart_fridge");
  const std::string text = "[" + node_reply() + ",\n" + unknown_kind + "," + R"({"device_id":"x"})" + "," + node_reply() + "]";
  auto r = read_mesh_node_list_reply(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries.size(), 2u);
  ASSERT_EQ(r->skipped.size(), 2u);
  EXPECT_EQ(r->skipped[0].index, 1u);
  EXPECT_TRUE(r->skipped[0].error.starts_with("unknown variant `smart_fridge`, expected one of")) << r->skipped[0].error;
  EXPECT_TRUE(r->skipped[0].error.ends_with(" at line 2 column 103")) << r->skipped[0].error;
  EXPECT_EQ(r->skipped[1].index, 2u);
  EXPECT_EQ(r->skipped[1].error, "missing field `user_id` at line 2 column 191");
  // The same list buffered, and parsed, says the same without positions.
  json::TextCursor cur(text);
  json::ValueTree tree;
  ASSERT_TRUE(json::read_value_tree(cur, tree));
  auto h = read_mesh_node_list_held(tree.root());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->entries, r->entries);
  EXPECT_EQ(h->skipped[1].error, "missing field `user_id`");
  auto p = read_mesh_node_list_value(boost::json::parse(text));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->skipped.size(), 2u);
  // Written back, only the entries that read remain.
  EXPECT_EQ(write_mesh_node_list(r->entries).find("smart_fridge"), std::string::npos);
}

TEST(MeshNodeList, MalformedListsStillFailWhole) {
  const Case cases[] = {
      {"[]", ""},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + node_reply() + ",]", "trailing comma at line 1 column 176"},
      {"[" + node_reply() + "," + node_reply(R"("x":[1,)") + "]", "expected value at line 1 column 356"},
      {"[" + node_reply(), "EOF while parsing a list at line 1 column 174"},
      {"[" + node_reply() + "] x", "trailing characters at line 1 column 177"},
      {"[1,\"x\",null]", ""},
      // A number beyond the double range is broken JSON, also in an entry left out...
      {R"([{"online":1,"zz":1e400}])", "number out of range at line 1 column 23"},
      // ... and passes under an unknown key of an entry that reads, as anywhere else.
      {"[" + node_reply(R"("zz":1e400)") + "]", ""},
  };
  cases::expect_cases(cases, [](const std::string& t) { return read_mesh_node_list_reply(t); });
  // Under an unknown key the same depth is skipped without limit.
  std::string skipped = "[" + node_reply(R"("zz":)" + std::string(400, '[') + std::string(400, ']')) + "]";
  EXPECT_TRUE(read_mesh_node_list_text(skipped)->skipped.empty());
}

TEST(TransportPathKind, JsonAndDiagnosticTexts) {
  EXPECT_EQ(transport_path_kind_json(TransportPathKind::DirectP2p), "direct_p2p");
  EXPECT_EQ(transport_path_kind_json(TransportPathKind::OfficialRelay), "official_relay");
  EXPECT_EQ(transport_path_kind_json(TransportPathKind::SelfHostedRelay), "self_hosted_relay");
  EXPECT_EQ(transport_path_kind_debug(TransportPathKind::SelfHostedRelay), "SelfHostedRelay");
  EXPECT_EQ(transport_path_kind_debug(TransportPathKind::DirectP2p), "DirectP2p");
}

}  // namespace
}  // namespace tavo::proto::cloud
