#pragma once
// The authentication of a controller on an E2EE-established connection: `hello`, then
// optionally `submit_auth` or the host user's decision. The order of the checks and every
// refusal's code and text are fixed; so is which refusals close the connection. A
// controller is admitted by same-account lease, by the backend waiving verification, by
// a trusted key or a reconnect ticket, by a PIN or token bound to the channel, or by
// manual approval. Failed credentials count in the host's brute-force guard.
//
// The functions change the session's authentication slots and return the replies; the
// session attaches a newly admitted controller before it queues them.

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "json/read_error.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/request_handler.hpp"
#include "remote/server/session_state.hpp"

namespace tavo::remote::server {

/// The common first steps of every request once its text is read: answer an unreadable one
/// ("bad_request"), serve hello and submit_auth, apply the gate. Returns the outcome when it
/// is decided here, else the request for the session's request handler.
std::variant<RequestOutcome, proto::messages::TrpRpcRequest> route_request(
    std::expected<proto::messages::TrpRpcRequest, json::ReadError> read, HostSessionState& session);

/// The refusals every request but hello and submit_auth meets first: not authenticated
/// ("unauthorized", the connection stays), authenticated without E2EE ("e2ee_required",
/// the connection closes). None when the request may go on.
std::optional<RequestOutcome> request_gate(const HostSessionState& session);

RequestOutcome handle_hello(HostSessionState& s, const proto::messages::req::Hello& hello);
RequestOutcome handle_submit_auth(HostSessionState& s,
                                  const proto::messages::req::SubmitAuth& submit);

/// What became of a pending authentication the session was watching.
struct PendingResolution {
  std::optional<proto::messages::evt::Welcome> deferred_welcome;  // admitted
  std::optional<proto::messages::TrpRpcMessage> refusal;          // sent without req_id
  bool close = false;
};

/// Looks at the pending authentication's decision and deadline (at `now`); none while it
/// still waits or when nothing is pending.
std::optional<PendingResolution> poll_pending_auth(HostSessionState& s, SteadyTime now);

/// The controller name as kept: trimmed, its first 64 characters, "TaVo Controller" when
/// empty.
std::string normalized_controller_name(std::string_view raw);

}  // namespace tavo::remote::server
