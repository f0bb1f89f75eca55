#include "remote/server/request_handler.hpp"

namespace tavo::remote::server {

namespace msg = proto::messages;

msg::TrpRpcMessage error_reply(std::string_view code, std::string_view message) {
  return msg::evt::Error{std::string(code), std::string(message)};
}

boost::asio::awaitable<RequestOutcome> AuthOnlyRequestHandler::handle_request(msg::TrpRpcRequest& request,
                                                                              std::optional<std::uint64_t>,
                                                                              RequestContext) {
  RequestOutcome out;
  out.replies.push_back(
      error_reply("unsupported_request", "request not served by this host: " + std::string(msg::request_method(request))));
  co_return out;
}

}  // namespace tavo::remote::server
