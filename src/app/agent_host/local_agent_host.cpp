// Construction of the host from its parts, the status view, the option setters and the
// held-input watchdog.
#include "app/agent_host/local_agent_host.hpp"

#include "app/agent_host/host_security_settings.hpp"
#include "app/base/device_name.hpp"
#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/server/command_exec.hpp"

namespace tavo::app {
namespace {

// The owner's alone: uploads wait here before they reach their place.
const std::filesystem::path& created_dir(const std::filesystem::path& dir) {
  make_private_folder(dir);
  return dir;
}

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

// A revocation a restart would undo, with the file and cause of the save's sentence
// ("SAVE_FAILED: {file} was not saved: {cause}"); another error is the cause as it is.
UnsavedRevocationView unsaved_revocation_view(const TrustedControllerEntry& e, std::string_view error) {
  constexpr std::string_view kLead = "SAVE_FAILED: ", kMiddle = " was not saved: ";
  UnsavedRevocationView v{e.controller_id, e.display_name, "", std::string(error)};
  if (const auto at = error.find(kMiddle); error.starts_with(kLead) && at != std::string_view::npos) {
    v.file = std::string(error.substr(kLead.size(), at - kLead.size()));
    v.cause = std::string(error.substr(at + kMiddle.size()));
  }
  return v;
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
      platform_(config_.platform),
      desktop_(srv::is_desktop_platform(platform_)),
      staging_dir_(created_dir(config_.staging_dir)),
      security_dir_(choose_security_dir(staging_dir_)),
      settings_(security_dir_, config_.device_name),
      profile_(config_.device_id, config_.platform, staging_dir_, config_.bound_user_id, settings_),
      security_(HostSecurity::Links{settings_, shell_, profile_, security_dir_, [this] { return now(); },
                                    [this] { return paused(); },
                                    [this](std::string_view reason) { emergency_stop(reason); }},
                srv::is_desktop_platform(config_.platform)),
      media_(srv::is_desktop_platform(config_.platform), [this] { return now(); }, [this] { return paused(); }),
      files_(HostFiles::Links{settings_, config_.platform, staging_dir_, security_dir_, config_.home,
                              [this] { return paused(); }}),
      device_(HostDevice::Links{settings_, media_, files_, shell_, config_.platform, [this] { return paused(); }}),
      control_(HostControl::Links{settings_, security_, config_.platform, security_dir_, [this] { return now(); },
                                  [this] { return paused(); }}),
      sessions_(HostSessions::Links{shell_, security_, [this] { return now(); }, [this] { on_last_controller_gone(); }}) {}

LocalAgentHostBackend::~LocalAgentHostBackend() { stop_lan_listener(); }

srv::HostServices LocalAgentHostBackend::services() {
  auto self = shared_from_this();
  srv::HostServices s;
  s.identity = std::shared_ptr<srv::IdentityService>(self, &profile_);
  s.targets = std::shared_ptr<srv::TargetService>(self, &device_);
  s.files = std::shared_ptr<srv::FileService>(self, &files_);
  s.clipboard = std::shared_ptr<srv::ClipboardService>(self, &device_);
  s.frames = std::shared_ptr<srv::FrameService>(self, &media_);
  s.security = std::shared_ptr<srv::SecurityService>(self, &security_);
  s.displays = std::shared_ptr<srv::DisplayService>(self, &device_);
  s.controllers = std::shared_ptr<srv::ControllerLog>(self, &sessions_);
  s.control = std::shared_ptr<srv::ControlService>(self, &control_);
  return s;
}

std::uint64_t LocalAgentHostBackend::now() const {
  if (config_.clock) return config_.clock();
  const std::int64_t t = now_epoch_ms();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// ---- status view and options ----

std::string LocalAgentHostBackend::current_host_name() { return settings_.host_name(); }

Result<void> LocalAgentHostBackend::set_host_name(std::string_view name, bool is_custom) {
  // An empty custom name stores the name the device reports, as it is then shown.
  std::optional<std::string> custom;
  if (is_custom) custom = trim_white_space(name).empty() ? detect_local_device_name() : std::string(name);
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) {
    s.host_name = std::string(name);
    s.stored.custom_device_name = std::move(custom);
  }));
  notify_guard_ui_changed();
  return {};
}

Result<void> LocalAgentHostBackend::set_security_options(std::optional<bool> dynamic_token,
                                                         std::optional<bool> manual_approval,
                                                         std::optional<bool> require_verify_same_account) {
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) {
    if (dynamic_token) s.stored.dynamic_token_enabled = *dynamic_token;
    if (manual_approval) s.stored.manual_approval_enabled = *manual_approval;
    if (require_verify_same_account) s.stored.require_verify_for_same_account = *require_verify_same_account;
  }));
  if (dynamic_token && *dynamic_token) security_.keep_token_fresh();
  security_.reset_auth_gates();
  notify_guard_ui_changed();
  return {};
}

Result<void> LocalAgentHostBackend::set_host_preferences(std::optional<bool> remember_hosting_state,
                                                         std::optional<bool> close_to_tray,
                                                         std::optional<bool> silent_autostart) {
  const bool hosting = !paused() && trp_port() != 0;
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) {
    if (remember_hosting_state) {
      s.stored.remember_hosting_state = *remember_hosting_state;
      if (!*remember_hosting_state) {
        s.stored.hosting_remembered = false;
      } else if (hosting) {
        s.stored.hosting_remembered = true;
      }
    }
    if (close_to_tray) s.stored.close_to_tray = *close_to_tray;
    if (silent_autostart) s.stored.silent_autostart = *silent_autostart;
  }));
  notify_guard_ui_changed();
  return {};
}

Result<void> LocalAgentHostBackend::set_terminal_and_mcp_options(const TerminalAndMcpOptions& o) {
  using S = PersistedHostSecuritySettings;
  const std::pair<const std::optional<bool>*, bool S::*> map[] = {
      {&o.allow_remote_terminal, &S::allow_remote_terminal},
      {&o.mcp_allowed, &S::mcp_allowed},
      {&o.mcp_allow_terminal_exec, &S::mcp_allow_terminal_exec},
      {&o.mcp_allow_file_read, &S::mcp_allow_file_read},
      {&o.mcp_allow_file_write, &S::mcp_allow_file_write},
      {&o.mcp_allow_screen_capture, &S::mcp_allow_screen_capture},
      {&o.mcp_allow_gui_input, &S::mcp_allow_gui_input},
  };
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) {
    for (auto [given, field] : map) {
      if (*given) s.stored.*field = **given;
    }
  }));
  notify_guard_ui_changed();
  return {};
}

Result<void> LocalAgentHostBackend::set_filesystem_scope(std::string_view scope) {
  std::string normalized = srv::normalize_host_filesystem_scope(scope);
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) { s.stored.filesystem_scope = std::move(normalized); }));
  notify_guard_ui_changed();
  return {};
}

std::string LocalAgentHostBackend::current_filesystem_scope() { return settings_.filesystem_scope(); }

AgentHostStatusView LocalAgentHostBackend::status_view() {
  AgentHostStatusView v;
  const PersistedHostSecuritySettings s = settings_.snapshot().stored;
  const std::uint16_t port = trp_port();
  const bool is_paused = paused();
  v.supported = true;
  v.host_id = profile_.device_id();
  v.host_name = current_host_name();
  v.listening = port != 0 && !is_paused;
  v.shield_paused = is_paused;
  v.trp_port = port;
  v.hosting_remembered = s.hosting_remembered;
  v.remember_hosting_state = s.remember_hosting_state;
  v.close_to_tray = s.close_to_tray;
  v.silent_autostart = s.silent_autostart;
  v.active_controllers = active_controllers();
  v.has_static_pin = s.security_pin && !trim_white_space(*s.security_pin).empty();
  v.has_custom_password = v.has_static_pin;
  v.dynamic_token_enabled = s.dynamic_token_enabled;
  v.requires_pin = v.has_static_pin || v.dynamic_token_enabled;
  if (v.dynamic_token_enabled) {
    std::tie(v.dynamic_token, v.dynamic_token_expires_at_ms) = security_.shown_dynamic_token();
  }
  // The stored switch, as the user set it (it also gates manual approval).
  v.manual_approval_enabled = s.manual_approval_enabled;
  v.require_verify_for_same_account = s.require_verify_for_same_account;
  v.self_hosted_security_enforced = self_hosted_enforced_;
  v.pending_approval = current_pending_approval_view();
  v.screen_capture_granted = platform::bridge::is_capturing();
  v.input_control_granted = true;
  v.bound_account_user_id = bound_account_user_id();
  v.blackout_enabled = device_.blackout_enabled();
  v.emergency_revoked_count = sessions_.emergency_revoked_count();
  v.last_disconnect_reason = sessions_.last_disconnect_reason();
  v.input_events_received = control_.input_events_received();
  v.launched_packages = device_.launched_packages();
  v.allow_remote_terminal = s.allow_remote_terminal;
  v.mcp_allowed = s.mcp_allowed;
  v.mcp_allow_terminal_exec = s.mcp_allow_terminal_exec;
  v.mcp_allow_file_read = s.mcp_allow_file_read;
  v.mcp_allow_file_write = s.mcp_allow_file_write;
  v.mcp_allow_screen_capture = s.mcp_allow_screen_capture;
  v.mcp_allow_gui_input = s.mcp_allow_gui_input;
  v.host_identity_pubkey_hex = control_.identity_pubkey_hex();
  v.trusted_controller_count = security_.trusted_controller_count();
  v.remote_terminal_supported = desktop_;
  for (const auto& kept : kept_aside_files(security_dir_)) {
    v.settings_reset.push_back({kept.path.filename().string(), kept.kept_as.string(), kept.reason});
  }
  const auto unsaved = security_.unsaved_revocations();
  for (const auto& e : unsaved.entries) v.unsaved_revocations.push_back(unsaved_revocation_view(e, unsaved.error));
  return v;
}

// ---- hosting state and the shell ----

void LocalAgentHostBackend::attach_shell(std::shared_ptr<HostShell> shell) {
  const bool attached = shell != nullptr;
  shell_.attach(std::move(shell));
  if (attached && !watchdog_started_.exchange(true)) watchdog_tick();
}

namespace {
constexpr std::uint64_t kWatchdogPeriodMs = 2'000;
constexpr std::uint64_t kHeldInputLimitMs = 15'000;
}  // namespace

// Schedules the next look at held inputs. The shell runs it only while the host lives, so
// the chain ends with the host instead of keeping it alive.
void LocalAgentHostBackend::watchdog_tick() {
  shell_.run_after(kWatchdogPeriodMs, [this] {
    const std::uint64_t last = control_.last_input_at_ms();
    const std::uint64_t t = now();
    if (last != 0 && t > last && t - last > kHeldInputLimitMs) release_all_held_desktop_inputs();
    watchdog_tick();
  });
}

std::vector<std::string> LocalAgentHostBackend::lan_addrs_if_listening() {
  const std::uint16_t port = trp_port();
  if (port == 0 || paused()) return {};
  std::vector<std::string> out;
  for (const auto& ip : remote::net::detect_local_lan_ips()) {
    out.push_back(ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(port)
                             : ip.to_string() + ":" + std::to_string(port));
  }
  return out;
}

Result<void> LocalAgentHostBackend::mark_hosting_remembered(bool remembered) {
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) { s.stored.hosting_remembered = remembered; }));
  notify_guard_ui_changed();
  return {};
}

void LocalAgentHostBackend::save_unsaved_revocations() {
  // The page reads the status again: what it said about a revocation a restart would undo goes.
  if (const auto saved = security_.save_unsaved_revocations(); saved && *saved) notify_guard_ui_changed();
}

bool LocalAgentHostBackend::should_auto_restore_hosting() const { return settings_.should_auto_restore_hosting(); }

}  // namespace tavo::app
