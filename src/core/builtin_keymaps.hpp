#pragma once
// The five built-in key maps for common game genres: a catalogue entry and a fixed table
// of bindings each, bound to a package to become a KeymapProfile.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/keymap.hpp"

namespace tavo::core {

struct BuiltinProfileInfo {
  std::string id;
  std::string title;
  std::string description;
  friend bool operator==(const BuiltinProfileInfo&, const BuiltinProfileInfo&) = default;
};

/// The catalogue, in order: open_world, moba, fps, card, idle.
std::span<const BuiltinProfileInfo> builtin_profile_catalogue();

/// The entry whose id is `id` exactly, or nothing.
std::optional<BuiltinProfileInfo> builtin_profile_info(std::string_view id);

/// The preset `id` bound to the sanitised `package_name`, validated. InvalidConfig errors:
/// an unknown id (the message lists the known ones) or a package name that does not sanitise.
CoreResult<KeymapProfile> builtin_profile(std::string_view id, std::string_view package_name);

/// builtin_profile, then saved into the store.
CoreResult<AppliedProfile> apply_builtin_profile(const std::filesystem::path& store, std::string_view id,
                                                 std::string_view package_name);

/// Every preset bound to its default package, in catalogue order.
std::vector<KeymapProfile> builtin_presets();

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::BuiltinProfileInfo> = FieldTable{
    required("id", &core::BuiltinProfileInfo::id),
    required("title", &core::BuiltinProfileInfo::title),
    required("description", &core::BuiltinProfileInfo::description),
};
template <>
inline constexpr std::string_view record_name<core::BuiltinProfileInfo> = "BuiltinProfileInfo";
TAVO_DECLARE_RECORD_READER(core::BuiltinProfileInfo);

}  // namespace tavo::json
