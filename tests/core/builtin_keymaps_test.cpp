#include "core/builtin_keymaps.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

struct Golden {
  std::string_view id;
  std::string_view json;  // the preset bound to com.example.game, compact
};

// The binding tables, as the JSON the front-end receives.
constexpr Golden kGoldens[] = {
    {"open_world",
     R"j({"schema_version":1,"package_name":"com.example.game","display_name":"Open World (Action RPG)","bindings":[)j"
     R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
     R"j({"trigger":"MouseMove","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.68,"anchor_y_norm":0.45,"sensitivity":1.1,"delta_x_norm":0.05,"delta_y_norm":0.0}},)j"
     R"j({"trigger":"MouseLeft","action":{"kind":"tap","slot":2,"x_norm":0.88,"y_norm":0.78,"pressed":true}},)j"
     R"j({"trigger":"KeyE","action":{"kind":"tap","slot":3,"x_norm":0.79,"y_norm":0.78,"pressed":true}},)j"
     R"j({"trigger":"KeyQ","action":{"kind":"tap","slot":4,"x_norm":0.87,"y_norm":0.62,"pressed":true}},)j"
     R"j({"trigger":"ShiftLeft","action":{"kind":"tap","slot":5,"x_norm":0.9,"y_norm":0.88,"pressed":true}}]})j"},
    {"moba",
     R"j({"schema_version":1,"package_name":"com.example.game","display_name":"MOBA (WASD + Abilities)","bindings":[)j"
     R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
     R"j({"trigger":"MouseRight","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.72,"anchor_y_norm":0.5,"sensitivity":1.0,"delta_x_norm":0.04,"delta_y_norm":0.0}},)j"
     R"j({"trigger":"KeyQ/KeyW/KeyE/KeyR","action":{"kind":"aimed_skill","slot":2,"origin_x_norm":0.84,"origin_y_norm":0.78,"range_norm":0.1,"aim_dx":0.5,"aim_dy":-0.5,"active":true}},)j"
     R"j({"trigger":"Space","action":{"kind":"tap","slot":3,"x_norm":0.88,"y_norm":0.86,"pressed":true}}]})j"},
    {"fps",
     R"j({"schema_version":1,"package_name":"com.example.game","display_name":"FPS (WASD + Shooter)","bindings":[)j"
     R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
     R"j({"trigger":"MouseMove","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.7,"anchor_y_norm":0.45,"sensitivity":1.2,"delta_x_norm":0.05,"delta_y_norm":0.0}},)j"
     R"j({"trigger":"MouseLeft","action":{"kind":"rapid_tap","slot":2,"x_norm":0.62,"y_norm":0.28,"rate_hz":10}},)j"
     R"j({"trigger":"ShiftLeft","action":{"kind":"swipe","slot":3,"start_x_norm":0.12,"start_y_norm":0.86,"end_x_norm":0.12,"end_y_norm":0.62,"duration_ms":180}},)j"
     R"j({"trigger":"KeyR","action":{"kind":"tap","slot":4,"x_norm":0.9,"y_norm":0.72,"pressed":true}}]})j"},
    {"card",
     R"j({"schema_version":1,"package_name":"com.example.game","display_name":"Card / Turn-Based RPG","bindings":[)j"
     R"j({"trigger":"KeyQ","action":{"kind":"tap","slot":0,"x_norm":0.8,"y_norm":0.84,"pressed":true}},)j"
     R"j({"trigger":"KeyE","action":{"kind":"tap","slot":1,"x_norm":0.89,"y_norm":0.84,"pressed":true}},)j"
     R"j({"trigger":"Space","action":{"kind":"tap","slot":2,"x_norm":0.86,"y_norm":0.65,"pressed":true}},)j"
     R"j({"trigger":"KeyF","action":{"kind":"tap","slot":3,"x_norm":0.92,"y_norm":0.1,"pressed":true}}]})j"},
    {"idle",
     R"j({"schema_version":1,"package_name":"com.example.game","display_name":"Idle / Loop Clicker","bindings":[)j"
     R"j({"trigger":"KeyF","action":{"kind":"auto_click","slot":0,"x_norm":0.5,"y_norm":0.62,"interval_ms":1500}},)j"
     R"j({"trigger":"KeyG","action":{"kind":"rapid_tap","slot":1,"x_norm":0.5,"y_norm":0.86,"rate_hz":4}},)j"
     R"j({"trigger":"KeyH","action":{"kind":"tap","slot":2,"x_norm":0.5,"y_norm":0.5,"pressed":true}}]})j"},
};

TEST(BuiltinKeymaps, EachPresetIsItsTable) {
  ASSERT_EQ(builtin_profile_catalogue().size(), std::size(kGoldens));
  for (std::size_t i = 0; i < std::size(kGoldens); ++i) {
    const Golden& g = kGoldens[i];
    SCOPED_TRACE(g.id);
    EXPECT_EQ(builtin_profile_catalogue()[i].id, g.id);
    const auto profile = builtin_profile(g.id, "com.example.game");
    ASSERT_TRUE(profile) << profile.error().text();
    std::string json;
    tavo::json::write_record_text(json, *profile);
    EXPECT_EQ(json, g.json);
    // The table reads back to the same profile.
    EXPECT_EQ(tavo::json::read_json<KeymapProfile>(g.json).value(), *profile);
  }
}

TEST(BuiltinKeymaps, RefusesUnknownIdsAndBadPackages) {
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"FPS", "com.x"},
       "Invalid VM configuration: unknown builtin profile \"FPS\"; known ids: open_world, moba, fps, card, idle"},
      {{"", "com.x"},
       "Invalid VM configuration: unknown builtin profile \"\"; known ids: open_world, moba, fps, card, idle"},
      {{"moba", ""}, "Invalid VM configuration: package name must not be empty"},
      {{"moba", "com x"},
       "Invalid VM configuration: package name \"com x\" may only contain ASCII letters, digits, '.', '_' and '-'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    const auto r = builtin_profile(args.first, args.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_FALSE(builtin_profile_info("Moba"));
  EXPECT_EQ(builtin_profile_info("card")->title, "Card / Turn-Based RPG");
}

TEST(BuiltinKeymaps, BindsTheBarePackageOfAnActivityName) {
  const auto profile = builtin_profile("moba", "  com.example.game/.MainActivity ");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->package_name, "com.example.game");
  EXPECT_EQ(profile->display_name, "MOBA (WASD + Abilities)");
  EXPECT_EQ(profile->bindings.size(), 4u);
}

TEST(BuiltinKeymaps, PresetsComeWithTheirDefaultPackagesInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& p : builtin_presets()) seen.emplace_back(p.display_name, p.package_name);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"Open World (Action RPG)", "com.miHoYo.Yuanshen"},
                      {"MOBA (WASD + Abilities)", "com.tencent.tmgp.sgame"},
                      {"FPS (WASD + Shooter)", "com.tencent.tmgp.pubgmhd"},
                      {"Card / Turn-Based RPG", "com.miHoYo.hkrpg"},
                      {"Idle / Loop Clicker", "com.tavovm.idle"}}));
}

TEST(BuiltinKeymaps, ApplyingAPresetSavesItIntoTheStore) {
  test::TempDir dir;
  const auto applied = apply_builtin_profile(dir.path(), "card", " com.example.cards ");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->path, (dir.path() / "profiles" / "com.example.cards.json").string());
  EXPECT_EQ(load_from_dir(dir.path(), "com.example.cards").value(), applied->profile);
  std::string json;
  tavo::json::write_record_text(json, builtin_profile_catalogue()[0]);
  EXPECT_EQ(tavo::json::read_json<BuiltinProfileInfo>(json).value(), builtin_profile_catalogue()[0]);
}

}  // namespace
}  // namespace tavo::core
