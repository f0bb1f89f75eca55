#pragma once
// The saved-host bookmark commands: listing the bookmarks and removing them, which also
// forgets what the controller trusted about the removed hosts. The page never receives a
// saved PIN: it learns only whether one is saved, and the PIN stays on the native side.

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "json/fields.hpp"
#include "remote/vault/bookmarks.hpp"

namespace tavo::app::commands {

/// A bookmark as the page receives it.
struct SavedBookmarkView {
  std::string host_id;
  std::string host_name;
  std::string addr;
  bool has_pin = false;  // a non-blank PIN is saved
  std::optional<std::string> host_identity_pubkey_hex;
};

SavedBookmarkView bookmark_view(const remote::vault::SavedHostBookmark& bookmark);

std::span<const SyncBodyEntry> bookmark_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::SavedBookmarkView> = FieldTable{
    required("host_id", &app::commands::SavedBookmarkView::host_id),
    required("host_name", &app::commands::SavedBookmarkView::host_name),
    required("addr", &app::commands::SavedBookmarkView::addr),
    required("has_pin", &app::commands::SavedBookmarkView::has_pin),
    optional("host_identity_pubkey_hex", &app::commands::SavedBookmarkView::host_identity_pubkey_hex),
};
template <>
inline constexpr std::string_view record_name<app::commands::SavedBookmarkView> = "SavedBookmarkView";

}  // namespace tavo::json
