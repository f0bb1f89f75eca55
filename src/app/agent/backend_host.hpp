#pragma once
// The application as the MCP engine sees it: its data directory, the devices it knows,
// its live controller sessions, and agent connects that never ask the human for anything.
//
// Two bindings: app-bound reaches the running program's state on every call (held weakly:
// the state holds the engine that holds this host), state-bound holds a state of its own
// (a standard-input bridge's, which has no window to raise panels in).
//
// An agent reaches only hosts the human already reached: a live session, a bookmark or a
// lease, or an entry of the account's or the private node's directory; a literal address
// only when the user's own launcher handed a one-time PIN for it. Credentials that exist
// are used as they are (a lease's PIN only for the key it was recorded with) and never come
// from the agent; a host that wants a PIN fails the attempt at once instead of prompting,
// and one whose human is asked to approve it answers the agent at once while the human
// decides (authorized_connect.hpp). Every operation may run on any task, also at the same
// time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/known_devices.hpp"
#include "remote/mcp_core/backend_host.hpp"

namespace tavo::remote::mcp_core {
class McpAdapterEngine;
}

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::agent {

/// A host is connected under at most this many live sessions at once.
inline constexpr std::size_t kMaxAgentSessions = 8;
inline constexpr std::string_view kSessionLimitText = "SESSION_LIMIT: maximum 8 concurrent remote host sessions reached";
/// The attempt ids of agent connects: this prefix and 32 lower-case hex digits. A host
/// that asks such an attempt for a PIN or approval sees it cancelled (run_events.hpp).
inline constexpr std::string_view kAgentAttemptPrefix = "mcp-nowait-";
/// How an agent connect calls itself to the host: the device name and this suffix.
inline constexpr std::string_view kAgentControllerSuffix = " (MCP)";
inline constexpr std::string_view kPanelNeedsGuiText =
    "TaVo Remote GUI is not currently open; please launch TaVo Remote to complete interactive pairing";

struct AppMcpHostOptions {
  KnownDeviceLimits known_devices;
  /// An agent connect waits this long for another connect of the same host to finish
  /// (which may wait for that host's human to approve it).
  std::chrono::milliseconds connect_lock_wait{std::chrono::minutes(5)};
};

class AppMcpBackendHost final : public remote::mcp_core::McpBackendHost {
 public:
  using McpClient = remote::mcp_core::McpClient;

  /// Over the running program's state; every call finds it anew and, once it is gone,
  /// works as on an empty state (no data directory, no devices, connects refused).
  static std::shared_ptr<AppMcpBackendHost> app_bound(std::weak_ptr<RemoteAppState> state,
                                                      AppMcpHostOptions options = {});
  /// Over a state of its own, without a window.
  static std::shared_ptr<AppMcpBackendHost> state_bound(std::shared_ptr<RemoteAppState> state,
                                                        AppMcpHostOptions options = {});

  std::filesystem::path data_dir() override;
  boost::asio::awaitable<void> refresh_known_devices() override;
  std::vector<boost::json::object> list_known_devices() override;
  /// The client stored under exactly `host_id` while it is connected; a disconnected one
  /// stays stored (the housekeeping reports it).
  McpClient get_connected_client(std::string_view host_id) override;
  std::vector<McpClient> list_connected_clients() override;
  /// Always fails: no panel can be raised for the agent on this platform.
  Result<std::string> open_trusted_ui_panel(std::string_view panel, std::optional<std::string_view> host_id) override;
  /// The host's live session, else a connect along the paths of authorized_connect.hpp.
  boost::asio::awaitable<remote::mcp_core::McpResult<McpClient>> connect_authorized_device(
      std::string host_id) override;
  /// Takes the session stored under exactly `host_id` out and ends it (its lease stays)
  /// when an agent connect of this host opened it; any other session, the human's own,
  /// stays. Succeeds also when there is none.
  Result<void> disconnect_device(std::string_view host_id) override;
  /// "MCP" in the browse folder of HOME (transfer_folder.hpp).
  Result<remote::mcp_core::McpTransferFolder> transfer_folder() override;

 private:
  AppMcpBackendHost(std::weak_ptr<RemoteAppState> weak, std::shared_ptr<RemoteAppState> held,
                    AppMcpHostOptions options);
  std::shared_ptr<RemoteAppState> state() const;

  bool opened_here(const McpClient& client);

  const std::weak_ptr<RemoteAppState> weak_;
  const std::shared_ptr<RemoteAppState> held_;  // state-bound only
  const AppMcpHostOptions options_;
  // The sessions agent connects opened, pruned as they end (at most the session limit live).
  std::mutex opened_lock_;
  std::vector<std::weak_ptr<remote::client::TrpRemoteClient>> opened_;
};

/// The engine of the running program over `host`, for the state's engine slot.
std::shared_ptr<remote::mcp_core::McpAdapterEngine> create_gui_mcp_engine(std::shared_ptr<AppMcpBackendHost> host);

}  // namespace tavo::app::agent
