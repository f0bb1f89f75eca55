#pragma once
// The page's self-hosted relay list and private-cloud commands, and which cloud base URL is
// in force for account traffic and for update queries.
//
// Relays are added only with an access key and, unless they run on this device, over TLS
// ("wss://"); the page sees them without their keys. The relay list is edited as a whole
// file (load, change, save) under one process-wide lock, so two edits never lose each
// other's entries; a list that exists but cannot be read is never overwritten.

#include <span>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "app/state/account_store.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// What the page shows of the private cloud.
struct PrivateCloudStatusView {
  bool enabled = false;  // a configuration exists
  std::string ws_url;    // its URL, or empty
  bool has_key = false;  // it has a non-blank access key
  std::string peer_code;
  std::string device_id;

  friend bool operator==(const PrivateCloudStatusView&, const PrivateCloudStatusView&) = default;
};

/// The stored account's "cloud_url" when it is not blank (untrimmed), else the built-in
/// (configured official API) base URL.
std::string active_cloud_base_url(const AccountStore& account);
/// The active base URL when it is one of the official ones (compared trimmed, without
/// trailing "/", ASCII lower-cased), else the built-in one: update queries never go to
/// another cloud.
std::string official_update_cloud_base_url(const AccountStore& account);
/// Signed out, with at least one self-hosted relay configured.
bool is_pure_self_hosted_or_community_mode(const AccountStore& account, const std::filesystem::path& data_dir);
/// The private cloud as the page sees it (the copy in memory wins over the file).
PrivateCloudStatusView current_private_cloud_status(const AccountStore& account, std::string_view device_id);

/// list_self_hosted_relays is the dispatcher's own; these are add_self_hosted_relay,
/// remove_self_hosted_relay, get_private_cloud_config and clear_private_cloud_config.
std::span<const SyncBodyEntry> self_hosted_sync_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::PrivateCloudStatusView> = FieldTable{
    required("enabled", &app::commands::PrivateCloudStatusView::enabled),
    required("ws_url", &app::commands::PrivateCloudStatusView::ws_url),
    required("has_key", &app::commands::PrivateCloudStatusView::has_key),
    required("peer_code", &app::commands::PrivateCloudStatusView::peer_code),
    required("device_id", &app::commands::PrivateCloudStatusView::device_id),
};
template <>
inline constexpr std::string_view record_name<app::commands::PrivateCloudStatusView> = "PrivateCloudStatusView";

}  // namespace tavo::json
