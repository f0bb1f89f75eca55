#pragma once
// The one application state of the process: built once from the data directory at start
// and shared by every command, the housekeeping loop, the standalone windows and the
// frame server. The account family is an owner with its own locks and lock order
// (account_store.hpp); the other fields are read and changed under their own lock, and
// no operation here holds two of those locks at once. The
// fields that are shared handles (the clients table, the ticket store, the local host)
// may be held beyond the state by whoever was given them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/agent_host/local_agent_host.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/state/account_store.hpp"
#include "app/state/agent_connects.hpp"
#include "app/state/app_sso_slot.hpp"
#include "app/state/bookmark_store.hpp"
#include "app/state/clients_table.hpp"
#include "app/state/connect_locks.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/mcp_engine_slot.hpp"
#include "app/state/nic_hash.hpp"
#include "app/state/pending_hand_over.hpp"
#include "app/state/self_hosted_relay_list.hpp"
#include "app/state/session_leases.hpp"
#include "app/state/standalone_windows.hpp"
#include "app/state/update_check_cache.hpp"
#include "app/state/upgrade_backoff.hpp"
#include "app/state/window_streams.hpp"
#include "base/result.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/private_node.hpp"
#include "remote/frame_ws/ticket_store.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}
namespace tavo::remote::frame_ws {
class FrameWsClient;
}

namespace tavo::app {

inline constexpr std::string_view kDeviceIdFile = "device-id.txt";
inline constexpr std::string_view kDeviceIdPrefix = "tcremote-";

/// Everything construction takes besides the data directory. The defaults are the
/// application's; tests replace the clock, the cloud seams and the local host's
/// environment without changing the order of the steps.
/// How long a quiet move of a session to the host's LAN address waits: for the host's
/// discovery answer (the probe takes at most 600 ms) and for the session on that address.
struct SilentUpgradeLimits {
  std::uint64_t lan_probe_ms = 180;
  std::chrono::milliseconds lan_connect{650};
};

struct RemoteAppStateOptions {
  bool start_mesh_agent = true;
  /// Milliseconds since the epoch: whether the stored cloud session is in force.
  NowMs now_ms = wall_clock_ms;
  std::function<std::optional<PersistedCloudSession>(const std::filesystem::path&)> load_cloud_session =
      app::load_cloud_session;
  /// Kept by the state: sign-ins and re-announcements start their agents through it too.
  MeshAgentSpawner spawn_cloud_mesh_agent = app::spawn_cloud_mesh_agent;
  std::function<std::optional<StandbySelfHostedConfig>(remote::cloud::SelfHostedAuthorities&,
                                                        const std::filesystem::path&)>
      load_standby_self_hosted = app::load_standby_self_hosted;
  std::function<std::vector<SelfHostedRelay>(remote::cloud::SelfHostedAuthorities&, const std::filesystem::path&)>
      load_self_hosted_relays = app::load_self_hosted_relays;
  /// Adjusts the local host's configuration before it is built (tests: clock, home,
  /// discovery port). The device id, name, platform, staging path and bound account are
  /// set by construction first.
  std::function<void(LocalAgentHostConfig&)> adjust_agent_host;
  SilentUpgradeLimits silent_upgrade_limits;
  /// The one-time PINs handed to this process before the state was built (the MCP
  /// standard-input bridge's credential); none: an empty map of the state's own.
  std::shared_ptr<McpOneTimePins> mcp_one_time_pins;
};

class RemoteAppState {
 public:
  /// Builds the state from `data_dir` (created when missing). Never fails: each file that
  /// cannot be read gives its defaults, each write that fails is dropped.
  static std::shared_ptr<RemoteAppState> with_data_dir_opts(std::filesystem::path data_dir, bool start_mesh_agent);
  /// The application's state: the mesh agent starts when a cloud session is in force.
  static std::shared_ptr<RemoteAppState> with_data_dir(std::filesystem::path data_dir);
  /// The same without the mesh agent (the MCP standard-input bridge's own state), with the
  /// one-time PINs the bridge was handed (none: an empty map).
  static std::shared_ptr<RemoteAppState> with_data_dir_headless_mcp(
      std::filesystem::path data_dir, std::shared_ptr<McpOneTimePins> one_time_pins = nullptr);
  /// The state of the data directory of builds without a platform one.
  static std::shared_ptr<RemoteAppState> with_default_data_dir();
  /// Construction with every option given.
  static std::shared_ptr<RemoteAppState> build(std::filesystem::path data_dir, RemoteAppStateOptions options);

  RemoteAppState(const RemoteAppState&) = delete;
  RemoteAppState& operator=(const RemoteAppState&) = delete;
  ~RemoteAppState();

  // ---- Fixed at construction ---------------------------------------------------------
  const std::filesystem::path data_dir;
  const std::string device_id;
  /// This device's host identity public key, 64 lower-case hex digits.
  const std::string host_public_key_hex;
  /// Fingerprint of the LAN addresses: computed when the state was built, replaced by
  /// every network reset (which compares it with the new one in the same exchange).
  std::atomic<std::uint64_t> local_nic_hash;
  /// The latest fingerprint for frequent readers (the live view's meta polls).
  NicHashCache nic_hash_cache;

  // ---- Each under its own lock ---------------------------------------------------------
  /// The controller's identities and pinned host keys (loaded from the data directory),
  /// reconnect tickets and waits for a PIN; every connect of this state is given it.
  const std::shared_ptr<remote::client::ControllerContext> controller;
  /// The cloud side's caches and registries (brokers, punch cooldowns, relay certificates,
  /// round trips, self-hosted relay trust); handed to the mesh agent and every connect.
  const std::shared_ptr<remote::cloud::CloudCaches> cloud_caches;
  /// The live controller sessions, one per host id; shared with the frame server.
  const std::shared_ptr<ClientsTable> clients = std::make_shared<ClientsTable>();
  /// One lock per host id or derived key ("peer:...", "silent_upgrade:...").
  ConnectLocks connect_locks;
  SilentUpgradeBackoff silent_upgrade_backoff;
  const SilentUpgradeLimits silent_upgrade_limits;
  /// What each standalone remote window shows.
  StandaloneWindows standalone_windows;
  /// Window label -> host id whose stream the window is subscribed to.
  WindowStreams window_streams;
  const std::shared_ptr<remote::frame_ws::FrameWsTicketStore> frame_ws_tickets;
  /// The agent engine, once start-up installs it.
  McpEngineSlot mcp_engine;
  BookmarkStore bookmarks;
  /// The self-hosted relays file, edited one whole cycle at a time.
  SelfHostedRelayList self_hosted_relays;
  /// The private nodes' last peer listings.
  remote::cloud::PrivateNodePeerCache private_node_peers;
  /// The authorized session leases and the staged PINs, each table under its own lock.
  SessionLeases session_leases;
  /// The account with its mesh agent, the standby configuration and the rules that keep
  /// them, the host's binding and the active lease in step.
  AccountStore account;
  /// The QR sign-in in progress, shared with its LAN listener.
  const std::shared_ptr<DesktopQrChallengeSlot> desktop_qr_challenge = std::make_shared<DesktopQrChallengeSlot>();
  /// The web sign-in in progress.
  AppSsoSlot app_sso;
  /// The launch link and package paths the front-end has not taken yet.
  PendingHandOver pending_hand_over;
  /// The last update check: the base URL and display version it was made for, its
  /// result, and when.
  UpdateCheckCache update_check_cache;
  const std::shared_ptr<LocalAgentHostBackend> agent_host;
  /// Port of the loopback frame server; 0 while it does not run.
  std::atomic<std::uint16_t> frame_ws_port{0};
  /// Port of the loopback MCP gateway; 0 while none listens. Stored with release, read
  /// with acquire.
  std::atomic<std::uint16_t> mcp_gateway_port{0};
  /// Whether the gateway hands requests to the engine: taken from the local MCP policy
  /// when the state is built, set by the page; shared with the gateway the state starts.
  const std::shared_ptr<McpGatewaySwitch> mcp_gateway_switch;
  /// The PINs handed for the next agent connect of a device, taken by that connect.
  const std::shared_ptr<McpOneTimePins> mcp_one_time_pins;
  /// The agent's connects whose host asks its user; shared with the pending-authentication
  /// notifier, which tells them.
  const std::shared_ptr<AgentConnects> agent_connects = std::make_shared<AgentConnects>();

  // ---- Connected clients and windows (client_registry.cpp) ---------------------------
  /// The window now shows `host_id`'s stream. A "remote-" or "vm-" window whose binding
  /// names no host yet is bound to it.
  void record_window_stream(std::string_view window_label, std::string_view host_id);
  /// Whether closing a window must leave the host's session running: it carries local
  /// port forwards, or an MCP agent's control session is bound to the host.
  bool should_preserve_client_on_window_close(std::string_view host_id,
                                              const remote::client::TrpRemoteClient& client);

 private:
  struct Parts;
  RemoteAppState(std::filesystem::path data_dir, Parts parts);
};

/// The client connected to `host_id`. Errors: "host '<id>' disconnected" when its
/// transport is down (the entry is retired: the next eviction reports it), "host '<id>'
/// is not connected" when there is none.
Result<std::shared_ptr<remote::client::TrpRemoteClient>> get_client(RemoteAppState& state, std::string_view host_id);

/// The clients table as the frame server looks a host up in it (a brief lock, no wait).
std::function<std::shared_ptr<remote::frame_ws::FrameWsClient>(const std::string& host_id)> frame_ws_client_lookup(
    std::shared_ptr<ClientsTable> clients);

/// The device id of "device-id.txt": its text trimmed, any non-blank content taken as
/// it is; none when the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_device_id(const std::filesystem::path& data_dir);
/// A new device id: "tcremote-" and the first 12 hex digits of a random UUID.
std::string new_device_id();

}  // namespace tavo::app
