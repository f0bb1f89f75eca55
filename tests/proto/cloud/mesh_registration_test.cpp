#include "proto/cloud/mesh_registration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/cloud/cloud_cases.hpp"

namespace tavo::proto::cloud {
namespace {

MeshDeviceRegistration full() {
  MeshDeviceRegistration r;
  r.device_id = "dev-1";
  r.display_name = "Phone \"A\"";
  r.os_platform = std::string(kOwnOsPlatform);
  r.node_kind = kOwnNodeKind;
  r.apk_flavor = kOwnApkFlavor;
  r.public_key_hex = "";
  r.trp_port = 17582;
  r.lan_addrs = {"192.168.1.5:17582", "[fe80::1]:17582"};
  r.requires_pin = true;
  r.targets.resize(1);
  r.targets[0].id = "screen";
  return r;
}

TEST(MeshDeviceRegistration, WritesElevenKeysInOrderAndReadsBackOnBothEntryPoints) {
  const auto r = full();
  const std::string text = write_mesh_device_registration(r);
  EXPECT_TRUE(text.starts_with(
      R"({"device_id":"dev-1","display_name":"Phone \"A\"","os_platform":"ios","node_kind":"android_device","apk_flavor":"full","public_key_hex":"","trp_port":17582,"lan_addrs":["192.168.1.5:17582","[fe80::1]:17582"],"wan_addrs":[],"requires_pin":true,"targets":[{"id":"screen",)"))
      << text;
  EXPECT_EQ(read_mesh_device_registration_text(text).value(), r);
  EXPECT_EQ(cases::read_held<MeshDeviceRegistration>(text).value(), r);
  auto without = r;
  without.apk_flavor.reset();
  EXPECT_EQ(write_mesh_device_registration(without).find("apk_flavor"), std::string::npos);
  // A copy shares nothing with its source.
  auto copy = r;
  copy.lan_addrs[0] = "x";
  EXPECT_EQ(r.lan_addrs[0], "192.168.1.5:17582");
}

TEST(MeshDeviceRegistration, MinimalObjectTakesDefaultsAndWritesThemBack) {
  auto r = read_mesh_device_registration_text(
      R"({"requires_pin":false,"trp_port":0,"node_kind":"linux_server","os_platform":"linux","display_name":"d","device_id":"x","apk_flavor":null,"zz":{"a":[1,{}]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->apk_flavor);
  EXPECT_EQ(write_mesh_device_registration(*r),
            R"({"device_id":"x","display_name":"d","os_platform":"linux","node_kind":"linux_server","public_key_hex":"","trp_port":0,"lan_addrs":[],"wan_addrs":[],"requires_pin":false,"targets":[]})");
}

TEST(MeshDeviceRegistration, RefusesWhatTheRulesRefuse) {
  const std::string base =
      R"("device_id":"x","display_name":"d","os_platform":"linux","node_kind":"linux_server","trp_port":1,"requires_pin":false)";
  auto obj = [&](std::string extra) { return "{" + base + (extra.empty() ? "" : "," + extra) + "}"; };
  auto without = [&](std::string key) {
    std::string s = obj("");
    const auto at = s.find("\"" + key + "\"");
    const auto end = s.find_first_of(",}", s.find(':', at));
    return s.erase(at, end - at + (s[end] == ',' ? 1 : 0));
  };
  struct Refused {
    std::string text;
    std::string message;  // the text before the position
  };
  const std::string no_device = R"({"display_name":"d","os_platform":"linux","node_kind":"linux_server","trp_port":1})";
  const Refused cases[] = {
      {without("trp_port"), "missing field `trp_port`"},
      {no_device, "missing field `device_id`"},
      {obj(R"("trp_port":65536)"), "duplicate field `trp_port`"},
      {R"({"trp_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"trp_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"trp_port":4000.5})", "invalid type: floating point `4000.5`, expected u16"},
      {R"({"requires_pin":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"requires_pin":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"lan_addrs":null})", "invalid type: null, expected a sequence"},
      {R"({"targets":null})", "invalid type: null, expected a sequence"},
      {R"({"node_kind":"Linux_server"})", "unknown variant `Linux_server`, expected one of"},
      {R"({"apk_flavor":"lite"})", "unknown variant `lite`, expected one of `controller`, `agent`, `full`"},
      {R"({"apk_flavor":null,"apk_flavor":null})", "duplicate field `apk_flavor`"},
      {R"({"device_id":"a","device_id":"a"})", "duplicate field `device_id`"},
      {R"({"trp_port":"x"})", "invalid type: string \"x\", expected u16"},
      {"7", "invalid type: integer `7`, expected struct MeshDeviceRegistration"},
      // A bad value is reported before a missing key.
      {R"({"requires_pin":2})", "invalid type: integer `2`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_mesh_device_registration_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos);
    auto h = cases::read_held<MeshDeviceRegistration>(c.text);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().starts_with(c.message)) << h.error();
  }
  // Buffered: node kinds that are neither a string nor an object say so.
  EXPECT_EQ(cases::read_held<MeshDeviceRegistration>(R"({"node_kind":3})").error(),
            "invalid type: integer `3`, expected string or map");
}

TEST(MeshDeviceRegistration, ArrayFormNeedsTenValues) {
  const std::string ten = R"(["x","d","ios","android_device",null,"k",9,[],[],true)";
  auto r = read_mesh_device_registration_text(ten + "]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->targets.empty());
  EXPECT_TRUE(r->requires_pin);
  EXPECT_EQ(read_mesh_device_registration_text(R"(["x","d","ios","android_device",null,"k",9])").error(),
            "invalid length 9, expected struct MeshDeviceRegistration with 11 elements at line 1 column 43");
  EXPECT_EQ(cases::read_held<MeshDeviceRegistration>(R"(["x","d","ios","android_device",null,"k"])").error(),
            "invalid length 6, expected struct MeshDeviceRegistration with 11 elements");
  EXPECT_TRUE(read_mesh_device_registration_text(ten + ",[],1]").error().starts_with("trailing characters"));
  EXPECT_EQ(cases::read_held<MeshDeviceRegistration>(ten + ",[],1]").error(),
            "invalid length 12, expected 11 elements in sequence");
}

}  // namespace
}  // namespace tavo::proto::cloud
