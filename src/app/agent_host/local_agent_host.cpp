// Construction, the settings file, the status view and the option setters of the host.
#include "app/agent_host/local_agent_host.hpp"

#include "app/agent_host/host_security_settings.hpp"
#include "app/device_name.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/watch_flag.hpp"
#include "platform/ios_bridge.hpp"
#include "json/writer.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/path_env.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/vault/migrate_lock.hpp"
#include "remote/vault/pin.hpp"
#include "remote/vault/security_audit.hpp"

namespace tavo::app {
namespace {

constexpr std::uint32_t kPlaceholderWidth = 360;
constexpr std::uint32_t kPlaceholderHeight = 640;

// The security files live beside the staging folder (the data directory), unless that
// would be the system's temporary folder itself.
std::filesystem::path choose_security_dir(const std::filesystem::path& staging) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  const auto tmp_canon = std::filesystem::weakly_canonical(tmp, ec);
  const auto parent = staging.parent_path();
  if (parent.empty()) return staging;
  auto canon = std::filesystem::canonical(parent, ec);
  if (ec) canon = parent;
  if (parent == tmp || canon == tmp_canon) return staging;
  return parent;
}

srv::SharedBytes placeholder_pixels() {
  auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kPlaceholderWidth} * kPlaceholderHeight * 4);
  for (std::size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = 14;
    (*px)[i + 1] = 18;
    (*px)[i + 2] = 28;
    (*px)[i + 3] = 255;
  }
  return px;
}

}  // namespace

std::string shown_controller_name(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  return t.empty() ? std::string("TaVo Controller") : std::string(t);
}

std::shared_ptr<LocalAgentHostBackend> LocalAgentHostBackend::create(LocalAgentHostConfig config) {
  return std::shared_ptr<LocalAgentHostBackend>(new LocalAgentHostBackend(std::move(config)));
}

LocalAgentHostBackend::LocalAgentHostBackend(LocalAgentHostConfig config)
    : config_(std::move(config)),
      device_id_(config_.device_id),
      platform_(config_.platform),
      staging_dir_(config_.staging_dir) {
  std::error_code ec;
  std::filesystem::create_directories(staging_dir_, ec);
  latest_frame_ = remote::video::CapturedFrame{kPlaceholderWidth, kPlaceholderHeight, 1, 0, placeholder_pixels()};
  apps_ = {RemoteAppEntry{"com.tavovm.remote.launcher", "Agent Home", "1.0.0", false, "portrait", std::nullopt},
           RemoteAppEntry{"com.android.settings", "System Settings", "15", false, "portrait", std::nullopt}};
  security_dir_ = choose_security_dir(staging_dir_);
  settings_path_ = security_dir_ / kHostSecurityFile;
  bound_user_id_ = config_.bound_user_id;
  load_settings();
  if (auto id = remote::e2ee::HostIdentityKeypair::load_or_generate(security_dir_)) {
    identity_ = std::move(*id);
  } else if (auto eph = remote::e2ee::HostIdentityKeypair::generate_ephemeral()) {
    TAVO_LOG(log::Level::warn, "tavo::agent_host", "host identity not stored; using a key for this run only",
             {log::field("error", id.error())});
    identity_ = std::move(*eph);
  }
  if (auto vault = remote::vault::TrustedControllerVault::load_or_create(security_dir_)) {
    trusted_ = std::move(*vault);
  } else if (auto mem = remote::vault::TrustedControllerVault::in_memory()) {
    trusted_ = std::move(*mem);
  }
  token_ = DynamicTokenState::fresh(now());
}

LocalAgentHostBackend::~LocalAgentHostBackend() { stop_lan_listener(); }

std::uint64_t LocalAgentHostBackend::now() const {
  if (config_.clock) return config_.clock();
  const std::int64_t t = now_epoch_ms();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

void LocalAgentHostBackend::load_settings() {
  PersistedHostSecuritySettings s = load_host_security_settings(settings_path_);
  if (s.security_pin && !trim_white_space(*s.security_pin).empty()) {
    auto opened = remote::vault::open_pin(security_dir_, *s.security_pin);
    if (!opened) {
      // The error text names the envelope's fault, never the PIN.
      TAVO_LOG(log::Level::warn, "tavo::agent_host",
               "failed to decrypt host_security.json security_pin; clearing unreadable entry",
               {log::field("error", opened.error())});
    } else if (!opened->pin.empty()) {
      security_pin_ = opened->pin;
      if (opened->stored_plain) {
        if (auto sealed = remote::vault::seal_pin(security_dir_, opened->pin)) {
          if (auto guard = remote::vault::take_migrate_lock(security_dir_)) {
            PersistedHostSecuritySettings resealed = s;
            resealed.security_pin = *sealed;
            (void)atomic_write_string(settings_path_, write_host_security_settings(resealed));
          }
        }
      }
    }
  }
  dynamic_token_enabled_ = s.dynamic_token_enabled;
  manual_approval_enabled_ = s.manual_approval_enabled;
  require_verify_for_same_account_ = s.require_verify_for_same_account;
  hosting_remembered_ = s.hosting_remembered;
  remember_hosting_state_ = s.remember_hosting_state;
  close_to_tray_ = s.close_to_tray;
  silent_autostart_ = s.silent_autostart;
  allow_remote_terminal_ = s.allow_remote_terminal;
  filesystem_scope_ = s.filesystem_scope;
  mcp_allowed_ = s.mcp_allowed;
  mcp_allow_terminal_exec_ = s.mcp_allow_terminal_exec;
  mcp_allow_file_read_ = s.mcp_allow_file_read;
  mcp_allow_file_write_ = s.mcp_allow_file_write;
  mcp_allow_screen_capture_ = s.mcp_allow_screen_capture;
  mcp_allow_gui_input_ = s.mcp_allow_gui_input;
  const auto custom = sanitize_custom_device_name(s.custom_device_name);
  host_name_ = custom ? *custom : config_.device_name;
}

void LocalAgentHostBackend::persist_security_settings() {
  std::optional<std::string> pin;
  {
    std::shared_lock lock(pin_mu_);
    pin = security_pin_;
  }
  std::optional<std::string> name;
  if (auto text = read_file_if_exists(settings_path_, 64 * 1024); text && *text) {
    if (auto read = read_host_security_settings(**text)) name = read->custom_device_name;
  }
  persist_security_settings_with_name(std::move(pin), std::move(name));
}

void LocalAgentHostBackend::persist_security_settings_with_name(std::optional<std::string> pin,
                                                                std::optional<std::string> custom_device_name) {
  PersistedHostSecuritySettings s;
  s.custom_device_name = std::move(custom_device_name);
  if (pin && !trim_white_space(*pin).empty()) {
    // A PIN that cannot be sealed is stored as none, never in the clear.
    if (auto sealed = remote::vault::seal_pin(settings_path_.parent_path(), trim_white_space(*pin))) {
      s.security_pin = std::move(*sealed);
    } else {
      TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not seal the security PIN; it is not stored",
               {log::field("error", sealed.error())});
    }
  }
  s.dynamic_token_enabled = dynamic_token_enabled_;
  s.manual_approval_enabled = manual_approval_enabled_;
  s.require_verify_for_same_account = require_verify_for_same_account_;
  s.hosting_remembered = hosting_remembered_;
  s.remember_hosting_state = remember_hosting_state_;
  s.close_to_tray = close_to_tray_;
  s.silent_autostart = silent_autostart_;
  s.allow_remote_terminal = allow_remote_terminal_;
  s.filesystem_scope = current_filesystem_scope();
  s.mcp_allowed = mcp_allowed_;
  s.mcp_allow_terminal_exec = mcp_allow_terminal_exec_;
  s.mcp_allow_file_read = mcp_allow_file_read_;
  s.mcp_allow_file_write = mcp_allow_file_write_;
  s.mcp_allow_screen_capture = mcp_allow_screen_capture_;
  s.mcp_allow_gui_input = mcp_allow_gui_input_;
  if (auto written = atomic_write_string(settings_path_, write_host_security_settings(s)); !written) {
    TAVO_LOG(log::Level::warn, "tavo::agent_host", "could not save host_security.json",
             {log::field("error", written.error())});
  }
}

void LocalAgentHostBackend::audit(std::string_view event, std::string_view subject,
                                  std::optional<std::string_view> detail) {
  remote::vault::append_security_audit_record(security_dir_, event, subject, detail);
}

void LocalAgentHostBackend::reset_auth_gates() {
  srv::clear_host_auth_brute_force_lockout(device_id_);
  srv::advance_host_reconnect_epoch();
}

// ---- status view and options ----

std::string LocalAgentHostBackend::current_host_name() {
  {
    std::shared_lock lock(name_mu_);
    if (!trim_white_space(host_name_).empty()) return host_name_;
  }
  return detect_local_device_name();
}

void LocalAgentHostBackend::set_host_name(std::string_view name, bool is_custom) {
  {
    std::unique_lock lock(name_mu_);
    host_name_ = std::string(name);
  }
  std::optional<std::string> pin;
  {
    std::shared_lock lock(pin_mu_);
    pin = security_pin_;
  }
  std::optional<std::string> custom;
  if (is_custom) custom = current_host_name();
  persist_security_settings_with_name(std::move(pin), std::move(custom));
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_security_options(std::optional<bool> dynamic_token,
                                                 std::optional<bool> manual_approval,
                                                 std::optional<bool> require_verify_same_account) {
  if (dynamic_token) {
    dynamic_token_enabled_ = *dynamic_token;
    if (*dynamic_token) {
      std::lock_guard lock(token_mu_);
      token_.keep_fresh(now());
    }
  }
  if (manual_approval) manual_approval_enabled_ = *manual_approval;
  if (require_verify_same_account) require_verify_for_same_account_ = *require_verify_same_account;
  reset_auth_gates();
  persist_security_settings();
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_host_preferences(std::optional<bool> remember_hosting_state,
                                                 std::optional<bool> close_to_tray,
                                                 std::optional<bool> silent_autostart) {
  if (remember_hosting_state) {
    remember_hosting_state_ = *remember_hosting_state;
    if (!*remember_hosting_state) {
      hosting_remembered_ = false;
    } else if (!paused() && trp_port() != 0) {
      hosting_remembered_ = true;
    }
  }
  if (close_to_tray) close_to_tray_ = *close_to_tray;
  if (silent_autostart) silent_autostart_ = *silent_autostart;
  persist_security_settings();
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_terminal_and_mcp_options(const TerminalAndMcpOptions& o) {
  const std::pair<const std::optional<bool>*, std::atomic<bool>*> map[] = {
      {&o.allow_remote_terminal, &allow_remote_terminal_},
      {&o.mcp_allowed, &mcp_allowed_},
      {&o.mcp_allow_terminal_exec, &mcp_allow_terminal_exec_},
      {&o.mcp_allow_file_read, &mcp_allow_file_read_},
      {&o.mcp_allow_file_write, &mcp_allow_file_write_},
      {&o.mcp_allow_screen_capture, &mcp_allow_screen_capture_},
      {&o.mcp_allow_gui_input, &mcp_allow_gui_input_},
  };
  for (auto [given, flag] : map) {
    if (*given) flag->store(**given);
  }
  persist_security_settings();
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::set_filesystem_scope(std::string_view scope) {
  {
    std::unique_lock lock(scope_mu_);
    filesystem_scope_ = srv::normalize_host_filesystem_scope(scope);
  }
  persist_security_settings();
  notify_guard_ui_changed();
}

std::string LocalAgentHostBackend::current_filesystem_scope() {
  std::shared_lock lock(scope_mu_);
  return srv::normalize_host_filesystem_scope(filesystem_scope_);
}

proto::records::McpTargetCapabilities LocalAgentHostBackend::current_mcp_capabilities() {
  const bool capturing = tavo_ios_is_capturing() != 0;
  proto::records::McpTargetCapabilities c;
  c.mcp_allowed = mcp_allowed_;
  c.allow_terminal_exec = mcp_allow_terminal_exec_;
  c.allow_file_read = mcp_allow_file_read_;
  c.allow_file_write = mcp_allow_file_write_;
  c.allow_screen_capture = capturing && mcp_allow_screen_capture_;
  c.allow_gui_input = mcp_allow_gui_input_;
  c.supports_input_ack = true;
  c.supports_action_sequence = true;
  if (!capturing) c.missing_permissions_hint = "OS screen capture or input permission not granted";
  return c;
}

Result<void> LocalAgentHostBackend::check_mcp_permission(bool mcp_origin, std::string_view capability) {
  if (paused()) return fail("AGENT_SHIELD_PAUSED: remote hosting is currently paused on the controlled host");
  if (!mcp_origin) return {};
  if (!mcp_allowed_) return fail("MCP_SCOPE_DENIED: AI MCP control is disabled in Security Center on the controlled host");
  const std::pair<std::string_view, const std::atomic<bool>*> switches[] = {
      {"terminal_exec", &mcp_allow_terminal_exec_}, {"terminal", &mcp_allow_terminal_exec_},
      {"file_read", &mcp_allow_file_read_},         {"file_write", &mcp_allow_file_write_},
      {"screen_capture", &mcp_allow_screen_capture_}, {"gui_input", &mcp_allow_gui_input_},
  };
  for (auto [name, flag] : switches) {
    if (name == capability && flag->load()) return {};
  }
  return fail("MCP_SCOPE_DENIED: scope '" + std::string(capability) + "' is not granted on the controlled host");
}

Result<std::string> LocalAgentHostBackend::open_local_terminal_co_view(std::string_view, std::string_view) {
  return fail("PLATFORM_CAP_UNSUPPORTED: local terminal co-viewing requires a desktop host");
}

AgentHostStatusView LocalAgentHostBackend::status_view() {
  AgentHostStatusView v;
  const std::uint16_t port = trp_port();
  const bool is_paused = paused();
  v.supported = true;
  v.host_id = device_id_;
  v.host_name = current_host_name();
  v.listening = port != 0 && !is_paused;
  v.shield_paused = is_paused;
  v.trp_port = port;
  v.hosting_remembered = hosting_remembered_;
  v.remember_hosting_state = remember_hosting_state_;
  v.close_to_tray = close_to_tray_;
  v.silent_autostart = silent_autostart_;
  v.active_controllers = active_controllers();
  v.has_static_pin = has_static_pin();
  v.has_custom_password = v.has_static_pin;
  v.dynamic_token_enabled = dynamic_token_enabled_;
  v.requires_pin = v.has_static_pin || v.dynamic_token_enabled;
  if (v.dynamic_token_enabled) {
    std::lock_guard lock(token_mu_);
    token_.keep_fresh(now());
    v.dynamic_token = token_display_form(token_.current);
    v.dynamic_token_expires_at_ms = token_.expires_at_ms;
  }
  // The stored switch, as the user set it (it also gates manual approval).
  v.manual_approval_enabled = manual_approval_enabled_;
  v.require_verify_for_same_account = require_verify_for_same_account_;
  v.self_hosted_security_enforced = self_hosted_enforced_;
  v.pending_approval = current_pending_approval_view();
  v.screen_capture_granted = tavo_ios_is_capturing() != 0;
  v.input_control_granted = true;
  v.bound_account_user_id = bound_account_user_id();
  v.blackout_enabled = blackout_enabled_;
  v.emergency_revoked_count = emergency_revoked_count_;
  {
    std::shared_lock lock(reason_mu_);
    v.last_disconnect_reason = last_disconnect_reason_;
  }
  v.input_events_received = input_events_received_;
  {
    std::lock_guard lock(launched_mu_);
    v.launched_packages = launched_packages_;
  }
  v.allow_remote_terminal = allow_remote_terminal_;
  v.mcp_allowed = mcp_allowed_;
  v.mcp_allow_terminal_exec = mcp_allow_terminal_exec_;
  v.mcp_allow_file_read = mcp_allow_file_read_;
  v.mcp_allow_file_write = mcp_allow_file_write_;
  v.mcp_allow_screen_capture = mcp_allow_screen_capture_;
  v.mcp_allow_gui_input = mcp_allow_gui_input_;
  if (identity_) v.host_identity_pubkey_hex = identity_->pubkey_hex();
  if (trusted_) v.trusted_controller_count = trusted_->list_active(now()).size();
  return v;
}

// ---- hosting state and the shell ----

void LocalAgentHostBackend::notify_guard_ui_changed() {
  std::shared_ptr<HostShell> shell;
  {
    std::shared_lock lock(shell_mu_);
    shell = shell_;
  }
  if (shell) shell->emit("agent-host-guard-updated", "null");
}

void LocalAgentHostBackend::attach_shell(std::shared_ptr<HostShell> shell) {
  std::unique_lock lock(shell_mu_);
  shell_ = std::move(shell);
}

void LocalAgentHostBackend::mark_hosting_remembered(bool remembered) {
  hosting_remembered_ = remembered;
  persist_security_settings();
  notify_guard_ui_changed();
}

bool LocalAgentHostBackend::should_auto_restore_hosting() const {
  return remember_hosting_state_.load() && hosting_remembered_.load();
}

srv::HostIdentity LocalAgentHostBackend::host_identity() {
  return srv::HostIdentity{device_id_, current_host_name(), platform_};
}

}  // namespace tavo::app
