#include "app/commands/bookmarks.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "app/commands/answers.hpp"
#include "app/state/bookmark_store.hpp"
#include "app/state/mcp_engine_slot.hpp"
#include "app/state/session_leases.hpp"
#include "base/utf8.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::app::commands {
namespace {

using remote::vault::SavedHostBookmark;

boost::json::value bookmark_list_value(const std::vector<SavedHostBookmark>& bookmarks) {
  std::vector<SavedBookmarkView> views;
  views.reserve(bookmarks.size());
  for (const auto& b : bookmarks) views.push_back(bookmark_view(b));
  return record_list_value(views);
}

// An argument trimmed, with a blank one counting as not given.
std::optional<std::string> trimmed_arg(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  const std::string_view t = trim_white_space(*given);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// What the controller trusted about the host: its pinned key, its lease and its agent
// binding. Each store is taken on its own, one after the other.
void forget_host_trust(const CallOwners& owners, std::string_view host_id) {
  owners.controller().pinned_hosts.remove(host_id);
  owners.session_leases().remove_authorized_session_lease(host_id);
  const auto engine = owners.mcp_engine().current();
  if (engine) engine->unmark_host_bound(host_id);
}

CommandResult list_saved_bookmarks(const CommandCall& call) {
  boost::json::value page;
  call.owners.bookmarks().read([&](const std::vector<SavedHostBookmark>& list) { page = bookmark_list_value(list); });
  return page;
}

CommandResult remove_saved_bookmark(const CommandCall& call) {
  const auto host_id = trimmed_arg(call.args.opt_text(0));
  const auto addr = trimmed_arg(call.args.opt_text(1));
  const auto matches = [&](const SavedHostBookmark& b) {
    return (host_id && b.host_id == *host_id) || (addr && b.addr == *addr);
  };
  TRY(const auto remaining, call.owners.bookmarks().remove_if(matches, [&](const SavedHostBookmark& b) {
    if (!trim_white_space(b.host_id).empty()) forget_host_trust(call.owners, b.host_id);
  }));
  // The host may have been trusted without ever being saved.
  if (host_id) forget_host_trust(call.owners, *host_id);
  return bookmark_list_value(remaining);
}

constexpr SyncBodyEntry kBookmarkBodies[] = {
    {"list_saved_bookmarks", &list_saved_bookmarks},
    {"remove_saved_bookmark", &remove_saved_bookmark},
};

}  // namespace

SavedBookmarkView bookmark_view(const SavedHostBookmark& bookmark) {
  return SavedBookmarkView{
      .host_id = bookmark.host_id,
      .host_name = bookmark.host_name,
      .addr = bookmark.addr,
      .has_pin = bookmark.security_pin && !trim_white_space(*bookmark.security_pin).empty(),
      .host_identity_pubkey_hex = bookmark.host_identity_pubkey_hex,
  };
}

std::span<const SyncBodyEntry> bookmark_bodies() { return kBookmarkBodies; }

}  // namespace tavo::app::commands
