#pragma once
// The seam between a host session and the handling of its requests. The session hands
// every request text (with the "req_id" it read) to one HostRequestHandler and queues the
// replies it returns, in order, with that id; `close_after` ends the session after them.
// The full request dispatch of the host implements this interface; the handler here
// serves the authentication requests and refuses everything else with the request gate,
// so a host without the dispatch still admits controllers and stays closed to the rest.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/session_state.hpp"

namespace tavo::remote::server {

struct RequestOutcome {
  std::vector<proto::messages::TrpRpcMessage> replies;
  bool close_after = false;
};

class HostRequestHandler {
 public:
  virtual ~HostRequestHandler() = default;
  /// Serves one request; runs on the session's strand and may wait (the session waits).
  virtual boost::asio::awaitable<RequestOutcome> handle_rpc_text(
      std::string_view text, std::optional<std::uint64_t> req_id, HostSessionState& session) = 0;
};

/// One error reply.
proto::messages::TrpRpcMessage error_reply(std::string_view code, std::string_view message);

/// The refusals every request but hello and submit_auth meets first: not authenticated
/// ("unauthorized", the connection stays), authenticated without E2EE ("e2ee_required",
/// the connection closes). None when the request may go on.
std::optional<RequestOutcome> request_gate(const HostSessionState& session);

/// Reads the request; "bad_request" for an unreadable one; hello and submit_auth go to the
/// authentication steps; everything else meets the gate and then "unsupported_request".
class AuthOnlyRequestHandler final : public HostRequestHandler {
 public:
  boost::asio::awaitable<RequestOutcome> handle_rpc_text(std::string_view text,
                                                         std::optional<std::uint64_t> req_id,
                                                         HostSessionState& session) override;
};

/// The common first steps of every handler: read, route the two authentication requests,
/// apply the gate. Returns the outcome when it is decided there, else the read request.
std::variant<RequestOutcome, proto::messages::TrpRpcRequest> route_request(
    std::string_view text, HostSessionState& session);

}  // namespace tavo::remote::server
