#pragma once
// The JSON field table of InspectedPackage, keyed by the record's member names, for
// programs that link the JSON engine (read_json / write_record_text). Only the field
// vocabulary is included here, a header without code: the package library itself does
// not link the engine.

#include <string_view>
#include <tuple>

#include "apk/inspect.hpp"
#include "json/fields.hpp"

namespace tavo::json {

template <>
inline constexpr auto record_fields<apk::InspectedPackage> = FieldTable{
    required("file_name", &apk::InspectedPackage::file_name),
    required("sha256", &apk::InspectedPackage::sha256),
    required("size_bytes", &apk::InspectedPackage::size_bytes),
    required("package_name", &apk::InspectedPackage::package_name),
    required("app_label", &apk::InspectedPackage::app_label),
    required("localized_labels", &apk::InspectedPackage::localized_labels),
    required("version_name", &apk::InspectedPackage::version_name),
    required("version_code", &apk::InspectedPackage::version_code),
    optional("min_sdk_version", &apk::InspectedPackage::min_sdk_version),
    optional("target_sdk_version", &apk::InspectedPackage::target_sdk_version),
    required("native_abis", &apk::InspectedPackage::native_abis),
    required("arm64_compatible", &apk::InspectedPackage::arm64_compatible),
    required("is_game", &apk::InspectedPackage::is_game),
    required("recommended_orientation", &apk::InspectedPackage::recommended_orientation),
    required("permissions", &apk::InspectedPackage::permissions),
    optional("icon_bytes", &apk::InspectedPackage::icon_bytes),
    optional("icon_mime", &apk::InspectedPackage::icon_mime),
    required("split_count", &apk::InspectedPackage::split_count),
    required("is_split_bundle", &apk::InspectedPackage::is_split_bundle),
    required("declares_accessibility_service",
             &apk::InspectedPackage::declares_accessibility_service),
    required("declares_media_projection_service",
             &apk::InspectedPackage::declares_media_projection_service),
};
template <>
inline constexpr std::string_view record_name<apk::InspectedPackage> = "InspectedPackage";

}  // namespace tavo::json
