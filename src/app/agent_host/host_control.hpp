#pragma once
// HostControl: what a controller steers on this host: input (counted but not injected on
// this build; a desktop's held keys and buttons kept with the time of the last input), key
// combinations, terminals and their permission, the MCP permissions, the host's key pair,
// telemetry and the UI tree. A part of LocalAgentHostBackend, which hands it to the host
// server as the control service; it reads the settings, and checks terminal credentials
// through the security part, by the references it is given.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once (nor one of another part's).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/host_security.hpp"
#include "app/agent_host/host_settings_store.hpp"
#include "app/desktop/desktop_layer.hpp"
#include "remote/pty/telemetry.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app {

namespace srv = remote::server;

class HostControl final : public srv::ControlService {
 public:
  struct Links {
    const HostSettingsStore& settings;
    HostSecurity& security;
    std::string platform;
    /// The data folder: the host's key pair, and a desktop's terminal multiplexer.
    std::filesystem::path data_dir;
    /// Milliseconds since the epoch.
    std::function<std::uint64_t()> now;
    /// Whether hosting is paused.
    std::function<bool()> paused;
  };
  /// Loads (or makes) the host's key pair, kept for this run only when it cannot be
  /// stored; a desktop host gets its terminal sessions.
  explicit HostControl(Links links);

  std::uint64_t input_events_received() const { return input_events_received_.load(); }
  std::uint64_t last_input_at_ms() const { return last_input_at_ms_.load(); }
  /// Forgets every held key and button (no key-up is sent on this build); nothing on
  /// phone platforms.
  void release_all_held_desktop_inputs();
  /// Held inputs released, the cursor no longer drawn into video (desktop platforms).
  void release_desktop_session_state();
  std::vector<std::uint16_t> held_keys();
  /// The host key pair's public key in hex, when it has one.
  std::optional<std::string> identity_pubkey_hex() const;

  // ---- srv::ControlService ----
  std::optional<remote::e2ee::HostIdentityKeypair> host_identity_keypair() override { return identity_; }
  std::shared_ptr<srv::PtySessionManager> pty_manager() override { return desktop_ ? pty_manager_ : nullptr; }
  bool allows_remote_terminal() override;
  std::optional<srv::HostLockState> query_host_lock_state(std::string_view) override {
    return srv::HostLockState{true, false};
  }
  bool verify_terminal_lock_credential(std::string_view target_id, std::string_view credential) override;
  Result<std::string> open_local_terminal_co_view(std::string_view target_id, std::string_view term_id) override;
  std::string tcp_tunnel_scope() override;
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) override;
  std::optional<proto::records::RemoteSystemTelemetry> system_telemetry(std::string_view target_id) override;
  Result<srv::UiTreeOutcome> inspect_ui_tree(std::string_view, std::uint8_t, std::uint16_t, bool) override;
  Result<std::string> send_key_combo(std::string_view target_id, std::string_view chord) override;
  /// Counted, never performed: no input this host takes reaches a screen.
  Result<srv::InputDelivery> dispatch_input(std::string_view target_id, proto::wire::TrpInputPacket packet) override;

 private:
  const HostSettingsStore& settings_;
  HostSecurity& security_;
  const std::string platform_;
  const bool desktop_;
  const std::function<std::uint64_t()> now_;
  const std::function<bool()> paused_;
  std::optional<remote::e2ee::HostIdentityKeypair> identity_;  // set at build, then only read
  std::shared_ptr<srv::PtySessionManager> pty_manager_;         // desktop platforms only

  std::mutex held_keys_mu_;
  std::set<std::uint16_t> held_keys_;
  std::mutex desktop_input_mu_;
  desktop::DesktopInputState desktop_input_;
  std::atomic<std::uint64_t> input_events_received_{0};
  std::atomic<std::uint64_t> last_input_at_ms_{0};
  remote::pty::CpuLoadMeter cpu_load_;  // the load since the previous telemetry (Linux hosts)
};

}  // namespace tavo::app
