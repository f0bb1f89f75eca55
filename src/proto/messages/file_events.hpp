#pragma once
// Events that carry the host's files: a directory listing, one path's metadata, and the
// start and chunks of a download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/records/entries.hpp"

namespace tavo::proto::messages::evt {

struct FilesList {
  static constexpr std::string_view event = "files_list";
  static constexpr std::string_view variant_name = "FilesList";
  std::string target_id;
  std::string current_path;
  std::optional<std::string> parent_path;  // none at the top of the host's file scope
  std::vector<records::RemoteFileEntry> entries;
  friend bool operator==(const FilesList&, const FilesList&) = default;
};

struct DownloadReady {
  static constexpr std::string_view event = "download_ready";
  static constexpr std::string_view variant_name = "DownloadReady";
  std::string transfer_id;
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::string sha256;
  friend bool operator==(const DownloadReady&, const DownloadReady&) = default;
};

struct DownloadChunk {
  static constexpr std::string_view event = "download_chunk";
  static constexpr std::string_view variant_name = "DownloadChunk";
  std::string transfer_id;
  std::uint64_t offset = 0;
  bool eof = false;
  std::string data_base64;
  friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
};

struct FileStat {
  static constexpr std::string_view event = "file_stat";
  static constexpr std::string_view variant_name = "FileStat";
  std::string target_id;
  bool exists = false;
  std::optional<records::RemoteFileEntry> entry;  // present exactly when `exists`
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

}  // namespace tavo::proto::messages::evt

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::evt::FilesList> = FieldTable{
    required("target_id", &proto::messages::evt::FilesList::target_id),
    required("current_path", &proto::messages::evt::FilesList::current_path),
    optional("parent_path", &proto::messages::evt::FilesList::parent_path),
    required("entries", &proto::messages::evt::FilesList::entries),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::DownloadReady> = FieldTable{
    required("transfer_id", &proto::messages::evt::DownloadReady::transfer_id),
    required("file_name", &proto::messages::evt::DownloadReady::file_name),
    required("total_bytes", &proto::messages::evt::DownloadReady::total_bytes),
    required("sha256", &proto::messages::evt::DownloadReady::sha256),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::DownloadChunk> = FieldTable{
    required("transfer_id", &proto::messages::evt::DownloadChunk::transfer_id),
    required("offset", &proto::messages::evt::DownloadChunk::offset),
    required("eof", &proto::messages::evt::DownloadChunk::eof),
    required("data_base64", &proto::messages::evt::DownloadChunk::data_base64),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::FileStat> = FieldTable{
    required("target_id", &proto::messages::evt::FileStat::target_id),
    required("exists", &proto::messages::evt::FileStat::exists),
    optional("entry", &proto::messages::evt::FileStat::entry),
};

}  // namespace tavo::json
