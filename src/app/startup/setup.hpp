#pragma once
// The setup step: runs once, on the main thread, when the runtime is up. It turns the
// launch context into a running application: the data directory, diagnostics and crash
// hooks, the one application state, the loopback frame socket, the pending-authentication
// notices, the hand-over of the command line's link and packages, the resumed hosting and
// the housekeeping loop. It never fails: each step that can go wrong is absorbed and the
// application starts without that service.
//
// Every neighbour is reached through SetupServices, so the order and the effects of the
// steps are checked with a recording stand-in; the program's own neighbours are in
// setup_services.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup/launch_args.hpp"
#include "base/result.hpp"
#include "proto/url/launch_uri.hpp"

namespace tavo::app::startup {

/// Diagnostic target of the network-environment line.
inline constexpr std::string_view kNetEnvTarget = "net.env";
/// The build flavour the network-environment line names.
inline constexpr std::string_view kBuildFlavor = "Full";
/// The host port the LAN address detection is asked about.
inline constexpr std::uint16_t kLanAddressPort = 17582;

/// The setup step's neighbours, in the order the step calls them.
class SetupServices {
 public:
  virtual ~SetupServices() = default;

  /// The shell's application data directory; an error when it cannot give one.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  /// The data directory of builds without one from the shell.
  virtual std::filesystem::path fallback_data_dir() = 0;
  virtual void configure_audio_session() = 0;
  virtual void clear_active_ui_version() = 0;
  virtual std::string display_version() = 0;
  virtual void init_diagnostic_logger(std::string_view app, std::string_view version,
                                      const std::filesystem::path& data_dir) = 0;
  /// The device's LAN addresses as texts.
  virtual std::vector<std::string> detect_local_lan_ips(std::uint16_t port) = 0;
  /// The physical egress interface while a tunnel is active, else none.
  virtual std::optional<std::string> physical_egress_if_tun_active() = 0;
  virtual void record_info(std::string_view target, std::string_view message) = 0;
  virtual void init_crash_hooks(std::string_view app, std::string_view version,
                                const std::filesystem::path& data_dir) = 0;
  /// Builds the application state over `data_dir` (not reachable by commands yet).
  virtual void build_state(const std::filesystem::path& data_dir, bool start_mesh_agent) = 0;
  /// Puts the program's MCP engine in the built state's slot, so that no command ever
  /// finds it empty.
  virtual void fill_mcp_engine() = 0;
  /// Makes the built state the managed one: commands and tasks reach it from here on.
  virtual void manage_state() = 0;
  /// The account's cloud URL, read under the account's lock; none without one.
  virtual std::optional<std::string> account_cloud_url() = 0;
  /// Starts the network-profile refresh from `base_url` and forgets it.
  virtual void spawn_network_profile_refresh(std::string base_url) = 0;
  /// Starts the loopback frame socket: its port, 0 when it did not start.
  virtual std::uint16_t spawn_frame_ws_server() = 0;
  virtual void store_frame_ws_port(std::uint16_t port) = 0;
  virtual void set_auth_pending_notifier() = 0;
  /// Gives the local agent host the application handle, for its events.
  virtual void attach_app_handle_to_agent_host() = 0;
  virtual void append_pending_package_paths(const std::vector<std::string>& paths) = 0;
  virtual void replace_pending_launch_uri(proto::url::RemoteAppLaunchUri link) = 0;
  virtual void replace_pending_qr_login_uri(std::string link) = 0;
  /// Starts a task that hands `link` over as a standalone window would take it.
  virtual void spawn_standalone_remote_window(proto::url::RemoteAppLaunchUri link) = 0;
  /// Starts the loopback MCP gateway over the managed state's engine when the stored
  /// gateway switch is on; its port goes to the state (nothing when it cannot start).
  virtual void spawn_mcp_gateway() = 0;
  /// Turns hosting on again when it is remembered and not serving; failures are dropped.
  virtual void try_auto_restore_agent_hosting() = 0;
  virtual void spawn_housekeeping_loop() = 0;
};

/// The message of the "net.env" line: "flavor=Full lan_ips=[...] tun_active=... phys_egress=...".
/// The addresses are listed quoted, comma and space between them; the egress is the
/// interface found or None.
std::string net_env_message(std::span<const std::string> lan_ips,
                            const std::optional<std::string>& phys_egress);

/// The base URL the network profile is refreshed from: the account's cloud URL as it is
/// (surrounding spaces kept) unless it is absent or blank, then the configured official API
/// URL (empty without a trust configuration, which no cloud client accepts).
std::string network_profile_base_url(const std::optional<std::string>& account_cloud_url);

/// Runs the setup step over `services` with the command line's `launch`.
void run_setup_step(SetupServices& services, LaunchContext launch);

}  // namespace tavo::app::startup
