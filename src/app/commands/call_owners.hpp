#pragma once
// The owners of the application state that one call may use: those its table row names
// ("@bookmarks", "@clients", ...). The dispatcher fills them; a body reaches each through
// its accessor. Reaching an owner that the row does not name is a mistake in the body,
// not in the page's input: it stops the program at once, in every build, so that a row
// always says what its command touches.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_table.hpp"

namespace tavo::remote::frame_ws {
class FrameWsTicketStore;
}
namespace tavo::remote::cloud {
class PrivateNodePeerCache;
}
namespace tavo::remote::client {
struct ControllerContext;
}

namespace tavo::app {
class AccountStore;
class BookmarkStore;
class ClientsTable;
class LocalAgentHostBackend;
class McpEngineSlot;
class McpGatewaySwitch;
class NicHashCache;
class PendingHandOver;
class RemoteAppState;
class SelfHostedRelayList;
class SessionLeases;
class SilentUpgradeBackoff;
class AppSsoSlot;
class StandaloneWindows;
class UpdateCheckCache;
class WindowStreams;
}  // namespace tavo::app

namespace tavo::app::commands {

class CallOwners {
 public:
  CallOwners() = default;

  AccountStore& account() const;
  LocalAgentHostBackend& agent_host() const;
  /// The web sign-in in progress.
  AppSsoSlot& app_sso() const;
  BookmarkStore& bookmarks() const;
  ClientsTable& clients() const;
  /// What the controller side keeps between connects: pinned keys, tickets, PIN waits.
  remote::client::ControllerContext& controller() const;
  /// The state's data directory (fixed for the run).
  const std::filesystem::path& data_dir() const;
  /// This device's id (fixed for the run).
  const std::string& device_id() const;
  remote::frame_ws::FrameWsTicketStore& frame_ws_tickets() const;
  McpEngineSlot& mcp_engine() const;
  /// The loopback MCP gateway's port; 0 while none listens (release stores, acquire loads).
  std::atomic<std::uint16_t>& mcp_gateway_port() const;
  /// Whether the gateway hands requests to the engine.
  McpGatewaySwitch& mcp_gateway_switch() const;
  NicHashCache& nic_hash_cache() const;
  PendingHandOver& pending_hand_over() const;
  remote::cloud::PrivateNodePeerCache& private_node_peers() const;
  SelfHostedRelayList& self_hosted_relays() const;
  SessionLeases& session_leases() const;
  SilentUpgradeBackoff& silent_upgrade_backoff() const;
  StandaloneWindows& standalone_windows() const;
  UpdateCheckCache& update_check_cache() const;
  WindowStreams& window_streams() const;

  /// Whether the call's row names `owner` (an owner kind).
  bool names(ArgKind owner) const { return (named_ >> owner_index(owner)) & 1u; }

 private:
  friend class CommandDispatcher;

  /// The state behind `owner`; stops the program when the row does not name it.
  RemoteAppState& reach(ArgKind owner) const;

  std::string_view command_;
  // Keeps the owners alive for as long as the call runs; bodies never see it whole.
  std::shared_ptr<RemoteAppState> state_;
  std::uint32_t named_ = 0;
  static_assert(kOwnerCount <= 32);
};

}  // namespace tavo::app::commands
