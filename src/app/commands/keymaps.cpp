#include "app/commands/keymaps.hpp"

#include "app/commands/answers.hpp"

namespace tavo::app::commands {
namespace {

CommandResult list_builtin_keymap_presets(const CommandCall&) {
  return record_list_value(builtin_keymap_summaries(core::builtin_profile_catalogue(), kKeymapCountingPackage));
}

CommandResult get_builtin_keymap_profile(const CommandCall& call) {
  auto profile = core::builtin_profile(call.args.text(0), call.args.text(1));
  if (!profile) return fail(profile.error().text());
  return record_value(*profile);
}

constexpr SyncBodyEntry kKeymapBodies[] = {
    {"list_builtin_keymap_presets", &list_builtin_keymap_presets},
    {"get_builtin_keymap_profile", &get_builtin_keymap_profile},
};

}  // namespace

std::vector<BuiltinKeymapSummary> builtin_keymap_summaries(std::span<const core::BuiltinProfileInfo> catalogue,
                                                           std::string_view package_name) {
  std::vector<BuiltinKeymapSummary> out;
  out.reserve(catalogue.size());
  for (const auto& preset : catalogue) {
    const auto profile = core::builtin_profile(preset.id, package_name);
    out.push_back({preset.id, preset.title, profile ? profile->bindings.size() : 0});
  }
  return out;
}

std::span<const SyncBodyEntry> keymap_bodies() { return kKeymapBodies; }

}  // namespace tavo::app::commands
