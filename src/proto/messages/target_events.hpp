#pragma once
// Events about targets and what runs on them: the target list, apps and their launch,
// the upload steps, clipboard, thumbnails, UI trees, display modes and telemetry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/records/entries.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::messages::evt {

struct TargetsSnapshot {
  static constexpr std::string_view event = "targets_snapshot";
  static constexpr std::string_view variant_name = "TargetsSnapshot";
  std::vector<records::RemoteTargetSummary> targets;
  friend bool operator==(const TargetsSnapshot&, const TargetsSnapshot&) = default;
};

struct AppsList {
  static constexpr std::string_view event = "apps_list";
  static constexpr std::string_view variant_name = "AppsList";
  std::string target_id;
  std::vector<records::RemoteAppEntry> apps;
  friend bool operator==(const AppsList&, const AppsList&) = default;
};

struct AppLaunchProgress {
  static constexpr std::string_view event = "app_launch_progress";
  static constexpr std::string_view variant_name = "AppLaunchProgress";
  std::string target_id;
  std::string package_name;
  std::string stage;  // "booting_vm", "ready"
  std::uint8_t progress_pct = 0;
  friend bool operator==(const AppLaunchProgress&, const AppLaunchProgress&) = default;
};

struct UploadReady {
  static constexpr std::string_view event = "upload_ready";
  static constexpr std::string_view variant_name = "UploadReady";
  std::string upload_id;
  bool instant_dedup_hit = false;
  friend bool operator==(const UploadReady&, const UploadReady&) = default;
};

struct UploadAck {
  static constexpr std::string_view event = "upload_ack";
  static constexpr std::string_view variant_name = "UploadAck";
  std::string upload_id;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const UploadAck&, const UploadAck&) = default;
};

struct InstallStatus {
  static constexpr std::string_view event = "install_status";
  static constexpr std::string_view variant_name = "InstallStatus";
  std::string upload_id;
  std::string target_id;
  std::optional<std::string> package_name;
  std::string status;  // "succeeded", "failed"
  std::string detail;
  friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};

struct ClipboardData {
  static constexpr std::string_view event = "clipboard_data";
  static constexpr std::string_view variant_name = "ClipboardData";
  std::string target_id;
  std::string text;
  friend bool operator==(const ClipboardData&, const ClipboardData&) = default;
};

struct ThumbnailFrame {
  static constexpr std::string_view event = "thumbnail_frame";
  static constexpr std::string_view variant_name = "ThumbnailFrame";
  std::string target_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png_base64;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t frame_seq = 0;
  std::optional<std::uint64_t> dhash64;
  friend bool operator==(const ThumbnailFrame&, const ThumbnailFrame&) = default;
};

struct UiTreeSnapshot {
  static constexpr std::string_view event = "ui_tree_snapshot";
  static constexpr std::string_view variant_name = "UiTreeSnapshot";
  std::string target_id;
  std::string root_window;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::vector<records::UiNodeSummary> nodes;
  bool truncated = false;
  friend bool operator==(const UiTreeSnapshot&, const UiTreeSnapshot&) = default;
};

struct DisplayModes {
  static constexpr std::string_view event = "display_modes";
  static constexpr std::string_view variant_name = "DisplayModes";
  std::string target_id;
  records::PixelSize current{};
  records::PixelSize original{};
  std::vector<records::DisplayResolutionOption> modes;
  friend bool operator==(const DisplayModes&, const DisplayModes&) = default;
};

struct SystemTelemetry {
  static constexpr std::string_view event = "system_telemetry";
  static constexpr std::string_view variant_name = "SystemTelemetry";
  std::string target_id;
  records::RemoteSystemTelemetry telemetry;
  friend bool operator==(const SystemTelemetry&, const SystemTelemetry&) = default;
};

}  // namespace tavo::proto::messages::evt

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::evt::TargetsSnapshot> = FieldTable{
    required("targets", &proto::messages::evt::TargetsSnapshot::targets),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::AppsList> = FieldTable{
    required("target_id", &proto::messages::evt::AppsList::target_id),
    required("apps", &proto::messages::evt::AppsList::apps),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::AppLaunchProgress> = FieldTable{
    required("target_id", &proto::messages::evt::AppLaunchProgress::target_id),
    required("package_name", &proto::messages::evt::AppLaunchProgress::package_name),
    required("stage", &proto::messages::evt::AppLaunchProgress::stage),
    required("progress_pct", &proto::messages::evt::AppLaunchProgress::progress_pct),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::UploadReady> = FieldTable{
    required("upload_id", &proto::messages::evt::UploadReady::upload_id),
    required("instant_dedup_hit", &proto::messages::evt::UploadReady::instant_dedup_hit),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::UploadAck> = FieldTable{
    required("upload_id", &proto::messages::evt::UploadAck::upload_id),
    required("received_bytes", &proto::messages::evt::UploadAck::received_bytes),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::InstallStatus> = FieldTable{
    required("upload_id", &proto::messages::evt::InstallStatus::upload_id),
    required("target_id", &proto::messages::evt::InstallStatus::target_id),
    optional("package_name", &proto::messages::evt::InstallStatus::package_name)
        .written_as_null_when_absent(),
    required("status", &proto::messages::evt::InstallStatus::status),
    required("detail", &proto::messages::evt::InstallStatus::detail),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::ClipboardData> = FieldTable{
    required("target_id", &proto::messages::evt::ClipboardData::target_id),
    required("text", &proto::messages::evt::ClipboardData::text),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::ThumbnailFrame> = FieldTable{
    required("target_id", &proto::messages::evt::ThumbnailFrame::target_id),
    required("width", &proto::messages::evt::ThumbnailFrame::width),
    required("height", &proto::messages::evt::ThumbnailFrame::height),
    required("png_base64", &proto::messages::evt::ThumbnailFrame::png_base64),
    defaulted("source_width", &proto::messages::evt::ThumbnailFrame::source_width, std::uint32_t{0}),
    defaulted("source_height", &proto::messages::evt::ThumbnailFrame::source_height, std::uint32_t{0}),
    defaulted("frame_seq", &proto::messages::evt::ThumbnailFrame::frame_seq, std::uint32_t{0}),
    optional("dhash64", &proto::messages::evt::ThumbnailFrame::dhash64),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::UiTreeSnapshot> = FieldTable{
    required("target_id", &proto::messages::evt::UiTreeSnapshot::target_id),
    required("root_window", &proto::messages::evt::UiTreeSnapshot::root_window),
    required("monitor_width", &proto::messages::evt::UiTreeSnapshot::monitor_width),
    required("monitor_height", &proto::messages::evt::UiTreeSnapshot::monitor_height),
    required("nodes", &proto::messages::evt::UiTreeSnapshot::nodes),
    defaulted("truncated", &proto::messages::evt::UiTreeSnapshot::truncated, false),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::DisplayModes> = FieldTable{
    required("target_id", &proto::messages::evt::DisplayModes::target_id),
    required("current", &proto::messages::evt::DisplayModes::current),
    required("original", &proto::messages::evt::DisplayModes::original),
    required("modes", &proto::messages::evt::DisplayModes::modes),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::SystemTelemetry> = FieldTable{
    required("target_id", &proto::messages::evt::SystemTelemetry::target_id),
    required("telemetry", &proto::messages::evt::SystemTelemetry::telemetry),
};

}  // namespace tavo::json
