#pragma once
// The application's release as the cloud publishes it, and the result of an update check
// as the page receives it. The release reply's keys are in lower camel case, unlike the
// snake-case keys of the other cloud records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"
#include "proto/cloud/feedback_records.hpp"

namespace tavo::proto::cloud {

/// One further download address of a release.
struct MirrorDto {
  std::string url;
  bool primary = false;

  friend bool operator==(const MirrorDto&, const MirrorDto&) = default;
};

/// The newest published full release of a product on a platform (read only).
struct LatestDto {
  std::string version;
  std::string published_at;
  std::string file_name;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::uint64_t> file_size_mb;  // used when the byte count is absent
  std::string sha256;
  std::optional<std::string> download_url;
  std::vector<MirrorDto> mirrors;

  friend bool operator==(const LatestDto&, const LatestDto&) = default;
};

/// The result of an update check (written only). `active_ui_version` is written as null
/// when absent; `target_changelog` is left out when absent. This platform installs full
/// releases only, so the view carries no over-the-air artifact.
struct AppUpdateCheckView {
  std::string current_version;
  std::string latest_version;
  bool has_update = false;
  std::string product;
  std::string platform_slot;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  std::string download_url;
  std::string published_at;
  std::string update_mode = "none";  // "none" or "full_installer" here
  bool is_major_baseline_update = false;
  std::string native_version;
  std::optional<std::string> active_ui_version;
  std::string authority_pubkey_hex;
  std::optional<PublicChangelogEntry> target_changelog;

  friend bool operator==(const AppUpdateCheckView&, const AppUpdateCheckView&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::MirrorDto> = FieldTable{
    required("url", &proto::cloud::MirrorDto::url),
    defaulted("primary", &proto::cloud::MirrorDto::primary),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::MirrorDto> = "MirrorDto";
TAVO_DECLARE_RECORD_READER(proto::cloud::MirrorDto);

template <>
inline constexpr auto record_fields<proto::cloud::LatestDto> = FieldTable{
    required("version", &proto::cloud::LatestDto::version),
    defaulted("publishedAt", &proto::cloud::LatestDto::published_at),
    defaulted("fileName", &proto::cloud::LatestDto::file_name),
    optional("fileSizeBytes", &proto::cloud::LatestDto::file_size_bytes),
    optional("fileSizeMb", &proto::cloud::LatestDto::file_size_mb),
    defaulted("sha256", &proto::cloud::LatestDto::sha256),
    optional("downloadUrl", &proto::cloud::LatestDto::download_url),
    defaulted("mirrors", &proto::cloud::LatestDto::mirrors),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::LatestDto> = "LatestDto";
TAVO_DECLARE_RECORD_READER(proto::cloud::LatestDto);

template <>
inline constexpr auto record_fields<proto::cloud::AppUpdateCheckView> = FieldTable{
    required("current_version", &proto::cloud::AppUpdateCheckView::current_version),
    required("latest_version", &proto::cloud::AppUpdateCheckView::latest_version),
    required("has_update", &proto::cloud::AppUpdateCheckView::has_update),
    required("product", &proto::cloud::AppUpdateCheckView::product),
    required("platform_slot", &proto::cloud::AppUpdateCheckView::platform_slot),
    required("file_name", &proto::cloud::AppUpdateCheckView::file_name),
    required("file_size_bytes", &proto::cloud::AppUpdateCheckView::file_size_bytes),
    required("sha256", &proto::cloud::AppUpdateCheckView::sha256),
    required("download_url", &proto::cloud::AppUpdateCheckView::download_url),
    required("published_at", &proto::cloud::AppUpdateCheckView::published_at),
    required("update_mode", &proto::cloud::AppUpdateCheckView::update_mode),
    required("is_major_baseline_update", &proto::cloud::AppUpdateCheckView::is_major_baseline_update),
    required("native_version", &proto::cloud::AppUpdateCheckView::native_version),
    optional("active_ui_version", &proto::cloud::AppUpdateCheckView::active_ui_version).written_as_null_when_absent(),
    required("authority_pubkey_hex", &proto::cloud::AppUpdateCheckView::authority_pubkey_hex),
    optional("target_changelog", &proto::cloud::AppUpdateCheckView::target_changelog),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::AppUpdateCheckView> = "AppUpdateCheckView";

}  // namespace tavo::json
