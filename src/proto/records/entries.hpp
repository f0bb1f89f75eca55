#pragma once
// Small records a host lists: the user's well-known folders, installed apps, file
// entries and directory listings, and nodes of a UI tree.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"

namespace tavo::proto::records {

/// The well-known folders of the host's user, in the host's own path notation.
struct KnownUserPaths {
  std::string home;
  std::string desktop;
  std::string downloads;
  std::optional<std::string> documents;
  std::string temp;

  friend bool operator==(const KnownUserPaths&, const KnownUserPaths&) = default;
};

/// One installed app of a target.
struct RemoteAppEntry {
  std::string package_name;
  std::string label;
  std::string version_name;
  bool is_game = false;
  std::string recommended_orientation;
  std::optional<std::string> icon_data_url;

  friend bool operator==(const RemoteAppEntry&, const RemoteAppEntry&) = default;
};

/// One file or directory of a host.
struct RemoteFileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_ms = 0;

  friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

/// One directory listing; only ever written (front-end answers, automation results).
struct RemoteFilesListing {
  std::string target_id;  // "local" for the controller's own files
  std::string current_path;
  std::optional<std::string> parent_path;  // none at the top of the host's file scope
  std::vector<RemoteFileEntry> entries;

  friend bool operator==(const RemoteFilesListing&, const RemoteFilesListing&) = default;
};

/// One node of a target's accessibility tree; `bounds` is x, y, width, height.
struct UiNodeSummary {
  std::string id;
  std::string role;
  std::string title;
  std::string value;
  std::array<std::int32_t, 4> bounds{};
  bool enabled = false;
  bool focused = false;
  bool clickable = false;
  std::uint8_t depth = 0;

  friend bool operator==(const UiNodeSummary&, const UiNodeSummary&) = default;
};

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::KnownUserPaths> = FieldTable{
    required("home", &proto::records::KnownUserPaths::home),
    required("desktop", &proto::records::KnownUserPaths::desktop),
    required("downloads", &proto::records::KnownUserPaths::downloads),
    defaulted("documents", &proto::records::KnownUserPaths::documents),
    required("temp", &proto::records::KnownUserPaths::temp),
};
template <>
inline constexpr std::string_view record_name<proto::records::KnownUserPaths> = "KnownUserPaths";

template <>
inline constexpr auto record_fields<proto::records::RemoteAppEntry> = FieldTable{
    required("package_name", &proto::records::RemoteAppEntry::package_name),
    required("label", &proto::records::RemoteAppEntry::label),
    required("version_name", &proto::records::RemoteAppEntry::version_name),
    required("is_game", &proto::records::RemoteAppEntry::is_game),
    required("recommended_orientation", &proto::records::RemoteAppEntry::recommended_orientation),
    defaulted("icon_data_url", &proto::records::RemoteAppEntry::icon_data_url),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteAppEntry> = "RemoteAppEntry";

template <>
inline constexpr auto record_fields<proto::records::RemoteFileEntry> = FieldTable{
    required("name", &proto::records::RemoteFileEntry::name),
    required("path", &proto::records::RemoteFileEntry::path),
    required("is_dir", &proto::records::RemoteFileEntry::is_dir),
    required("size_bytes", &proto::records::RemoteFileEntry::size_bytes),
    required("modified_ms", &proto::records::RemoteFileEntry::modified_ms),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteFileEntry> = "RemoteFileEntry";

template <>
inline constexpr auto record_fields<proto::records::RemoteFilesListing> = FieldTable{
    required("target_id", &proto::records::RemoteFilesListing::target_id),
    required("current_path", &proto::records::RemoteFilesListing::current_path),
    optional("parent_path", &proto::records::RemoteFilesListing::parent_path),
    required("entries", &proto::records::RemoteFilesListing::entries),
};
template <>
inline constexpr std::string_view record_name<proto::records::RemoteFilesListing> = "RemoteFilesListing";

template <>
inline constexpr auto record_fields<proto::records::UiNodeSummary> = FieldTable{
    required("id", &proto::records::UiNodeSummary::id),
    required("role", &proto::records::UiNodeSummary::role),
    defaulted("title", &proto::records::UiNodeSummary::title).omitted_when_empty(),
    defaulted("value", &proto::records::UiNodeSummary::value).omitted_when_empty(),
    required("bounds", &proto::records::UiNodeSummary::bounds),
    defaulted("enabled", &proto::records::UiNodeSummary::enabled, false),
    defaulted("focused", &proto::records::UiNodeSummary::focused, false),
    defaulted("clickable", &proto::records::UiNodeSummary::clickable, false),
    defaulted("depth", &proto::records::UiNodeSummary::depth, std::uint8_t{0}),
};
template <>
inline constexpr std::string_view record_name<proto::records::UiNodeSummary> = "UiNodeSummary";

TAVO_DECLARE_RECORD_READER(proto::records::KnownUserPaths);
TAVO_DECLARE_RECORD_READER(proto::records::RemoteAppEntry);
TAVO_DECLARE_RECORD_READER(proto::records::RemoteFileEntry);
TAVO_DECLARE_RECORD_READER(proto::records::UiNodeSummary);

}  // namespace tavo::json
