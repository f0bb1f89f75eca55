#include "remote/server/request_handler.hpp"

#include "proto/messages/request_reader.hpp"
#include "remote/server/auth.hpp"

namespace tavo::remote::server {

namespace msg = proto::messages;

msg::TrpRpcMessage error_reply(std::string_view code, std::string_view message) {
  return msg::evt::Error{std::string(code), std::string(message)};
}

std::optional<RequestOutcome> request_gate(const HostSessionState& s) {
  RequestOutcome out;
  if (!s.authenticated) {
    out.replies.push_back(
        error_reply("unauthorized", "authenticate via Hello before invoking TRP commands"));
    return out;
  }
  if (!s.transcript_id) {
    out.replies.push_back(error_reply(
        "e2ee_required", "All TRP RPC commands require an established end-to-end encrypted TRP session"));
    out.close_after = true;
    return out;
  }
  return std::nullopt;
}

std::variant<RequestOutcome, msg::TrpRpcRequest> route_request(std::string_view text,
                                                               HostSessionState& session) {
  auto request = msg::read_request(text);
  if (!request) {
    RequestOutcome out;
    out.replies.push_back(error_reply("bad_request", msg::bad_request_message(request.error())));
    return out;
  }
  if (auto* hello = std::get_if<msg::req::Hello>(&*request)) return handle_hello(session, *hello);
  if (auto* submit = std::get_if<msg::req::SubmitAuth>(&*request))
    return handle_submit_auth(session, *submit);
  if (auto refused = request_gate(session)) return std::move(*refused);
  return std::move(*request);
}

boost::asio::awaitable<RequestOutcome> AuthOnlyRequestHandler::handle_rpc_text(
    std::string_view text, std::optional<std::uint64_t>, HostSessionState& session) {
  auto routed = route_request(text, session);
  if (auto* done = std::get_if<RequestOutcome>(&routed)) co_return std::move(*done);
  RequestOutcome out;
  out.replies.push_back(error_reply(
      "unsupported_request",
      "request not served by this host: " + std::string(msg::request_method(std::get<msg::TrpRpcRequest>(routed)))));
  co_return out;
}

}  // namespace tavo::remote::server
