#pragma once
// Requests 14 to 26: the host's files, chunked downloads, blackout, clipboard, a still
// thumbnail, the UI tree and the quality of the live stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "proto/messages/request_policy.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::messages::req {

struct ListFiles {
  static constexpr std::string_view method = "list_files";
  static constexpr std::string_view variant_name = "ListFiles";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::files, .scope = RequestScope::file_transfer, .gate = kFileReadGate};
  std::string target_id;
  std::optional<std::string> path;
  bool mcp_origin = false;
  friend bool operator==(const ListFiles&, const ListFiles&) = default;
};

struct CreateDir {
  static constexpr std::string_view method = "create_dir";
  static constexpr std::string_view variant_name = "CreateDir";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::files, .scope = RequestScope::file_transfer, .gate = kFileWriteGate};
  std::string target_id;
  std::string path;
  bool mcp_origin = false;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
};

struct DeleteFile {
  static constexpr std::string_view method = "delete_file";
  static constexpr std::string_view variant_name = "DeleteFile";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::files, .scope = RequestScope::file_transfer, .gate = kFileWriteGate};
  std::string target_id;
  std::string path;
  bool mcp_origin = false;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};

struct StatFile {
  static constexpr std::string_view method = "stat_file";
  static constexpr std::string_view variant_name = "StatFile";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::files, .scope = RequestScope::file_transfer, .gate = kFileReadGate};
  std::string target_id;
  std::string path;
  bool mcp_origin = false;
  friend bool operator==(const StatFile&, const StatFile&) = default;
};

struct DownloadFileInit {
  static constexpr std::string_view method = "download_file_init";
  static constexpr std::string_view variant_name = "DownloadFileInit";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::files, .scope = RequestScope::file_transfer, .gate = kFileReadGate};
  std::string transfer_id;
  std::string target_id;
  std::string remote_path;
  bool mcp_origin = false;
  friend bool operator==(const DownloadFileInit&, const DownloadFileInit&) = default;
};

struct DownloadFileChunk {
  static constexpr std::string_view method = "download_file_chunk";
  static constexpr std::string_view variant_name = "DownloadFileChunk";
  static constexpr RequestPolicy policy{.family = RequestFamily::files, .scope = RequestScope::file_transfer};
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const DownloadFileChunk&, const DownloadFileChunk&) = default;
};

struct DownloadFileClose {
  static constexpr std::string_view method = "download_file_close";
  static constexpr std::string_view variant_name = "DownloadFileClose";
  static constexpr RequestPolicy policy{.family = RequestFamily::files, .scope = RequestScope::file_transfer};
  std::string transfer_id;
  friend bool operator==(const DownloadFileClose&, const DownloadFileClose&) = default;
};

struct SetBlackoutKeepAwake {
  static constexpr std::string_view method = "set_blackout_keep_awake";
  static constexpr std::string_view variant_name = "SetBlackoutKeepAwake";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  bool enabled = false;
  friend bool operator==(const SetBlackoutKeepAwake&, const SetBlackoutKeepAwake&) = default;
};

struct GetClipboard {
  static constexpr std::string_view method = "get_clipboard";
  static constexpr std::string_view variant_name = "GetClipboard";
  // An agent reads the clipboard only where it may capture the screen: passwords are copied there.
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control,
                                        .gate = {.right = AgentRight::screen_capture}};
  std::string target_id;
  bool mcp_origin = false;
  friend bool operator==(const GetClipboard&, const GetClipboard&) = default;
};

struct SetClipboard {
  static constexpr std::string_view method = "set_clipboard";
  static constexpr std::string_view variant_name = "SetClipboard";
  static constexpr RequestPolicy policy{
      .scope = RequestScope::desktop_control, .gate = {.right = AgentRight::gui_input}};
  std::string target_id;
  std::string text;
  bool mcp_origin = false;
  friend bool operator==(const SetClipboard&, const SetClipboard&) = default;
};

struct CaptureThumbnail {
  static constexpr std::string_view method = "capture_thumbnail";
  static constexpr std::string_view variant_name = "CaptureThumbnail";
  static constexpr RequestPolicy policy{
      .scope = RequestScope::desktop_view, .gate = {.right = AgentRight::screen_capture}};
  std::string target_id;
  std::uint32_t max_width = 0;
  std::optional<records::CropRect> crop;
  bool mcp_origin = false;
  friend bool operator==(const CaptureThumbnail&, const CaptureThumbnail&) = default;
};

struct InspectUiTree {
  static constexpr std::string_view method = "inspect_ui_tree";
  static constexpr std::string_view variant_name = "InspectUiTree";
  static constexpr RequestPolicy policy{
      .scope = RequestScope::desktop_view, .gate = {.right = AgentRight::screen_capture}};
  std::string target_id;
  std::uint8_t max_depth = 0;
  std::uint16_t max_nodes = 0;
  bool clickable_only = false;
  bool mcp_origin = false;
  friend bool operator==(const InspectUiTree&, const InspectUiTree&) = default;
};

struct SetStreamQuality {
  static constexpr std::string_view method = "set_stream_quality";
  static constexpr std::string_view variant_name = "SetStreamQuality";
  static constexpr RequestPolicy policy{};
  std::string target_id;
  records::StreamQualityPreset preset{};
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_height_px;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<bool> dynamic_fps;
  friend bool operator==(const SetStreamQuality&, const SetStreamQuality&) = default;
};

}  // namespace tavo::proto::messages::req

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::req::ListFiles> = FieldTable{
    required("target_id", &proto::messages::req::ListFiles::target_id),
    optional("path", &proto::messages::req::ListFiles::path).written_as_null_when_absent(),
    defaulted("mcp_origin", &proto::messages::req::ListFiles::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CreateDir> = FieldTable{
    required("target_id", &proto::messages::req::CreateDir::target_id),
    required("path", &proto::messages::req::CreateDir::path),
    defaulted("mcp_origin", &proto::messages::req::CreateDir::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::DeleteFile> = FieldTable{
    required("target_id", &proto::messages::req::DeleteFile::target_id),
    required("path", &proto::messages::req::DeleteFile::path),
    defaulted("mcp_origin", &proto::messages::req::DeleteFile::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::StatFile> = FieldTable{
    required("target_id", &proto::messages::req::StatFile::target_id),
    required("path", &proto::messages::req::StatFile::path),
    defaulted("mcp_origin", &proto::messages::req::StatFile::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::DownloadFileInit> = FieldTable{
    required("transfer_id", &proto::messages::req::DownloadFileInit::transfer_id),
    required("target_id", &proto::messages::req::DownloadFileInit::target_id),
    required("remote_path", &proto::messages::req::DownloadFileInit::remote_path),
    defaulted("mcp_origin", &proto::messages::req::DownloadFileInit::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::DownloadFileChunk> = FieldTable{
    required("transfer_id", &proto::messages::req::DownloadFileChunk::transfer_id),
    required("offset", &proto::messages::req::DownloadFileChunk::offset),
    required("length", &proto::messages::req::DownloadFileChunk::length),
};

template <>
inline constexpr auto record_fields<proto::messages::req::DownloadFileClose> = FieldTable{
    required("transfer_id", &proto::messages::req::DownloadFileClose::transfer_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetBlackoutKeepAwake> = FieldTable{
    required("target_id", &proto::messages::req::SetBlackoutKeepAwake::target_id),
    required("enabled", &proto::messages::req::SetBlackoutKeepAwake::enabled),
};

template <>
inline constexpr auto record_fields<proto::messages::req::GetClipboard> = FieldTable{
    required("target_id", &proto::messages::req::GetClipboard::target_id),
    defaulted("mcp_origin", &proto::messages::req::GetClipboard::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetClipboard> = FieldTable{
    required("target_id", &proto::messages::req::SetClipboard::target_id),
    required("text", &proto::messages::req::SetClipboard::text),
    defaulted("mcp_origin", &proto::messages::req::SetClipboard::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CaptureThumbnail> = FieldTable{
    required("target_id", &proto::messages::req::CaptureThumbnail::target_id),
    defaulted("max_width", &proto::messages::req::CaptureThumbnail::max_width, std::uint32_t{0}),
    optional("crop", &proto::messages::req::CaptureThumbnail::crop),
    defaulted("mcp_origin", &proto::messages::req::CaptureThumbnail::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::InspectUiTree> = FieldTable{
    required("target_id", &proto::messages::req::InspectUiTree::target_id),
    defaulted("max_depth", &proto::messages::req::InspectUiTree::max_depth, std::uint8_t{0}),
    defaulted("max_nodes", &proto::messages::req::InspectUiTree::max_nodes, std::uint16_t{0}),
    defaulted("clickable_only", &proto::messages::req::InspectUiTree::clickable_only, false),
    defaulted("mcp_origin", &proto::messages::req::InspectUiTree::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SetStreamQuality> = FieldTable{
    required("target_id", &proto::messages::req::SetStreamQuality::target_id),
    required("preset", &proto::messages::req::SetStreamQuality::preset),
    optional("max_fps", &proto::messages::req::SetStreamQuality::max_fps).written_as_null_when_absent(),
    optional("max_height_px", &proto::messages::req::SetStreamQuality::max_height_px)
        .written_as_null_when_absent(),
    optional("bitrate_kbps", &proto::messages::req::SetStreamQuality::bitrate_kbps)
        .written_as_null_when_absent(),
    optional("dynamic_fps", &proto::messages::req::SetStreamQuality::dynamic_fps),
};

}  // namespace tavo::json
