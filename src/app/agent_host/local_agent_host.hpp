#pragma once
// LocalAgentHostBackend: this device in the role of a controlled host. The host server
// asks it for everything device-specific (credentials, approval, trusted controllers,
// targets, frames, audio, input, clipboard, files). On this build the platform is "ios":
// frames come from the broadcast frame ring (or the X11 stand-in) through the capture
// bridge, input is counted but not injected, terminals and tunnels are refused. Built with
// a desktop platform name ("windows", "macos", "linux") it keeps the desktop rules: held
// keys and buttons with their watchdog, terminals when the user allows them, no frames of
// its own (a desktop capturer pushes them).
//
// The host is made of parts, each a class of its own with its own locks: the settings
// (HostSettingsStore), the shell (HostShellSlot), who the host is (HostProfile), who may
// connect (HostSecurity), the frames (HostMedia), the files (HostFiles), the device as a
// target (HostDevice), input and terminals (HostControl) and the controllers connected
// (HostSessions). The host server is handed each part as its service; the methods here
// forward to them. Parts reach each other only through the references and callbacks they
// are built with, never through each other's locks.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once, within a part or across parts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent_host/dynamic_token.hpp"
#include "app/agent_host/host_control.hpp"
#include "app/agent_host/host_device.hpp"
#include "app/agent_host/host_files.hpp"
#include "app/agent_host/host_media.hpp"
#include "app/agent_host/host_profile.hpp"
#include "app/agent_host/host_security.hpp"
#include "app/agent_host/host_security_settings.hpp"
#include "app/agent_host/host_sessions.hpp"
#include "app/agent_host/host_settings_store.hpp"
#include "app/agent_host/host_shell_slot.hpp"
#include "app/agent_host/host_status.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/fs_scope.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "remote/server/host_options.hpp"

namespace tavo {
class WatchFlag;
}

namespace tavo::app {

namespace srv = remote::server;
using proto::records::RemoteAppEntry;
using proto::records::TrustedControllerEntry;

/// What the application gives the host when it is built.
struct LocalAgentHostConfig {
  std::string device_id;
  std::string device_name;
  std::string platform = "ios";
  std::filesystem::path staging_dir;
  std::optional<std::string> bound_user_id;
  /// Milliseconds since the epoch; the wall clock when empty (tests move their own).
  std::function<std::uint64_t()> clock;
  /// The HOME folder for the shared storage root; the process environment's when empty.
  std::optional<std::filesystem::path> home;
  /// Options of the host server the LAN listener starts (tests shorten time bounds).
  srv::HostServerOptions server_options;
  /// UDP port of the discovery responder (17588; tests bind their own).
  std::uint16_t discovery_port = 17588;
  /// Hears the UDP port the discovery responder bound (tests bind port 0).
  std::function<void(std::uint16_t)> on_discovery_bound;
};

inline constexpr std::uint16_t kPreferredHostPort = 17582;

class LocalAgentHostBackend final : public std::enable_shared_from_this<LocalAgentHostBackend> {
 public:
  /// Builds the host; never fails (every fault falls back as documented per field).
  static std::shared_ptr<LocalAgentHostBackend> create(LocalAgentHostConfig config);
  ~LocalAgentHostBackend();

  /// The services the host server is given, each one of the parts; each keeps the whole
  /// host alive.
  srv::HostServices services();
  /// The frames, encoded video and audio of this host.
  HostMedia& media() { return media_; }

  // ---- settings and credentials ----
  const std::filesystem::path& security_dir() const { return security_dir_; }
  const std::filesystem::path& security_settings_path() const { return settings_.path(); }
  // Every setter below stores what it changes before it takes effect: its error is the
  // save's ("SAVE_FAILED: {file} was not saved: {cause}") and the setting then stays as the
  // file has it.
  /// Writes the settings held.
  Result<void> persist_security_settings() { return settings_.persist(); }
  bool has_static_pin() { return security_.has_static_pin(); }
  Result<void> set_security_pin(std::optional<std::string_view> pin) { return security_.set_security_pin(pin); }
  /// The old code ends at once, stored or not; the error is that of turning the token on.
  Result<void> rotate_dynamic_token_now() { return security_.rotate_dynamic_token_now(); }
  /// The current code (kept fresh), or none while the token is disabled.
  std::optional<std::string> current_dynamic_token() { return security_.current_dynamic_token(); }

  // ---- status view and options ----
  AgentHostStatusView status_view();
  std::string current_host_name();
  Result<void> set_host_name(std::string_view name, bool is_custom);
  Result<void> set_security_options(std::optional<bool> dynamic_token, std::optional<bool> manual_approval,
                                    std::optional<bool> require_verify_same_account);
  Result<void> set_host_preferences(std::optional<bool> remember_hosting_state, std::optional<bool> close_to_tray,
                                    std::optional<bool> silent_autostart);
  struct TerminalAndMcpOptions {
    std::optional<bool> allow_remote_terminal, mcp_allowed, mcp_allow_terminal_exec, mcp_allow_file_read,
        mcp_allow_file_write, mcp_allow_screen_capture, mcp_allow_gui_input;
  };
  Result<void> set_terminal_and_mcp_options(const TerminalAndMcpOptions& options);
  Result<void> set_filesystem_scope(std::string_view scope);
  std::string current_filesystem_scope();
  proto::records::McpTargetCapabilities current_mcp_capabilities() { return device_.current_mcp_capabilities(); }
  bool is_shield_paused() const { return shield_paused_.load(std::memory_order_acquire); }

  // ---- manual approval ----
  bool resolve_manual_approval(std::string_view request_id, bool approved) {
    return security_.resolve_manual_approval(request_id, approved);
  }
  void expire_manual_approval(std::string_view request_id) { security_.expire_manual_approval(request_id); }
  std::optional<PendingControlApprovalView> current_pending_approval_view() {
    return security_.current_pending_approval_view();
  }
  bool has_any_active_verification() { return security_.has_any_active_verification(); }

  // ---- trusted controllers and audit ----
  std::vector<TrustedControllerEntry> list_trusted_controllers() { return security_.list_trusted_controllers(); }
  /// A revocation holds at once; the error says the file could not take it.
  Result<bool> revoke_trusted_controller(std::string_view id_or_key) {
    return security_.revoke_trusted_controller(id_or_key);
  }
  Result<std::size_t> clear_trusted_controllers() { return security_.clear_trusted_controllers(); }
  std::vector<proto::records::SecurityAuditRecord> list_security_audit_logs(std::size_t limit) {
    return security_.list_security_audit_logs(limit);
  }

  // ---- sessions ----
  std::size_t active_controller_count() { return sessions_.active_controller_count(); }
  std::vector<ActiveControllerSessionView> active_controllers() { return sessions_.active_controllers(); }
  void disconnect_active_controllers(std::string_view reason);
  void emergency_stop(std::string_view reason);
  void set_bound_user_id(std::optional<std::string_view> user_id) { profile_.set_bound_user_id(user_id); }
  /// Whether this device's hosting is bound to self-hosted relays (shown in the status).
  void set_self_hosted_enforced(bool on) { self_hosted_enforced_.store(on); }

  // ---- hosting ----
  /// Starts (or keeps) the listener on all interfaces and the discovery responder; the
  /// bound port, 0 when nothing could be bound.
  std::uint16_t start_lan_listener(std::uint16_t preferred_port, std::string_view bind_host = "0.0.0.0");
  void stop_lan_listener();
  /// Serves one relay leg that the cloud asked this host to open (`relay_url` complete with
  /// role and token) like a connection of the listener, until the relay session ends or the
  /// listener stops. Errors: those of connect_host_to_relay_ws.
  boost::asio::awaitable<Result<void>> serve_relay_leg(std::string relay_url);
  /// Serves one standby slot: a host leg waiting in a private node's room (`relay_url`
  /// complete), firing `paired` when a controller is paired, until its relay session ends
  /// or `idle_stop` is raised. Errors: those of connect_host_to_relay_ws.
  boost::asio::awaitable<Result<void>> serve_standby_slot(OneShot<bool>::Sender paired, std::string relay_url,
                                                          std::shared_ptr<WatchFlag> idle_stop);
  std::uint16_t trp_port() const { return trp_port_.load(std::memory_order_acquire); }
  Result<void> mark_hosting_remembered(bool remembered);
  bool should_auto_restore_hosting() const;
  /// Saves the revocations in force that their file did not take, while one waits; the
  /// page hears when they were saved. For the housekeeping tick and the stop; a failure
  /// stays said in the status.
  void save_unsaved_revocations();
  void notify_guard_ui_changed() { shell_.notify_guard_changed(); }
  /// Attaches the shell (replacing one attached before) and, the first time, starts the
  /// held-input watchdog on it: every 2 s, inputs held with no input for over 15 s are
  /// released. The watchdog ends with the host.
  void attach_shell(std::shared_ptr<HostShell> shell);
  /// "address:port" of each LAN address while hosting listens; empty otherwise.
  std::vector<std::string> lan_addrs_if_listening();
  /// The beacon a discovery probe is answered with, for a listener on `port`.
  proto::records::LanDiscoveryBeacon discovery_beacon(std::uint16_t port);

  // ---- device state ----
  std::uint64_t input_events_received() const { return control_.input_events_received(); }
  bool blackout_enabled() const { return device_.blackout_enabled(); }
  std::filesystem::path shared_storage_root() { return files_.shared_storage_root(); }

  // ---- desktop input ----
  bool is_desktop() const { return desktop_; }
  /// Forgets every held key and button (no key-up is sent on this build); nothing on
  /// phone platforms.
  void release_all_held_desktop_inputs() { control_.release_all_held_desktop_inputs(); }
  void release_all_held_desktop_inputs_with_force() { release_all_held_desktop_inputs(); }
  std::vector<std::uint16_t> held_keys() { return control_.held_keys(); }
  std::uint64_t last_input_at_ms() const { return control_.last_input_at_ms(); }

  // ---- the services ----
  srv::HostIdentity host_identity() { return profile_.host_identity(); }
  bool requires_pin() { return security_.requires_pin(); }
  bool verify_pin(std::string_view pin) { return verify_pin_or_token(pin); }
  std::optional<std::string> bound_account_user_id() { return profile_.bound_account_user_id(); }
  /// The cloud authority key in force: the configured key of the signed-in account's cloud.
  std::optional<std::string> trusted_cloud_authority_pubkey() { return profile_.trusted_cloud_authority_pubkey(); }
  std::filesystem::path staging_dir() { return staging_dir_; }
  std::vector<proto::records::RemoteTargetSummary> list_targets() { return device_.list_targets(); }
  Result<void> start_target(std::string_view target_id) { return device_.start_target(target_id); }
  Result<void> stop_target(std::string_view target_id) { return device_.stop_target(target_id); }
  Result<std::string> clone_target(std::string_view target_id, std::optional<std::string_view> name) {
    return device_.clone_target(target_id, name);
  }
  Result<std::vector<RemoteAppEntry>> list_apps(std::string_view target_id) { return device_.list_apps(target_id); }
  Result<std::string> launch_app(std::string_view target_id, std::string_view package, bool flag,
                                 std::optional<std::string_view> text) {
    return device_.launch_app(target_id, package, flag, text);
  }
  Result<srv::StagedInstallOutcome> install_staged_package(std::string_view target_id,
                                                           const std::filesystem::path& staged, bool flag) {
    return device_.install_staged_package(target_id, staged, flag);
  }
  Result<std::string> push_staged_file(std::string_view target_id, const std::filesystem::path& staged,
                                       std::string_view file_name) {
    return push_staged_file_to(target_id, staged, file_name, std::nullopt);
  }
  Result<std::string> push_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                          std::string_view file_name, std::optional<std::string_view> dest_dir) {
    return device_.push_staged_file_to(target_id, staged, file_name, dest_dir);
  }
  Result<std::string> move_staged_file_to(std::string_view target_id, const std::filesystem::path& staged,
                                          std::string_view file_name, std::optional<std::string_view> dest_dir) {
    return device_.move_staged_file_to(target_id, staged, file_name, dest_dir);
  }
  Result<proto::records::RemoteFilesListing> list_remote_files(std::string_view target_id,
                                                               std::optional<std::string_view> dir) {
    return files_.list_remote_files(target_id, dir);
  }
  Result<void> create_remote_dir(std::string_view target_id, std::string_view path) {
    return files_.create_remote_dir(target_id, path);
  }
  Result<void> delete_remote_file(std::string_view target_id, std::string_view path) {
    return files_.delete_remote_file(target_id, path);
  }
  Result<std::optional<proto::records::RemoteFileEntry>> stat_remote_file(std::string_view target_id,
                                                                          std::string_view path) {
    return files_.stat_remote_file(target_id, path);
  }
  std::string tcp_tunnel_scope() { return control_.tcp_tunnel_scope(); }
  Result<srv::StagedDownload> stage_remote_file_for_download(std::string_view target_id, std::string_view path) {
    return files_.stage_remote_file_for_download(target_id, path);
  }
  Result<void> set_blackout_keepawake(std::string_view target_id, bool on) {
    return device_.set_blackout_keepawake(target_id, on);
  }
  Result<std::string> get_clipboard(std::string_view target_id) { return device_.get_clipboard(target_id); }
  Result<void> set_clipboard(std::string_view target_id, std::string_view text) {
    return device_.set_clipboard(target_id, text);
  }
  Result<std::string> send_key_combo(std::string_view target_id, std::string_view chord) {
    return control_.send_key_combo(target_id, chord);
  }
  bool requires_verification_for(std::optional<std::string_view> account_user_id, bool untrusted_origin,
                                 bool lan_peer) {
    return security_.requires_verification_for(account_user_id, untrusted_origin, lan_peer);
  }
  std::optional<TrustedControllerEntry> verify_trusted_controller(std::string_view pubkey_hex) {
    return security_.verify_trusted_controller(pubkey_hex);
  }
  std::optional<TrustedControllerEntry> enroll_trusted_controller(std::string_view controller_id,
                                                                  std::string_view pubkey_hex, std::string_view name,
                                                                  std::string_view platform) {
    return security_.enroll_trusted_controller(controller_id, pubkey_hex, name, platform);
  }
  Result<void> check_controller_scope(std::optional<std::string_view> pubkey_hex, std::string_view scope) {
    return security_.check_controller_scope(pubkey_hex, scope);
  }
  void on_security_event(std::string_view event, std::string_view session_id, std::string_view detail) {
    security_.on_security_event(event, session_id, detail);
  }
  bool has_credential_auth() { return security_.has_credential_auth(); }
  bool verify_pin_or_token(std::string_view secret) { return security_.verify_pin_or_token(secret); }
  bool verify_pin_channel_bound(const remote::e2ee::TranscriptId& transcript_id, std::string_view proof) {
    return security_.verify_pin_channel_bound(transcript_id, proof);
  }
  bool allows_manual_approval() { return security_.allows_manual_approval(); }
  std::optional<srv::ManualApprovalTicket> enqueue_manual_approval(const srv::ManualApprovalAsk& ask) {
    return security_.enqueue_manual_approval(ask);
  }
  void cancel_manual_approval(std::string_view approval_id) { security_.cancel_manual_approval(approval_id); }
  void set_cursor_capture(std::string_view target_id, bool enabled) { security_.set_cursor_capture(target_id, enabled); }
  Result<void> sign_out_host_account(std::string_view requester_platform) {
    return security_.sign_out_host_account(requester_platform);
  }
  std::optional<srv::CodeMessage> check_connection_allowed() { return security_.check_connection_allowed(); }
  std::uint64_t session_kick_epoch() { return security_.session_kick_epoch(); }
  srv::CodeMessage session_kick_message() { return security_.session_kick_message(); }
  std::shared_ptr<srv::AuthBruteForceGuard> auth_guard() { return security_.auth_guard(); }
  Result<srv::DisplayModes> list_display_modes(std::string_view target_id) {
    return device_.list_display_modes(target_id);
  }
  Result<void> set_display_resolution(std::string_view target_id, std::uint32_t width, std::uint32_t height) {
    return device_.set_display_resolution(target_id, width, height);
  }
  Result<std::string> create_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh,
                                             bool flag, std::optional<std::string_view> name) {
    return device_.create_virtual_display(width, height, refresh, flag, name);
  }
  Result<void> remove_virtual_display(std::string_view target_id) { return device_.remove_virtual_display(target_id); }
  void on_controller_connected(std::string_view session_id, std::string_view name, std::string_view platform,
                               std::string_view peer, bool relayed) {
    sessions_.on_controller_connected(session_id, name, platform, peer, relayed);
  }
  void on_controller_activity(std::string_view session_id, std::string_view label,
                              std::optional<std::string_view> detail) {
    sessions_.on_controller_activity(session_id, label, detail);
  }
  void on_controller_disconnected(std::string_view session_id) { sessions_.on_controller_disconnected(session_id); }
  std::optional<remote::e2ee::HostIdentityKeypair> host_identity_keypair() { return control_.host_identity_keypair(); }
  std::shared_ptr<srv::PtySessionManager> pty_manager() { return control_.pty_manager(); }
  bool allows_remote_terminal() { return control_.allows_remote_terminal(); }
  std::optional<srv::HostLockState> query_host_lock_state(std::string_view target_id) {
    return control_.query_host_lock_state(target_id);
  }
  bool verify_terminal_lock_credential(std::string_view target_id, std::string_view credential) {
    return control_.verify_terminal_lock_credential(target_id, credential);
  }
  Result<std::string> open_local_terminal_co_view(std::string_view target_id, std::string_view term_id) {
    return control_.open_local_terminal_co_view(target_id, term_id);
  }
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) {
    return control_.check_mcp_permission(mcp_origin, capability);
  }
  std::optional<proto::records::RemoteSystemTelemetry> system_telemetry(std::string_view target_id) {
    return control_.system_telemetry(target_id);
  }
  Result<srv::UiTreeOutcome> inspect_ui_tree(std::string_view target_id, std::uint8_t max_depth,
                                             std::uint16_t max_nodes, bool flag) {
    return control_.inspect_ui_tree(target_id, max_depth, max_nodes, flag);
  }
  Result<srv::InputDelivery> dispatch_input(std::string_view target_id, proto::wire::TrpInputPacket packet) {
    return control_.dispatch_input(target_id, std::move(packet));
  }

 private:
  explicit LocalAgentHostBackend(LocalAgentHostConfig config);
  std::uint64_t now() const;
  bool paused() const { return shield_paused_.load(std::memory_order_acquire); }
  void watchdog_tick();
  /// Blackout off, queued audio dropped and held input released: nobody is connected.
  void on_last_controller_gone();
  /// Ends every session and pending approval; `pause` also pauses hosting.
  void end_all_sessions(std::string_view reason, bool pause);

  const LocalAgentHostConfig config_;
  const std::string platform_;
  const bool desktop_;  // platform "windows", "macos" or "linux"
  const std::filesystem::path staging_dir_;
  const std::filesystem::path security_dir_;

  // The parts, each with its own locks; a part is built after those it refers to.
  HostSettingsStore settings_;
  HostShellSlot shell_{[this] { return std::weak_ptr<const void>(weak_from_this()); }};
  HostProfile profile_;
  HostSecurity security_;
  HostMedia media_;
  HostFiles files_;
  HostDevice device_;
  HostControl control_;
  HostSessions sessions_;

  // Hosting.
  std::mutex lan_mu_;  // serialises start and stop of the listener
  std::shared_ptr<WatchFlag> lan_shutdown_discovery_;
  std::shared_ptr<WatchFlag> lan_shutdown_server_;
  std::atomic<bool> watchdog_started_{false};

  // Flags and counters.
  std::atomic<std::uint16_t> trp_port_{0};
  std::atomic<bool> self_hosted_enforced_{false};
  std::atomic<bool> shield_paused_{true};
};

}  // namespace tavo::app
