// Device profiles (IMEI generator checked by an independent Python Luhn test, the Android id
// and MAC normalisers, the JSON defaults) and the groups' member queries and JSON forms.

#include <gtest/gtest.h>

#include "core_test_support.hpp"

#include "core/storage_groups.hpp"
#include "core/storage_profile.hpp"
#include "json/read_record.hpp"
#include "support/python_vectors.hpp"

namespace tavo::core {
namespace {

using core_test::error_text;

TEST(LuhnImei, PinnedSeedAndAThousandSeedsPassAnIndependentLuhnTest) {
  EXPECT_EQ(generate_luhn_imei(20261123), "867139663822763");
  EXPECT_EQ(VmDeviceProfile{}.imei, generate_luhn_imei(20261123));
  std::vector<std::string> imeis;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    imeis.push_back(generate_luhn_imei(seed * 0x9E3779B97F4A7C15ULL));
    EXPECT_EQ(imeis.back().size(), 15u);
    EXPECT_TRUE(imeis.back().starts_with("867139")) << imeis.back();
  }
  TAVO_PYTHON_VECTORS(peer, "tests/core/luhn_peer.py", imeis);
  for (const auto& imei : imeis) {
    const auto it = peer.values.find(imei);
    ASSERT_NE(it, peer.values.end()) << imei;
    EXPECT_EQ(it->second, "ok") << imei;
  }
}

TEST(Normalisers, AndroidIdAndMacAddress) {
  const std::string id_error_tail = ": expected 16 hexadecimal characters (e.g. `9774d56d682e549c`)";
  const std::string mac_format_tail = ": expected 6 hex octets `XX:XX:XX:XX:XX:XX` (e.g. `02:00:00:00:00:01`)";
  const std::string multicast_tail = ": multicast MAC addresses (odd first octet) cannot be assigned to a NIC";
  const struct {
    bool mac;
    std::string in, out, error;
  } cases[] = {
      {false, " 9774D56D682E549C ", "9774d56d682e549c", ""},
      {false, "", "", ""},
      {false, " \t", "", ""},
      {false, "9774d56d682e549", "", "Invalid VM configuration: Invalid `android_id` \"9774d56d682e549\"" + id_error_tail},
      {false, " 9774d56d682e549cc", "", "Invalid VM configuration: Invalid `android_id` \" 9774d56d682e549cc\"" + id_error_tail},
      {false, "9774d56d682e549g", "", "Invalid VM configuration: Invalid `android_id` \"9774d56d682e549g\"" + id_error_tail},
      {true, "02-00-00-00-00-01", "02:00:00:00:00:01", ""},
      {true, "AA:bb-CC:dd-EE:ff", "aa:bb:cc:dd:ee:ff", ""},
      {true, "", "", ""},
      {true, "02:00:00:00:00", "", "Invalid VM configuration: Invalid `mac_address` \"02:00:00:00:00\"" + mac_format_tail},
      {true, "2:0:0:0:0:1", "", "Invalid VM configuration: Invalid `mac_address` \"2:0:0:0:0:1\"" + mac_format_tail},
      {true, "02:00:00:00:00:01:", "", "Invalid VM configuration: Invalid `mac_address` \"02:00:00:00:00:01:\"" + mac_format_tail},
      {true, "0200.0000.0001", "", "Invalid VM configuration: Invalid `mac_address` \"0200.0000.0001\"" + mac_format_tail},
      {true, "02:00:00:00:00:0g", "", "Invalid VM configuration: Invalid `mac_address` \"02:00:00:00:00:0g\"" + mac_format_tail},
      {true, "01:00:5e:00:00:01", "", "Invalid VM configuration: Invalid `mac_address` \"01:00:5e:00:00:01\"" + multicast_tail},
      {true, "AB:00:00:00:00:01", "", "Invalid VM configuration: Invalid `mac_address` \"AB:00:00:00:00:01\"" + multicast_tail},
      {true, "00-00-00-00-00-00", "",
       "Invalid VM configuration: Invalid `mac_address`: all-zero MAC `00:00:00:00:00:00` is reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = c.mac ? normalize_mac_address(c.in) : normalize_android_id(c.in);
    EXPECT_EQ(error_text(r), c.error);
    if (r) EXPECT_EQ(*r, c.out);
  }
}

TEST(DeviceProfileJson, MissingKeysTakeTheDefaults) {
  EXPECT_EQ(VmDeviceProfile{}, VmDeviceProfile{});
  EXPECT_EQ(json::read_json<VmDeviceProfile>("{}"), VmDeviceProfile{});
  VmDeviceProfile dpi;
  dpi.dpi = 320;
  EXPECT_EQ(json::read_json<VmDeviceProfile>(R"({"dpi":320,"other":[1]})"), dpi);
  EXPECT_EQ(json::read_json<VmDeviceProfile>(R"({"dpi":null})"), VmDeviceProfile{});
  EXPECT_EQ(json::read_json<VmDeviceProfile>(R"({"brand":null})").error(),
            "invalid type: null, expected a string at line 1 column 13");
  EXPECT_EQ(json::read_json<VmDeviceProfile>(R"(["Xiaomi"])").error(),
            "invalid type: string \"Xiaomi\", expected a boolean at line 1 column 9");
  EXPECT_EQ(json::read_json<VmDeviceProfile>(R"([false])")->use_preset_model, false);
  EXPECT_EQ(json::read_json<VmDeviceProfile>("\"x\"").error(),
            "invalid type: string \"x\", expected struct VmDeviceProfile at line 1 column 3");
  const std::string pretty = to_pretty_json(VmDeviceProfile{});
  EXPECT_NE(pretty.find("\"dpi\": null"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"guest_locale\": null"), std::string::npos) << pretty;
  EXPECT_EQ(json::read_json<VmDeviceProfile>(pretty), VmDeviceProfile{});
}

TEST(Groups, MemberQueries) {
  const auto id = [](const char* s) { return VmId::from(s); };
  SyncGroup g{"s", "S", false, id("a"), {id("b"), id("a"), id("c"), id("b")}};
  EXPECT_EQ(g.all_member_ids(), (std::vector<VmId>{id("a"), id("b"), id("c")}));
  for (const char* m : {"a", "b", "c"}) EXPECT_TRUE(g.contains_member(id(m))) << m;
  EXPECT_FALSE(g.contains_member(id("d")));
  EXPECT_EQ((SyncGroup{"t", "T", true, std::nullopt, {id("x"), id("x")}}.all_member_ids()), (std::vector<VmId>{id("x")}));

  VmGroup v{"g", "G", "#fff", true, {id("vm-1")}};
  EXPECT_TRUE(v.contains(id("vm-1")));
  EXPECT_FALSE(v.contains(id("VM-1")));
  const VmGroup emptied = VmGroup(v).with_members({});
  EXPECT_EQ(emptied.id, "g");
  EXPECT_EQ(emptied.name, "G");
  EXPECT_EQ(emptied.color, "#fff");
  EXPECT_TRUE(emptied.collapsed);
  EXPECT_TRUE(emptied.member_ids.empty());

  EXPECT_EQ(json::read_json<VmGroup>(R"(["g","G",null,false,["a"]])"),
            (VmGroup{"g", "G", std::nullopt, false, {id("a")}}));
  EXPECT_FALSE(json::read_json<VmGroup>(R"(["g","G",null,false])"));
  EXPECT_FALSE(json::read_json<VmGroup>(R"(["g","G",null,false,[],1])"));
  EXPECT_FALSE(json::read_json<VmGroup>(R"({"id":"g","name":1,"collapsed":false,"member_ids":[]})"));
  EXPECT_FALSE(json::read_json<SyncGroup>(R"({"id":"g","name":"n","enabled":"yes","member_ids":[]})"));
  EXPECT_EQ(json::read_json<SyncGroup>(R"({"id":"g","name":"n","enabled":true,"member_ids":[],"x":1})"),
            (SyncGroup{"g", "n", true, std::nullopt, {}}));
}

}  // namespace
}  // namespace tavo::core
