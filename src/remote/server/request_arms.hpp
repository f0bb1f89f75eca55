#pragma once
// Inside the request handling: what one operation gets (its session's facts, its request
// id, the handler's settings) and the operations of each group of requests, each handed
// only the pieces of the session it keeps. Blocking backend work runs on the blocking pool;
// a task that throws is answered with "internal".

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/request_dispatch.hpp"
#include "remote/server/request_errors.hpp"
#include "remote/server/request_handler.hpp"

namespace tavo::remote::server {

namespace msg = proto::messages;
using Replies = std::vector<msg::TrpRpcMessage>;

struct OperationCtx {
  const SessionFacts& session;
  std::optional<std::uint64_t> req_id;
  const HostRequestConfig& cfg;

  bool lock_verified() const { return session.terminal.lock_verified; }
};

inline Replies one(msg::TrpRpcMessage m) {
  Replies r;
  r.push_back(std::move(m));
  return r;
}

/// Sends one message later, with `req_id`; false when the session is gone.
inline bool send_one_later(EventQueue& events, std::optional<std::uint64_t> req_id, msg::TrpRpcMessage m) {
  std::vector<msg::TrpRpcMessage> batch;
  batch.push_back(std::move(m));
  return events.push(EventBatch{req_id, std::move(batch)});
}

inline msg::TrpRpcMessage error_of(std::string_view code, std::string_view message) {
  return msg::evt::Error{std::string(code), std::string(message)};
}

inline msg::TrpRpcMessage action_ok(std::string_view action, std::string_view detail) {
  return msg::evt::ActionOk{std::string(action), std::string(detail)};
}

/// Runs `fn` on the blocking pool: its value, or the text of what it threw.
template <class Fn>
boost::asio::awaitable<Result<std::invoke_result_t<Fn>>> blocking_task(Fn fn) {
  try {
    auto value = co_await run_blocking(std::move(fn));
    co_return Result<std::invoke_result_t<Fn>>(std::in_place, std::move(value));
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  } catch (...) {
    co_return fail(std::string("blocking task failed"));
  }
}

// The services each group of requests uses. Background work keeps its own copies.
struct DeviceServices {
  std::shared_ptr<TargetService> targets;
  std::shared_ptr<ClipboardService> clipboard;
  std::shared_ptr<FrameService> frames;
  std::shared_ptr<SecurityService> security;
  std::shared_ptr<DisplayService> displays;
  std::shared_ptr<ControllerLog> controllers;
  std::shared_ptr<ControlService> control;
};
struct UploadServices {
  std::shared_ptr<IdentityService> identity;  // the staging folder
  std::shared_ptr<TargetService> targets;
  std::shared_ptr<ControllerLog> controllers;
  std::shared_ptr<ControlService> control;  // the commit's gate, on its upload's own origin
};
struct FileServices {
  std::shared_ptr<FileService> files;
  std::shared_ptr<ControllerLog> controllers;
};
struct TcpTunnelServices {
  std::shared_ptr<SecurityService> security;  // blocked dials are security events
  std::shared_ptr<ControllerLog> controllers;
  std::shared_ptr<ControlService> control;
};
struct TerminalServices {
  std::shared_ptr<IdentityService> identity;
  std::shared_ptr<ControllerLog> controllers;
  std::shared_ptr<ControlService> control;
};

// The operations, by group, with the services each group uses and the piece of the
// session it keeps.
boost::asio::awaitable<Replies> serve_device_request(const OperationCtx& ctx, const DeviceServices& services,
                                                     StreamSlots& stream, ClipboardSync& clipboard,
                                                     msg::TrpRpcRequest& request);
boost::asio::awaitable<Replies> serve_upload_request(const OperationCtx& ctx, const UploadServices& services,
                                                     SessionUploads& uploads, msg::TrpRpcRequest& request);
boost::asio::awaitable<Replies> serve_file_request(const OperationCtx& ctx, const FileServices& services,
                                                   const std::shared_ptr<SessionDownloads>& downloads,
                                                   msg::TrpRpcRequest& request);
boost::asio::awaitable<Replies> serve_loopback_tunnel_request(const OperationCtx& ctx,
                                                              std::shared_ptr<HostLoopbackTunnels>& loopback,
                                                              msg::TrpRpcRequest& request);
boost::asio::awaitable<Replies> serve_tcp_tunnel_request(const OperationCtx& ctx, const TcpTunnelServices& services,
                                                         std::unique_ptr<SessionTcpTunnels>& tunnels,
                                                         msg::TrpRpcRequest& request);
boost::asio::awaitable<Replies> serve_terminal_request(const OperationCtx& ctx, const TerminalServices& services,
                                                       TerminalAccess& access, msg::TrpRpcRequest& request);

}  // namespace tavo::remote::server
