#pragma once
// The seam between a host session and the handling of its requests. The session reads
// every request text, serves hello and submit_auth itself (auth.hpp), refuses the rest
// while the request gate is closed, and hands each request that passed to one
// HostRequestHandler together with a RequestContext; it queues the replies returned, in
// order, with the request's "req_id"; `close_after` ends the session after them.
// The full request dispatch of the host implements this interface; the handler here
// refuses every request, so a host without the dispatch still admits controllers and
// stays closed to the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

/// What every request may read of its session: the link, the admitted controller and the
/// queues that carry later answers. Read-only: the authentication slots are changed by the
/// session and its authentication steps alone.
struct SessionFacts {
  const std::string& session_id;
  const std::shared_ptr<AuthBruteForceGuard>& guard;  // the host's, shared by its sessions
  const PeerAddress& peer_ip;
  const std::optional<e2ee::TranscriptId>& transcript_id;
  const std::optional<std::string>& controller_key;
  const std::string& client_platform;  // the controller's own claim: it only narrows rights
  const TerminalAccess& terminal;      // the screen-lock check, kept by the terminal requests
  const std::shared_ptr<ControlQueue>& control;
  const std::shared_ptr<EventQueue>& events;
  const std::shared_ptr<PtyEventQueue>& pty_events;
};

/// A request's view of its session: the host's services, the facts, read-only, and the
/// pieces the requests keep, writable. Each group of requests is handed only the services
/// it uses.
struct RequestContext {
  const HostServices& services;
  SessionFacts session;
  StreamSlots& stream;
  ClipboardSync& clipboard;
  TerminalAccess& terminal;
  SessionTransfers& transfers;
};

class HostRequestHandler {
 public:
  virtual ~HostRequestHandler() = default;
  /// Serves one request of an admitted session; runs on the session's strand and may wait
  /// (the session waits).
  virtual boost::asio::awaitable<RequestOutcome> handle_request(proto::messages::TrpRpcRequest& request,
                                                                std::optional<std::uint64_t> req_id,
                                                                RequestContext ctx) = 0;
};

/// One error reply.
proto::messages::TrpRpcMessage error_reply(std::string_view code, std::string_view message);

/// Answers every request with "unsupported_request".
class AuthOnlyRequestHandler final : public HostRequestHandler {
 public:
  boost::asio::awaitable<RequestOutcome> handle_request(proto::messages::TrpRpcRequest& request,
                                                        std::optional<std::uint64_t> req_id,
                                                        RequestContext ctx) override;
};

}  // namespace tavo::remote::server
