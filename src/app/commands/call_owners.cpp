#include "app/commands/call_owners.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/state/remote_app_state.hpp"

namespace tavo::app::commands {

RemoteAppState& CallOwners::reach(ArgKind owner) const {
  if (!names(owner) || !state_) {
    const std::string command(command_.empty() ? std::string_view("<no command>") : command_);
    const std::string word(arg_kind_word(owner));
    std::fprintf(stderr, "command %s reached the owner %s that its row does not name\n", command.c_str(),
                 word.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return *state_;
}

AccountStore& CallOwners::account() const { return reach(ArgKind::account).account; }
LocalAgentHostBackend& CallOwners::agent_host() const { return *reach(ArgKind::agent_host).agent_host; }
AppSsoSlot& CallOwners::app_sso() const { return reach(ArgKind::app_sso).app_sso; }
BookmarkStore& CallOwners::bookmarks() const { return reach(ArgKind::bookmarks).bookmarks; }
ClientsTable& CallOwners::clients() const { return *reach(ArgKind::clients).clients; }
remote::client::ControllerContext& CallOwners::controller() const { return *reach(ArgKind::controller).controller; }
const std::filesystem::path& CallOwners::data_dir() const { return reach(ArgKind::data_dir).data_dir; }
const std::string& CallOwners::device_id() const { return reach(ArgKind::device_id).device_id; }
remote::frame_ws::FrameWsTicketStore& CallOwners::frame_ws_tickets() const {
  return *reach(ArgKind::frame_ws_tickets).frame_ws_tickets;
}
McpEngineSlot& CallOwners::mcp_engine() const { return reach(ArgKind::mcp_engine).mcp_engine; }
std::atomic<std::uint16_t>& CallOwners::mcp_gateway_port() const {
  return reach(ArgKind::mcp_gateway_port).mcp_gateway_port;
}
McpGatewaySwitch& CallOwners::mcp_gateway_switch() const {
  return *reach(ArgKind::mcp_gateway_switch).mcp_gateway_switch;
}
NicHashCache& CallOwners::nic_hash_cache() const { return reach(ArgKind::nic_hash_cache).nic_hash_cache; }
PendingHandOver& CallOwners::pending_hand_over() const { return reach(ArgKind::pending_hand_over).pending_hand_over; }
remote::cloud::PrivateNodePeerCache& CallOwners::private_node_peers() const {
  return reach(ArgKind::private_node_peers).private_node_peers;
}
SelfHostedRelayList& CallOwners::self_hosted_relays() const {
  return reach(ArgKind::self_hosted_relays).self_hosted_relays;
}
SessionLeases& CallOwners::session_leases() const { return reach(ArgKind::session_leases).session_leases; }
SilentUpgradeBackoff& CallOwners::silent_upgrade_backoff() const {
  return reach(ArgKind::silent_upgrade_backoff).silent_upgrade_backoff;
}
StandaloneWindows& CallOwners::standalone_windows() const {
  return reach(ArgKind::standalone_windows).standalone_windows;
}
UpdateCheckCache& CallOwners::update_check_cache() const {
  return reach(ArgKind::update_check_cache).update_check_cache;
}
WindowStreams& CallOwners::window_streams() const { return reach(ArgKind::window_streams).window_streams; }

}  // namespace tavo::app::commands
