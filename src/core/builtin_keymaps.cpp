#include "core/builtin_keymaps.hpp"

#include <fmt/format.h>

#include <array>

#include "json/read_error.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(core::BuiltinProfileInfo)
}  // namespace tavo::json

namespace tavo::core {
namespace {

constexpr std::string_view kKnownIds = "open_world, moba, fps, card, idle";

struct Preset {
  std::string_view id;
  std::string_view default_package;
  std::span<const KeyBindingEntry> bindings;
};

KeyBindingEntry bind(std::string_view trigger, InputDomainEvent action) {
  return {std::string(trigger), action};
}

// Slots run 0, 1, 2, ... in row order within each preset.
const std::array<KeyBindingEntry, 6>& open_world_bindings() {
  static const std::array<KeyBindingEntry, 6> rows = {
      bind("KeyW/KeyA/KeyS/KeyD", {Joystick{0, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f}}),
      bind("MouseMove", {CameraLook{1, 0.68f, 0.45f, 1.1f, 0.05f, 0.0f}}),
      bind("MouseLeft", {Tap{2, 0.88f, 0.78f, true}}),
      bind("KeyE", {Tap{3, 0.79f, 0.78f, true}}),
      bind("KeyQ", {Tap{4, 0.87f, 0.62f, true}}),
      bind("ShiftLeft", {Tap{5, 0.9f, 0.88f, true}}),
  };
  return rows;
}

const std::array<KeyBindingEntry, 4>& moba_bindings() {
  static const std::array<KeyBindingEntry, 4> rows = {
      bind("KeyW/KeyA/KeyS/KeyD", {Joystick{0, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f}}),
      bind("MouseRight", {CameraLook{1, 0.72f, 0.5f, 1.0f, 0.04f, 0.0f}}),
      bind("KeyQ/KeyW/KeyE/KeyR", {AimedSkill{2, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, true}}),
      bind("Space", {Tap{3, 0.88f, 0.86f, true}}),
  };
  return rows;
}

const std::array<KeyBindingEntry, 5>& fps_bindings() {
  static const std::array<KeyBindingEntry, 5> rows = {
      bind("KeyW/KeyA/KeyS/KeyD", {Joystick{0, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f}}),
      bind("MouseMove", {CameraLook{1, 0.7f, 0.45f, 1.2f, 0.05f, 0.0f}}),
      bind("MouseLeft", {RapidTap{2, 0.62f, 0.28f, 10}}),
      bind("ShiftLeft", {Swipe{3, 0.12f, 0.86f, 0.12f, 0.62f, 180}}),
      bind("KeyR", {Tap{4, 0.9f, 0.72f, true}}),
  };
  return rows;
}

const std::array<KeyBindingEntry, 4>& card_bindings() {
  static const std::array<KeyBindingEntry, 4> rows = {
      bind("KeyQ", {Tap{0, 0.8f, 0.84f, true}}),
      bind("KeyE", {Tap{1, 0.89f, 0.84f, true}}),
      bind("Space", {Tap{2, 0.86f, 0.65f, true}}),
      bind("KeyF", {Tap{3, 0.92f, 0.1f, true}}),
  };
  return rows;
}

const std::array<KeyBindingEntry, 3>& idle_bindings() {
  static const std::array<KeyBindingEntry, 3> rows = {
      bind("KeyF", {AutoClick{0, 0.5f, 0.62f, 1500}}),
      bind("KeyG", {RapidTap{1, 0.5f, 0.86f, 4}}),
      bind("KeyH", {Tap{2, 0.5f, 0.5f, true}}),
  };
  return rows;
}

const std::array<Preset, 5>& presets() {
  static const std::array<Preset, 5> table = {
      Preset{"open_world", "com.miHoYo.Yuanshen", open_world_bindings()},
      Preset{"moba", "com.tencent.tmgp.sgame", moba_bindings()},
      Preset{"fps", "com.tencent.tmgp.pubgmhd", fps_bindings()},
      Preset{"card", "com.miHoYo.hkrpg", card_bindings()},
      Preset{"idle", "com.tavovm.idle", idle_bindings()},
  };
  return table;
}

const Preset* preset_of(std::string_view id) {
  for (const Preset& p : presets()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

std::span<const BuiltinProfileInfo> builtin_profile_catalogue() {
  static const std::array<BuiltinProfileInfo, 5> catalogue = {
      BuiltinProfileInfo{"open_world", "Open World (Action RPG)",
                         "WASD left stick, mouse look, left-click basic attack, E skill, Q burst, Shift dash"},
      BuiltinProfileInfo{"moba", "MOBA (WASD + Abilities)",
                         "WASD left stick, right-click camera, Q/E/R aimed skills, Space basic attack"},
      BuiltinProfileInfo{"fps", "FPS (WASD + Shooter)",
                         "WASD left stick, mouse aim, left-click fire, Shift sprint, R reload"},
      BuiltinProfileInfo{"card", "Card / Turn-Based RPG", "Q skill, E basic attack, Space ultimate, F auto-battle"},
      BuiltinProfileInfo{"idle", "Idle / Loop Clicker",
                         "Single-point tap loop and rapid clicker for idle games and repeat dialogs"},
  };
  return catalogue;
}

std::optional<BuiltinProfileInfo> builtin_profile_info(std::string_view id) {
  for (const BuiltinProfileInfo& info : builtin_profile_catalogue()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

CoreResult<KeymapProfile> builtin_profile(std::string_view id, std::string_view package_name) {
  const auto info = builtin_profile_info(id);
  if (!info) {
    return fail(TavoError::invalid_config(
        fmt::format("unknown builtin profile {}; known ids: {}", tavo::json::quoted_debug(id), kKnownIds)));
  }
  TRY(std::string package, sanitize_package_name(package_name));
  const Preset* preset = preset_of(id);
  if (preset == nullptr) {
    return fail(TavoError::invalid_config(fmt::format("builtin profile {} is declared but has no binding table",
                                                      tavo::json::quoted_debug(id))));
  }
  KeymapProfile profile;
  profile.package_name = std::move(package);
  profile.display_name = info->title;
  profile.bindings.assign(preset->bindings.begin(), preset->bindings.end());
  TRY_VOID(validate(profile));
  return profile;
}

CoreResult<AppliedProfile> apply_builtin_profile(const std::filesystem::path& store, std::string_view id,
                                                 std::string_view package_name) {
  TRY(KeymapProfile profile, builtin_profile(id, package_name));
  TRY(const std::filesystem::path path, save_to_dir(profile, store));
  return AppliedProfile{std::move(profile), path.string()};
}

std::vector<KeymapProfile> builtin_presets() {
  std::vector<KeymapProfile> out;
  for (const Preset& preset : presets()) {
    if (auto profile = builtin_profile(preset.id, preset.default_package)) out.push_back(std::move(*profile));
  }
  return out;
}

}  // namespace tavo::core
