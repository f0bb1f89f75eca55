// A VM's configuration: the identifier check and the rules in their order, the patch,
// the status texts, and the JSON forms (defaults, strict widths, tagged image, arrays).

#include <gtest/gtest.h>

#include "core/integration_runtime.hpp"
#include "core/vm_config.hpp"
#include "core_test_support.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::core {
namespace {

using core_test::error_of;

VmConfig valid_config() {
  VmConfig c;
  c.id = VmId::from("vm-1");
  c.name = "Phone";
  c.cores = 4;
  c.memory_mb = 4096;
  c.resolution = {1080, 1920};
  c.refresh_rate = 60;
  c.image = {ImageSelection::Strategy::pure_aosp, 34};
  return c;
}

TEST(VmId, GeneratedIdsAreLowerCaseVersionFourUuids) {
  const VmId a = VmId::generate();
  const VmId b = VmId::generate();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.text.size(), 36u);
  for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.text[k], '-') << a.text;
  EXPECT_EQ(a.text[14], '4') << a.text;
  for (char c : a.text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a.text;
  EXPECT_LT(VmId::from("B"), VmId::from("a"));  // byte order
}

TEST(SafeIdentifier, TrimsThenChecksLengthInBytesAndUnsafeCharacters) {
  std::string han43;
  for (int i = 0; i < 43; ++i) han43 += "\xe5\xad\x97";  // 129 bytes, 43 characters
  const struct {
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {" vm1 ", ""},
      {std::string(128, 'a'), ""},
      {"a.b", ""},
      {std::string(129, 'a'), "Invalid VM configuration: vm_id must be 1..=128 characters"},
      {han43, "Invalid VM configuration: vm_id must be 1..=128 characters"},
      {"   ", "Invalid VM configuration: vm_id must be 1..=128 characters"},
      {".vm", R"(Invalid VM configuration: vm_id contains unsafe path characters: ".vm")"},
      {"a..b", R"(Invalid VM configuration: vm_id contains unsafe path characters: "a..b")"},
      {"a/b", R"(Invalid VM configuration: vm_id contains unsafe path characters: "a/b")"},
      {"a\\b", R"(Invalid VM configuration: vm_id contains unsafe path characters: "a\\b")"},
      {"a\tb", R"(Invalid VM configuration: vm_id contains unsafe path characters: "a\tb")"},
      {"a\x7f", R"(Invalid VM configuration: vm_id contains unsafe path characters: "a\u{7f}")"},
      {"../x", R"(Invalid VM configuration: vm_id contains unsafe path characters: "../x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = validate_safe_identifier(c.value, "vm_id");
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
}

TEST(VmConfigValidate, ReportsTheFirstFailingRuleInOrder) {
  using S = ImageSelection::Strategy;
  const struct {
    const char* what;
    std::function<void(VmConfig&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](VmConfig&) {}, ""},
      {"spaces in id", [](VmConfig& c) { c.id = VmId::from(" vm1 "); }, ""},
      {"blank name", [](VmConfig& c) { c.name = "  "; }, "Invalid VM configuration: VM name must not be empty"},
      {"cores 4", [](VmConfig& c) { c.cores = 4; }, ""},
      {"cores 8", [](VmConfig& c) { c.cores = 8; }, ""},
      {"cores 3", [](VmConfig& c) { c.cores = 3; }, "Invalid VM configuration: cores must be between 4 and 8, got 3"},
      {"cores 9", [](VmConfig& c) { c.cores = 9; }, "Invalid VM configuration: cores must be between 4 and 8, got 9"},
      {"memory 2048", [](VmConfig& c) { c.memory_mb = 2048; }, ""},
      {"memory 8192", [](VmConfig& c) { c.memory_mb = 8192; }, ""},
      {"memory 2047", [](VmConfig& c) { c.memory_mb = 2047; },
       "Invalid VM configuration: memory_mb must be between 2048 and 8192, got 2047"},
      {"memory 8193", [](VmConfig& c) { c.memory_mb = 8193; },
       "Invalid VM configuration: memory_mb must be between 2048 and 8192, got 8193"},
      {"zero width", [](VmConfig& c) { c.resolution = {0, 1920}; },
       "Invalid VM configuration: resolution dimensions must be non-zero, got (0, 1920)"},
      {"refresh 1", [](VmConfig& c) { c.refresh_rate = 1; }, ""},
      {"refresh 144", [](VmConfig& c) { c.refresh_rate = 144; }, ""},
      {"refresh 0", [](VmConfig& c) { c.refresh_rate = 0; },
       "Invalid VM configuration: refresh_rate must be between 1 and 144 Hz, got 0"},
      {"refresh 145", [](VmConfig& c) { c.refresh_rate = 145; },
       "Invalid VM configuration: refresh_rate must be between 1 and 144 Hz, got 145"},
      {"aosp 28 without root", [](VmConfig& c) { c.image = {S::pure_aosp, 28}; }, ""},
      {"aosp 28 with root", [](VmConfig& c) { c.image = {S::pure_aosp, 28}, c.root_enabled = true; },
       "Root compatibility check failed: Android API 28 is not supported by rootAVD ramdisk patching (minimum "
       "supported is API 29)"},
      {"play 28", [](VmConfig& c) { c.image = {S::play_root, 28}; },
       "Root compatibility check failed: Android API 28 is not supported by rootAVD ramdisk patching (minimum "
       "supported is API 29)"},
      {"aosp 29 with root", [](VmConfig& c) { c.image = {S::pure_aosp, 29}, c.root_enabled = true; }, ""},
      {"play 29 with root", [](VmConfig& c) { c.image = {S::play_root, 29}, c.root_enabled = true; }, ""},
      {"port 5554", [](VmConfig& c) { c.stable_serial = 5554; }, ""},
      {"port 5682", [](VmConfig& c) { c.stable_serial = 5682; }, ""},
      {"port 5555", [](VmConfig& c) { c.stable_serial = 5555; },
       "Invalid VM configuration: stable_serial must be an even console port in 5554..=5682, got 5555"},
      {"port 5552", [](VmConfig& c) { c.stable_serial = 5552; },
       "Invalid VM configuration: stable_serial must be an even console port in 5554..=5682, got 5552"},
      {"port 5684", [](VmConfig& c) { c.stable_serial = 5684; },
       "Invalid VM configuration: stable_serial must be an even console port in 5554..=5682, got 5684"},
      {"play adbd root without root", [](VmConfig& c) { c.image = {S::play_root, 34}, c.root_mode = RootMode::adbd_root; },
       "Root compatibility check failed: PlayRoot images require root_enabled=true when root_mode is adbd_root"},
      {"play su_only without root", [](VmConfig& c) { c.image = {S::play_root, 34}, c.root_mode = RootMode::su_only; }, ""},
      {"play auto without root", [](VmConfig& c) { c.image = {S::play_root, 34}, c.root_mode = RootMode::automatic; }, ""},
      {"several failures", [](VmConfig& c) { c.cores = 2, c.memory_mb = 1; },
       "Invalid VM configuration: cores must be between 4 and 8, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VmConfig config = valid_config();
    c.change(config);
    const VmConfig before = config;
    const auto r = config.validate();
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    EXPECT_EQ(config, before);
  }
}

TEST(VmConfigPatch, ReplacesWhatItSetsAndClearsThePort) {
  VmConfig base = valid_config();
  base.stable_serial = 5560;
  const struct {
    const char* what;
    VmConfigPatch patch;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"empty keeps", {}, 5560},
      {"zero clears", {.stable_serial = 0}, std::nullopt},
      {"clear wins", {.stable_serial = 5570, .clear_stable_serial = true}, std::nullopt},
      {"new port", {.stable_serial = 5570}, 5570},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.patch.apply_to(base).stable_serial, c.port);
  }
  VmConfigPatch all{.name = "Other", .cores = 6, .memory_mb = 6144, .resolution = Resolution{720, 1280},
                    .refresh_rate = 30, .root_enabled = true, .window_mode = WindowMode::hidden,
                    .push_dex_readonly = false, .root_mode = RootMode::automatic};
  const VmConfig patched = all.apply_to(base);
  EXPECT_EQ(patched.id, base.id);
  EXPECT_EQ(patched.image, base.image);
  EXPECT_EQ(patched.name, "Other");
  EXPECT_EQ(patched.cores, 6);
  EXPECT_EQ(patched.memory_mb, 6144u);
  EXPECT_EQ(patched.resolution, Resolution(720, 1280));
  EXPECT_EQ(patched.refresh_rate, 30u);
  EXPECT_TRUE(patched.root_enabled);
  EXPECT_EQ(patched.window_mode, WindowMode::hidden);
  EXPECT_FALSE(patched.push_dex_readonly);
  EXPECT_EQ(patched.root_mode, RootMode::automatic);
  EXPECT_EQ(patched.stable_serial, 5560);
  EXPECT_EQ(base.name, "Phone");  // the given one is not changed
  EXPECT_TRUE(VmConfigPatch{}.is_empty());
  EXPECT_FALSE(VmConfigPatch{.clear_stable_serial = true}.is_empty());
}

TEST(VmStatus, TextsAndJsonForms) {
  const struct {
    VmStatus status;
    std::string text, json;
  } cases[] = {
      {{VmStatus::Kind::stopped, {}}, "stopped", R"("stopped")"},
      {{VmStatus::Kind::starting, {}}, "starting", R"("starting")"},
      {{VmStatus::Kind::running, {}}, "running", R"("running")"},
      {{VmStatus::Kind::stopping, {}}, "stopping", R"("stopping")"},
      {VmStatus::failed("boom"), "failed (boom)", R"({"failed":{"message":"boom"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.text(), c.text);
    std::string written;
    json::write_value_text(written, c.status);
    EXPECT_EQ(written, c.json);
    EXPECT_EQ(json::read_json<VmStatus>(written), c.status);
  }
  EXPECT_EQ(json::read_json<VmStatus>(R"("failed")").error(),
            "invalid type: unit variant, expected struct variant VmStatus::Failed at line 1 column 8");
  EXPECT_EQ(json::read_json<VmStatus>(R"({"failed":{}})").error(), "missing field `message` at line 1 column 13");
}

TEST(VmConfigJson, WritesEveryKeyInOrderAndReadsTheDefaultsBack) {
  VmConfig c = valid_config();
  c.image = {ImageSelection::Strategy::play_root, 34};
  c.root_enabled = true;
  const std::string pretty = to_pretty_json(c);
  EXPECT_EQ(pretty, R"({
  "id": "vm-1",
  "name": "Phone",
  "cores": 4,
  "memory_mb": 4096,
  "resolution": [
    1080,
    1920
  ],
  "refresh_rate": 60,
  "image": {
    "strategy": "play_root",
    "android_api": 34
  },
  "graphics": "kosmic_krisp",
  "root_enabled": true,
  "stable_serial": null,
  "window_mode": "auto",
  "push_dex_readonly": true,
  "root_mode": "su_only"
})");
  EXPECT_EQ(json::read_json<VmConfig>(pretty), c);

  const auto without_defaults = json::read_json<VmConfig>(
      R"({"name":"P","id":"x","cores":5,"memory_mb":2048,"resolution":[1,2],"refresh_rate":9,)"
      R"("image":{"android_api":30,"strategy":"pure_aosp","extra":1},"graphics":"kosmic_krisp","root_enabled":false,"more":[]})");
  ASSERT_TRUE(without_defaults) << without_defaults.error();
  EXPECT_EQ(without_defaults->window_mode, WindowMode::automatic);
  EXPECT_TRUE(without_defaults->push_dex_readonly);
  EXPECT_EQ(without_defaults->root_mode, RootMode::su_only);
  EXPECT_FALSE(without_defaults->stable_serial);
  EXPECT_EQ(without_defaults->image, (ImageSelection{ImageSelection::Strategy::pure_aosp, 30}));

  const auto short_array = json::read_json<VmConfig>(
      R"(["x","P",4,2048,[1,2],60,["play_root",30],"kosmic_krisp",true])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->image, (ImageSelection{ImageSelection::Strategy::play_root, 30}));
}

TEST(VmConfigJson, RefusesWrongShapesWithTheReadersTexts) {
  const std::string head = R"({"id":"x","name":"P","memory_mb":2048,"resolution":[1,2],"refresh_rate":9,)"
                           R"("graphics":"kosmic_krisp","root_enabled":false,)";
  const struct {
    std::string text, error;
  } cases[] = {
      {"3", "invalid type: integer `3`, expected struct VmConfig at line 1 column 1"},
      {head + R"("cores":300,"image":{"strategy":"pure_aosp","android_api":1}})",
       "invalid value: integer `300`, expected u8 at line 1 column 132"},
      {head + R"("cores":4,"image":{"strategy":"pure_aosp","android_api":1},"stable_serial":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 201"},
      {head + R"("cores":4,"image":{"strategy":"other","android_api":1}})",
       "unknown variant `other`, expected `pure_aosp` or `play_root` at line 1 column 175"},
      {head + R"("cores":4,"image":{"android_api":1}})",
       "missing field `strategy` at line 1 column 156"},
      {head + R"("cores":4,"image":{"strategy":"play_root"}})",
       "missing field `android_api` at line 1 column 163"},
      {head + R"("cores":4,"image":{"strategy":"pure_aosp","android_api":1},"window_mode":"big"})",
       "unknown variant `big`, expected one of `auto`, `visible`, `hidden` at line 1 column 199"},
      {head + R"("cores":4,"image":{"strategy":"pure_aosp","android_api":1},"cores":4})",
       "duplicate field `cores` at line 1 column 187"},
      {R"(["x","P",4,2048,[1,2],60,["play_root",30],"kosmic_krisp"])",
       "invalid length 8, expected struct VmConfig with 13 elements at line 1 column 57"},
      {head + R"("image":{"strategy":"pure_aosp","android_api":1}})", "missing field `cores` at line 1 column 170"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_json<VmConfig>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(json::read_json<GraphicsMode>(R"("vulkan")").error(),
            "unknown variant `vulkan`, expected `kosmic_krisp` at line 1 column 8");
}

TEST(VmSummary, CopiesTheConfigurationWithoutManagerState) {
  VmConfig c = valid_config();
  c.stable_serial = 5556;
  const VmSummary s = VmSummary::from_config_and_status(c, VmStatus::failed("x"), true);
  EXPECT_EQ(s.id, c.id);
  EXPECT_EQ(s.name, c.name);
  EXPECT_EQ(s.status, VmStatus::failed("x"));
  EXPECT_EQ(s.stable_serial, 5556);
  EXPECT_EQ(s.resolution, c.resolution);
  EXPECT_EQ(s.cores, c.cores);
  EXPECT_TRUE(s.primary);
  EXPECT_FALSE(s.started_at_ms);
  EXPECT_FALSE(s.frame_cap);
  EXPECT_FALSE(s.adopted);
  std::string text;
  json::write_value_text(text, s);
  EXPECT_EQ(json::read_json<VmSummary>(text), s);
}

TEST(ProvisioningRecords, ReadBackWhatIsWritten) {
  const RuntimePaths paths{"/vms/a", "/vms/a/disk.img", "/run/a.sock", std::nullopt, "/vms/a/console.log"};
  const ProvisionedImage image{{ImageSelection::Strategy::play_root, 34}, "/img/system.img", std::nullopt, "ab", 42};
  const ProvisionProgress progress{"download", 10, 100, std::nullopt};
  auto round = [](const auto& v) {
    std::string text;
    json::write_value_text(text, v);
    return json::read_json<std::remove_cvref_t<decltype(v)>>(text);
  };
  EXPECT_EQ(round(paths), paths);
  EXPECT_EQ(round(image), image);
  EXPECT_EQ(round(progress), progress);
  EXPECT_EQ(json::read_json<RuntimePaths>("1").error(),
            "invalid type: integer `1`, expected struct RuntimePaths at line 1 column 1");
}

}  // namespace
}  // namespace tavo::core
