#include "remote/server/request_dispatch.hpp"

#include <fmt/format.h>

#include "proto/records/trust.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/tunnels_loopback.hpp"

namespace tavo::remote::server {

namespace rec = proto::records;

namespace {

template <class T>
bool is(const msg::TrpRpcRequest& r) {
  return std::holds_alternative<T>(r);
}

}  // namespace

std::optional<std::string_view> required_scope_for_rpc(const msg::TrpRpcRequest& request) {
  using namespace msg::req;
  if (is<Hello>(request) || is<SubmitAuth>(request) || is<ListTargets>(request) ||
      is<UnsubscribeStream>(request) || is<SetStreamQuality>(request) || is<SetCursorCapture>(request))
    return std::nullopt;
  if (is<SubscribeStream>(request) || is<ListApps>(request) || is<CaptureThumbnail>(request) ||
      is<InspectUiTree>(request) || is<ListDisplayModes>(request) || is<GetSystemTelemetry>(request))
    return rec::kScopeDesktopView;
  const std::size_t i = request.index();
  constexpr std::size_t kUploadInit = 11, kDownloadClose = 20, kTerminalFirst = 35, kExec = 44;
  if (i >= kUploadInit && i <= kDownloadClose) return rec::kScopeFileTransfer;
  if ((i >= kTerminalFirst && i <= kExec) || is<OpenLoopbackTunnel>(request) ||
      is<LoopbackTunnelWrite>(request) || is<CloseLoopbackTunnel>(request) || is<OpenTcpTunnel>(request))
    return rec::kScopeTerminalExec;
  return rec::kScopeDesktopControl;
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

  if (auto scope = required_scope_for_rpc(request)) {
    auto granted = security.check_controller_scope(session.controller_key, *scope);
    // Telemetry is a desktop view, but also what a terminal user looks at.
    if (!granted && is<msg::req::GetSystemTelemetry>(request))
      granted = security.check_controller_scope(session.controller_key, rec::kScopeTerminalExec);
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
  const std::size_t i = request.index();
  constexpr std::size_t kUploadInit = 11, kUploadCommit = 13, kListFiles = 14, kDownloadClose = 20;
  if (i >= kUploadInit && i <= kUploadCommit) {
    const UploadServices uses{services.identity, services.targets, services.controllers, services.control};
    out.replies = co_await serve_upload_request(op, uses, transfers.uploads, request);
  } else if (i >= kListFiles && i <= kDownloadClose) {
    const FileServices uses{services.files, services.controllers, services.control};
    out.replies = co_await serve_file_request(op, uses, transfers.downloads, request);
  } else if (is<msg::req::OpenLoopbackTunnel>(request) || is<msg::req::LoopbackTunnelWrite>(request) ||
             is<msg::req::CloseLoopbackTunnel>(request)) {
    out.replies = co_await serve_loopback_tunnel_request(op, *services.control, transfers.loopback, request);
  } else if (is<msg::req::OpenTcpTunnel>(request)) {
    const TcpTunnelServices uses{services.security, services.controllers, services.control};
    out.replies = co_await serve_tcp_tunnel_request(op, uses, transfers.tcp, request);
  } else if (i >= 35 && i <= 44) {
    const TerminalServices uses{services.identity, services.controllers, services.control};
    out.replies = co_await serve_terminal_request(op, uses, ctx.terminal, request);
  } else {
    const DeviceServices uses{services.targets,  services.clipboard,   services.frames, services.security,
                              services.displays, services.controllers, services.control};
    out.replies = co_await serve_device_request(op, uses, ctx.stream, ctx.clipboard, request);
  }
  co_return out;
}

}  // namespace tavo::remote::server
