#pragma once
// The program's own neighbours of the setup step, and the shell this build stands in with:
// the application handle is the runtime plus an event sink that, without a front-end,
// writes each event to standard output and to the diagnostic log; the managed state is one
// shared RemoteAppState held here.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup/housekeeping.hpp"
#include "app/startup/setup.hpp"
#include "app/state/app_events.hpp"
#include "base/atomic_file.hpp"

namespace tavo {
class Runtime;
}

namespace tavo::app {
class HostShell;
class RemoteAppState;
}

namespace tavo::app::startup {

/// Events without a front-end: one line "tavo-remote: event NAME PAYLOAD" on `out` per
/// event (whole lines, never interleaved) and an information line in the diagnostic log.
class LoggedAppEvents final : public AppEvents {
 public:
  explicit LoggedAppEvents(std::FILE* out) : out_(out) {}
  void emit(std::string_view event, std::string_view json_payload) override;

 private:
  std::mutex lock_;
  std::FILE* out_;
};

/// What the program reports once the setup step has run.
struct ProgramReadiness {
  std::uint16_t frame_ws_port = 0;  // 0: the frame socket did not start
  std::uint16_t host_port = 0;      // 0: not hosting
  std::uint16_t mcp_port = 0;       // 0: no MCP gateway listens
};

/// Starts the loopback frame server on `runtime` over `state`'s connected clients and
/// tickets, admitting pages from `page_origins`; its port, 0 when it could not start.
std::uint16_t spawn_frame_ws_server_for(Runtime& runtime, const std::shared_ptr<RemoteAppState>& state,
                                        std::vector<std::string> page_origins);

/// Starts the loopback MCP gateway over `state`'s engine on 127.0.0.1 (17581 preferred,
/// never a port the local host uses or is set to use), admitting pages from
/// `page_origins`; stores its port in the state and returns it, 0 when it could not start
/// (no engine, nothing bound).
std::uint16_t spawn_mcp_gateway_for(const std::shared_ptr<RemoteAppState>& state,
                                    std::vector<std::string> page_origins);

/// The local host's view of the program's shell: its events go to `events`, its delayed
/// work runs on `runtime`.
std::shared_ptr<HostShell> make_program_host_shell(std::shared_ptr<AppEvents> events, Runtime& runtime);

/// The line printed when the program is ready:
/// "tavo-remote: ready frame_ws=127.0.0.1:P host=N|off mcp=N|off".
std::string readiness_line(const ProgramReadiness& ready);

/// What the start says of a settings file that did not read: "tavo-remote: {file} could not
/// be read; it is kept as {kept_as} and its settings start over (the diagnostic log says what
/// was wrong with it)". The reader's text goes to the log only.
std::string kept_aside_notice(const KeptAsideFile& kept);

class ProgramSetupServices final : public SetupServices {
 public:
  /// `data_dir` is the shell's data directory (already made private by the program).
  ProgramSetupServices(Runtime& runtime, std::shared_ptr<AppEvents> events, std::filesystem::path data_dir);
  ~ProgramSetupServices() override;

  Result<std::filesystem::path> app_data_dir() override;
  std::filesystem::path fallback_data_dir() override;
  void configure_audio_session() override;
  void clear_active_ui_version() override;
  std::string display_version() override;
  void init_diagnostic_logger(std::string_view app, std::string_view version,
                              const std::filesystem::path& data_dir) override;
  std::vector<std::string> detect_local_lan_ips(std::uint16_t port) override;
  std::optional<std::string> physical_egress_if_tun_active() override;
  void record_info(std::string_view target, std::string_view message) override;
  void init_crash_hooks(std::string_view app, std::string_view version,
                        const std::filesystem::path& data_dir) override;
  void build_state(const std::filesystem::path& data_dir, bool start_mesh_agent) override;
  void fill_mcp_engine() override;
  void manage_state() override;
  std::optional<std::string> account_cloud_url() override;
  void spawn_network_profile_refresh(std::string base_url) override;
  std::uint16_t spawn_frame_ws_server() override;
  void store_frame_ws_port(std::uint16_t port) override;
  void set_auth_pending_notifier() override;
  void attach_app_handle_to_agent_host() override;
  void append_pending_package_paths(const std::vector<std::string>& paths) override;
  void replace_pending_launch_uri(proto::url::RemoteAppLaunchUri link) override;
  void replace_pending_qr_login_uri(std::string link) override;
  void spawn_standalone_remote_window(proto::url::RemoteAppLaunchUri link) override;
  void spawn_mcp_gateway() override;
  void try_auto_restore_agent_hosting() override;
  void spawn_housekeeping_loop() override;

  /// The page origins the frame socket and the MCP gateway admit (the web shell's); none:
  /// any local page for the frame socket, requests without an origin for the gateway.
  void set_frame_page_origins(std::vector<std::string> origins) { frame_page_origins_ = std::move(origins); }
  /// How a second start's ask for the page is answered (the web shell's fresh address);
  /// none: this run has no page. Set before the setup step.
  void set_page_announcer(PageAnnouncer announce) { page_announcer_ = std::move(announce); }

  /// The managed state; null before the setup step made it managed.
  std::shared_ptr<RemoteAppState> managed_state() const;
  ProgramReadiness readiness() const;
  /// Ends hosting before the program ends: the listener and the responder stop, and the
  /// host's revocations that the disk did not take are saved once more.
  void stop_hosting();

 private:
  struct Shared;
  Runtime& runtime_;
  std::shared_ptr<AppEvents> events_;
  std::filesystem::path shell_data_dir_;
  std::vector<std::string> frame_page_origins_;
  PageAnnouncer page_announcer_;
  std::shared_ptr<RemoteAppState> built_;  // built, not yet managed
  std::shared_ptr<Shared> shared_;         // what tasks reach after the step returns
};

}  // namespace tavo::app::startup
