#include "app/commands/agent_host.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/commands/answers.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/unicode_nfc.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"
#include "proto/pin/strong_pin.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/server/path_env.hpp"

namespace tavo::app::commands {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kNothingAdmitsText = "请先登录账号，或开启安全码 / 5分钟安全令牌 / 手动接收申请";
constexpr std::string_view kEmergencyStopReason = "manual_emergency_stop";
constexpr std::string_view kDisconnectReason = "host_user_disconnect_session";

/// The trimmed reason the page gave, or `fallback` when it gave none or a blank one.
std::string reason_or(const std::optional<std::string>& given, std::string_view fallback) {
  const std::string_view t = given ? trim_white_space(*given) : std::string_view();
  return std::string(t.empty() ? fallback : t);
}

/// No account binding, PIN or dynamic token, and paused: no controller could be admitted.
bool admits_nobody(LocalAgentHostBackend& host) {
  return !host.bound_account_user_id() && !host.has_static_pin() && !host.current_dynamic_token() &&
         host.is_shield_paused();
}

CommandResult view_answer(LocalAgentHostBackend& host) { return record_value(host.status_view()); }

awaitable<CommandResult> get_agent_host_status(CommandCall call) {
  co_return view_answer(call.owners.agent_host());
}

awaitable<CommandResult> stop_all_agent_sessions(CommandCall call) {
  const std::string reason = reason_or(call.args.opt_text(0), kEmergencyStopReason);
  TRY_CO(auto view, stop_all_agent_sessions_inner(call.owners.account(), call.owners.agent_host(), reason));
  co_return record_value(view);
}

awaitable<CommandResult> disconnect_active_agent_sessions(CommandCall call) {
  const std::string reason = reason_or(call.args.opt_text(0), kDisconnectReason);
  co_return record_value(disconnect_active_agent_sessions_inner(call.owners.agent_host(), reason));
}

awaitable<CommandResult> resume_agent_hosting(CommandCall call) {
  TRY_CO(auto view, resume_agent_hosting_inner(call.owners.account(), call.owners.agent_host()));
  co_return record_value(view);
}

awaitable<CommandResult> set_agent_host_preferences(CommandCall call) {
  const auto& a = call.args;
  // launchAtLogin (argument 1) has no effect here: this platform starts no app at login.
  LocalAgentHostBackend& host = call.owners.agent_host();
  TRY_CO_VOID(host.set_host_preferences(a.opt_bool(0), a.opt_bool(2), a.opt_bool(3)));
  co_return view_answer(host);
}

// This platform has no separate host-guard window to fold.
awaitable<CommandResult> set_host_guard_collapsed(CommandCall) { co_return boost::json::value(nullptr); }

awaitable<CommandResult> set_agent_security_pin(CommandCall call) {
  const std::optional<std::string> given = call.args.opt_text(0);
  const std::string_view pin = given ? trim_white_space(*given) : std::string_view();
  LocalAgentHostBackend& host = call.owners.agent_host();
  if (pin.empty()) {
    TRY_CO_VOID(host.set_security_pin(std::nullopt));
  } else {
    // The rule's texts name no part of the PIN, so they reach the page as they are. The
    // rule holds for the form the PIN is compared in (NFC), which a PIN typed decomposed
    // is longer than; the host keeps it as typed, for controllers that prove it so.
    {
      const remote::e2ee::WipedText composed(to_nfc(pin));
      auto valid = proto::pin::validate_strong_security_pin(composed.text);
      if (!valid) co_return std::unexpected(std::move(valid.error()));
      remote::e2ee::zeroize_string(*valid);
    }
    TRY_CO_VOID(host.set_security_pin(pin));
  }
  if (admits_nobody(host)) host.stop_lan_listener();
  co_return view_answer(host);
}

awaitable<CommandResult> set_agent_security_options(CommandCall call) {
  const auto& a = call.args;
  LocalAgentHostBackend& host = call.owners.agent_host();
  TRY_CO_VOID(host.set_security_options(a.opt_bool(0), a.opt_bool(1), a.opt_bool(2)));
  co_return view_answer(host);
}

awaitable<CommandResult> rotate_agent_dynamic_token(CommandCall call) {
  LocalAgentHostBackend& host = call.owners.agent_host();
  TRY_CO_VOID(host.rotate_dynamic_token_now());
  co_return view_answer(host);
}

awaitable<CommandResult> set_agent_terminal_and_mcp_options(CommandCall call) {
  const auto& a = call.args;
  LocalAgentHostBackend& host = call.owners.agent_host();
  TRY_CO_VOID(host.set_terminal_and_mcp_options({a.opt_bool(0), a.opt_bool(1), a.opt_bool(2), a.opt_bool(3),
                                                  a.opt_bool(4), a.opt_bool(5), a.opt_bool(6)}));
  // The mesh registration carries the permissions (nothing while signed out).
  call.owners.account().announce_hosting();
  co_return view_answer(host);
}

// Only the id and the decision are read: the page offers no trust choice here, so an
// approval never makes a controller trusted on the page's word.
awaitable<CommandResult> resolve_incoming_control_approval(CommandCall call) {
  LocalAgentHostBackend& host = call.owners.agent_host();
  (void)host.resolve_manual_approval(call.args.text(0), call.args.boolean(1));
  co_return view_answer(host);
}

constexpr AsyncBodyEntry kAgentHostAsyncBodies[] = {
    {"get_agent_host_status", &get_agent_host_status},
    {"stop_all_agent_sessions", &stop_all_agent_sessions},
    {"disconnect_active_agent_sessions", &disconnect_active_agent_sessions},
    {"resume_agent_hosting", &resume_agent_hosting},
    {"set_agent_host_preferences", &set_agent_host_preferences},
    {"set_host_guard_collapsed", &set_host_guard_collapsed},
    {"set_agent_security_pin", &set_agent_security_pin},
    {"set_agent_security_options", &set_agent_security_options},
    {"rotate_agent_dynamic_token", &rotate_agent_dynamic_token},
    {"set_agent_terminal_and_mcp_options", &set_agent_terminal_and_mcp_options},
    {"resolve_incoming_control_approval", &resolve_incoming_control_approval},
};

}  // namespace

std::span<const AsyncBodyEntry> agent_host_async_bodies() { return kAgentHostAsyncBodies; }

Result<AgentHostStatusView> resume_agent_hosting_inner(AccountStore& account, LocalAgentHostBackend& host) {
  if (auto missing = remote::server::validate_host_permissions("ios", platform::bridge::is_capturing(), true))
    return fail(std::move(*missing));
  const bool has_standby = account.standby_config().has_value();
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<std::string> cloud_url;
  {
    const AccountSessionView stored = account.view();
    lease = stored.lease;
    cloud_url = stored.cloud_url;
  }
  if (lease) account.bind_host_to_verified_lease(lease, cloud_url);
  if (!has_standby && admits_nobody(host)) return fail(std::string(kNothingAdmitsText));
  // Remembered before it starts: hosting the next start would not resume is refused with
  // the reason, nothing started.
  if (host.status_view().remember_hosting_state) TRY_VOID(host.mark_hosting_remembered(true));

  // A listener that cannot be bound leaves the host not listening; the view shows it.
  (void)host.start_lan_listener(kPreferredHostPort);
  host.notify_guard_ui_changed();
  account.reconfigure_standby();
  account.announce_hosting();
  return host.status_view();
}

Result<AgentHostStatusView> stop_all_agent_sessions_inner(AccountStore& account, LocalAgentHostBackend& host,
                                                          std::string_view reason) {
  account.shut_down_mesh_agent();
  account.stop_standby_worker();
  // The stop never waits for the disk; only what the next start does depends on it.
  const auto forgotten = host.mark_hosting_remembered(false);  // persists and announces the change
  host.emergency_stop(reason);
  // Re-announces the device (while a cloud session exists) as a host that does not listen.
  account.announce_hosting();
  if (!forgotten) return fail(forgotten.error() + "; hosting stopped, but it resumes at the next start");
  return host.status_view();
}

AgentHostStatusView disconnect_active_agent_sessions_inner(LocalAgentHostBackend& host, std::string_view reason) {
  const bool was_paused = host.is_shield_paused();
  host.disconnect_active_controllers(reason);
  if (!was_paused && host.trp_port() == 0) (void)host.start_lan_listener(kPreferredHostPort);
  host.notify_guard_ui_changed();
  return host.status_view();
}

void try_auto_restore_agent_hosting(RemoteAppState& state) {
  LocalAgentHostBackend& host = *state.agent_host;
  if (!host.should_auto_restore_hosting()) return;
  if (!host.is_shield_paused() && host.trp_port() != 0) return;
  (void)resume_agent_hosting_inner(state.account, host);
}

}  // namespace tavo::app::commands
