#include "remote/server/request_dispatch.hpp"

#include <fmt/format.h>

#include "proto/records/trust.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/tunnels_loopback.hpp"

namespace tavo::remote::server {

namespace rec = proto::records;

using msg::RequestFamily;
using msg::RequestScope;

namespace {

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

}  // namespace

std::optional<std::string_view> required_scope_for_rpc(const msg::TrpRpcRequest& request) {
  return scope_text(msg::request_policy(request).scope);
}

std::optional<msg::TrpRpcMessage> check_file_rpc_mcp_and_lock_gate(ControlService& control,
                                                                   std::string_view target_id, bool mcp_origin,
                                                                   std::string_view permission, bool lock_verified) {
  if (auto allowed = control.check_mcp_permission(mcp_origin, permission); !allowed)
    return coded_error(allowed.error(), "PERM_MCP_DISABLED");
  if (!mcp_origin) return std::nullopt;
  const auto st = control.query_host_lock_state(target_id);
  if (!st || !st->user_logged_in || (st->screen_locked && !lock_verified))
    return error_of("HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED: verify system password or security code first");
  return std::nullopt;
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

  const OperationCtx op{session, req_id, config_};
  SessionTransfers& transfers = ctx.transfers;
  RequestOutcome out;
  switch (policy.family) {
    case RequestFamily::uploads: {
      const UploadServices uses{services.identity, services.targets, services.controllers, services.control};
      out.replies = co_await serve_upload_request(op, uses, transfers.uploads, request);
      break;
    }
    case RequestFamily::files: {
      const FileServices uses{services.files, services.controllers, services.control};
      out.replies = co_await serve_file_request(op, uses, transfers.downloads, request);
      break;
    }
    case RequestFamily::loopback_tunnels:
      out.replies = co_await serve_loopback_tunnel_request(op, *services.control, transfers.loopback, request);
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
