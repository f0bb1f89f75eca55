#pragma once
// The built-in key maps the page offers for controlling a game on a remote phone with
// keyboard and mouse: the list of presets, and one preset bound to an app's package.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "core/builtin_keymaps.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// The package the presets are bound to when only their bindings are counted: the
/// application's own identifier, which always sanitises.
inline constexpr std::string_view kKeymapCountingPackage = "com.tavovm.remote";

/// A preset as the page lists it.
struct BuiltinKeymapSummary {
  std::string id;
  std::string name;
  std::uint64_t binding_count = 0;  // 0 when the preset cannot be built
};

/// One summary per entry of `catalogue`, in its order, each preset bound to `package_name`
/// to count its bindings.
std::vector<BuiltinKeymapSummary> builtin_keymap_summaries(std::span<const core::BuiltinProfileInfo> catalogue,
                                                           std::string_view package_name);

std::span<const SyncBodyEntry> keymap_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::BuiltinKeymapSummary> = FieldTable{
    required("id", &app::commands::BuiltinKeymapSummary::id),
    required("name", &app::commands::BuiltinKeymapSummary::name),
    required("binding_count", &app::commands::BuiltinKeymapSummary::binding_count),
};
template <>
inline constexpr std::string_view record_name<app::commands::BuiltinKeymapSummary> = "BuiltinKeymapSummary";

}  // namespace tavo::json
