#pragma once
// Android packages of this device: a preview of a package file before it goes anywhere
// (what it is, its digest and its launcher icon), and its install on a target of a
// connected host, uploaded in hash-checked chunks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/async_body.hpp"
#include "apk/inspect.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// What the page shows of a package before it is installed.
struct LocalPackagePreview {
  std::string path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool is_split_bundle = false;
  std::uint64_t split_count = 0;
  std::string package_name;
  std::string app_label;
  std::string version_name;
  std::vector<std::string> native_abis;
  bool arm64_compatible = false;
  bool is_game = false;
  std::string recommended_orientation;
  std::optional<std::string> icon_data_url;  // "data:{mime};base64,{data}"
};

/// The preview of the inspected package at `path` (kept exactly as given); the icon
/// only when the inspection found both its bytes and its type.
LocalPackagePreview local_package_preview(std::string path, apk::InspectedPackage inspected);

/// inspect_local_package and install_local_package_to_remote.
std::span<const AsyncBodyEntry> package_async_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::LocalPackagePreview> = FieldTable{
    required("path", &app::commands::LocalPackagePreview::path),
    required("file_name", &app::commands::LocalPackagePreview::file_name),
    required("size_bytes", &app::commands::LocalPackagePreview::size_bytes),
    required("sha256", &app::commands::LocalPackagePreview::sha256),
    required("is_split_bundle", &app::commands::LocalPackagePreview::is_split_bundle),
    required("split_count", &app::commands::LocalPackagePreview::split_count),
    required("package_name", &app::commands::LocalPackagePreview::package_name),
    required("app_label", &app::commands::LocalPackagePreview::app_label),
    required("version_name", &app::commands::LocalPackagePreview::version_name),
    required("native_abis", &app::commands::LocalPackagePreview::native_abis),
    required("arm64_compatible", &app::commands::LocalPackagePreview::arm64_compatible),
    required("is_game", &app::commands::LocalPackagePreview::is_game),
    required("recommended_orientation", &app::commands::LocalPackagePreview::recommended_orientation),
    optional("icon_data_url", &app::commands::LocalPackagePreview::icon_data_url).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::commands::LocalPackagePreview> = "LocalPackagePreview";

}  // namespace tavo::json
