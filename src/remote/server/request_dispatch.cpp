#include "remote/server/request_dispatch.hpp"

#include <fmt/format.h>

#include "proto/records/trust.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/tunnels_loopback.hpp"

namespace tavo::remote::server {

namespace rec = proto::records;
using msg::AgentRight;
using msg::RequestFamily;
using msg::RequestScope;
using msg::ScreenLockRule;
using msg::TerminalSwitch;

namespace {

constexpr std::string_view kLocked = "HOST_SCREEN_LOCKED: verify system password or security code first";

std::optional<std::string_view> scope_text(RequestScope scope) {
  switch (scope) {
    case RequestScope::none: return std::nullopt;
    case RequestScope::desktop_view: return rec::kScopeDesktopView;
    case RequestScope::desktop_control: return rec::kScopeDesktopControl;
    case RequestScope::file_transfer: return rec::kScopeFileTransfer;
    case RequestScope::terminal_exec: return rec::kScopeTerminalExec;
  }
  return std::nullopt;
}

std::string_view right_text(AgentRight right) {
  switch (right) {
    case AgentRight::none: return "";
    case AgentRight::file_read: return "file_read";
    case AgentRight::file_write: return "file_write";
    case AgentRight::screen_capture: return "screen_capture";
    case AgentRight::gui_input: return "gui_input";
    case AgentRight::terminal_exec: return "terminal_exec";
  }
  return "";
}

// The screen and input rights are refused as a scope the agent lacks; the others keep the
// code their refusal begins with. A power right's refusal takes the form of the first.
msg::TrpRpcMessage right_refusal(AgentRight right, std::string_view text) {
  if (right == AgentRight::screen_capture || right == AgentRight::gui_input) return error_of("MCP_SCOPE_DENIED", text);
  return coded_error(text, "PERM_MCP_DISABLED");
}

std::optional<msg::TrpRpcMessage> switch_refusal(ControlService& control, TerminalSwitch terminal) {
  if (terminal == TerminalSwitch::none) return std::nullopt;
  if (!control.allows_remote_terminal()) {
    switch (terminal) {
      case TerminalSwitch::commands: return error_of("PERM_TERMINAL_DISABLED", "被控端未开启远程命令执行");
      case TerminalSwitch::loopback_tunnels:
        return error_of("PERM_TERMINAL_DISABLED",
                        "PERM_TERMINAL_DISABLED: remote terminal and loopback tunnels are disabled on host");
      case TerminalSwitch::tcp_forwarding:
        return error_of("PERM_TERMINAL_DISABLED",
                        "PERM_TERMINAL_DISABLED: remote terminal and TCP port forwarding are disabled on host");
      case TerminalSwitch::none:
      case TerminalSwitch::terminals:
        return error_of("PERM_TERMINAL_DISABLED",
                        "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host");
    }
  }
  if (terminal == TerminalSwitch::tcp_forwarding && control.tcp_tunnel_scope() == "disabled")
    return error_of("PERM_TUNNEL_TARGET_BLOCKED",
                    "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
  return std::nullopt;
}

std::optional<msg::TrpRpcMessage> lock_refusal(ControlService& control, ScreenLockRule rule, const GateInput& in,
                                               bool lock_verified) {
  if (rule == ScreenLockRule::none || (rule == ScreenLockRule::agents && !in.mcp_origin)) return std::nullopt;
  const auto st = control.query_host_lock_state(in.target_id);
  const bool logged_in = st && st->user_logged_in;
  const bool unlocked = st && (!st->screen_locked || lock_verified);
  if (rule == ScreenLockRule::login_then_screen && !logged_in)
    return error_of("HOST_USER_NOT_LOGGED_IN", "HOST_USER_NOT_LOGGED_IN: no active user session on controlled host");
  if (rule != ScreenLockRule::screen && !logged_in) return error_of("HOST_SCREEN_LOCKED", kLocked);
  if (!unlocked) return error_of("HOST_SCREEN_LOCKED", kLocked);
  return std::nullopt;
}

// A gate reads only what its request carries: an agent right needs the request's origin, a
// lock rule its target, a power right its key combination; and a request that says it
// comes from an agent asks a right.
template <class T>
constexpr bool gate_fits_request() {
  constexpr msg::AgentGate gate = T::policy.gate;
  constexpr bool has_origin = requires(const T& r) { r.mcp_origin; };
  if constexpr (gate.subject != msg::GateSubject::request) return !has_origin;
  constexpr bool has_target = requires(const T& r) { r.target_id; };
  constexpr bool has_combo = requires(const T& r) { r.combo; };
  return has_origin == (gate.right != AgentRight::none) &&
         (gate.lock == ScreenLockRule::none || has_target) &&
         (gate.power_right == AgentRight::none || has_combo);
}

static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return (gate_fits_request<std::variant_alternative_t<I, msg::TrpRpcRequest>>() && ...);
}(std::make_index_sequence<msg::kRequestCount>{}), "a request's agent gate reads what the request does not carry");

template <class T>
GateInput gate_input_of(const T& r) {
  GateInput in;
  if constexpr (requires { r.target_id; }) in.target_id = r.target_id;
  if constexpr (requires { r.mcp_origin; }) in.mcp_origin = r.mcp_origin;
  if constexpr (requires { r.combo; }) in.power_combo = r.combo == "sleep" || r.combo == "hibernate";
  return in;
}

}  // namespace

std::optional<std::string_view> required_scope_for_rpc(const msg::TrpRpcRequest& request) {
  return scope_text(msg::request_policy(request).scope);
}

std::optional<msg::TrpRpcMessage> agent_gate_refusal(const msg::AgentGate& gate, ControlService& control,
                                                     const GateInput& input, bool lock_verified) {
  if (gate.right != AgentRight::none) {
    auto allowed = control.check_mcp_permission(input.mcp_origin, right_text(gate.right));
    if (!allowed && input.power_combo && gate.power_right != AgentRight::none)
      allowed = control.check_mcp_permission(input.mcp_origin, right_text(gate.power_right));
    if (!allowed) return right_refusal(gate.right, allowed.error());
  }
  if (auto refused = switch_refusal(control, gate.terminal)) return refused;
  return lock_refusal(control, gate.lock, input, lock_verified);
}

void SessionTransfers::end_session() {
  std::error_code ec;
  for (const auto& [id, up] : uploads.in_flight) std::filesystem::remove(up.part_path, ec);
  uploads.in_flight.clear();
  downloads->ended = true;
  for (const auto& [id, down] : downloads->open)
    if (down.remove_after) std::filesystem::remove(down.path, ec);
  downloads->open.clear();
  downloads->preparing.clear();
  if (loopback) loopback->close_all();
  if (tcp) tcp->close_all();
}

boost::asio::awaitable<RequestOutcome> HostRequestDispatcher::handle_request(msg::TrpRpcRequest& request,
                                                                             std::optional<std::uint64_t> req_id,
                                                                             RequestContext ctx) {
  const SessionFacts& session = ctx.session;
  const HostServices& services = ctx.services;
  SecurityService& security = *services.security;

  const msg::RequestPolicy& policy = msg::request_policy(request);
  if (auto scope = scope_text(policy.scope)) {
    auto granted = security.check_controller_scope(session.controller_key, *scope);
    if (auto second = scope_text(policy.second_scope); !granted && second)
      granted = security.check_controller_scope(session.controller_key, *second);
    if (!granted) {
      security.on_security_event("scope_denied", session.session_id,
                                fmt::format("scope={} err={}", *scope, granted.error()));
      RequestOutcome out;
      out.replies.push_back(error_of("scope_denied", granted.error()));
      co_return out;
    }
  }

  RequestOutcome out;
  if (policy.gate.subject == msg::GateSubject::request) {
    const GateInput input = std::visit([](const auto& r) { return gate_input_of(r); }, request);
    if (auto refused = agent_gate_refusal(policy.gate, *services.control, input, session.terminal.lock_verified)) {
      out.replies.push_back(std::move(*refused));
      co_return out;
    }
  }

  const OperationCtx op{session, req_id, config_};
  SessionTransfers& transfers = ctx.transfers;
  switch (policy.family) {
    case RequestFamily::uploads: {
      const UploadServices uses{services.identity, services.targets, services.controllers, services.control};
      out.replies = co_await serve_upload_request(op, uses, transfers.uploads, request);
      break;
    }
    case RequestFamily::files: {
      const FileServices uses{services.files, services.controllers};
      out.replies = co_await serve_file_request(op, uses, transfers.downloads, request);
      break;
    }
    case RequestFamily::loopback_tunnels:
      out.replies = co_await serve_loopback_tunnel_request(op, transfers.loopback, request);
      break;
    case RequestFamily::tcp_tunnels: {
      const TcpTunnelServices uses{services.security, services.controllers, services.control};
      out.replies = co_await serve_tcp_tunnel_request(op, uses, transfers.tcp, request);
      break;
    }
    case RequestFamily::terminals: {
      const TerminalServices uses{services.identity, services.controllers, services.control};
      out.replies = co_await serve_terminal_request(op, uses, ctx.terminal, request);
      break;
    }
    case RequestFamily::session:  // the session's own, never handed on; the device arm refuses them
    case RequestFamily::device: {
      const DeviceServices uses{services.targets,  services.clipboard,   services.frames, services.security,
                                services.displays, services.controllers, services.control};
      out.replies = co_await serve_device_request(op, uses, ctx.stream, ctx.clipboard, request);
      break;
    }
  }
  co_return out;
}

}  // namespace tavo::remote::server
