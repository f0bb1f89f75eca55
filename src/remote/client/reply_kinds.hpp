#pragma once
// Which events can answer which request. A reply that carries its request id is matched
// by the id alone; one without an id (older hosts) completes a waiting call only when it
// is a possible answer to that call's request, so an unsolicited push never completes an
// unrelated call.

#include <cstddef>

namespace tavo::remote::client {

/// `request_index`: the TrpRpcRequest alternative (0 to 49); `event_index`: the
/// TrpRpcMessage alternative (0 to 29). `error` answers every request.
bool is_possible_reply(std::size_t request_index, std::size_t event_index);

/// A reply that carries the call's id but does not end it: after a resolution change the
/// host sends the new target list (which the session caches) ahead of its acknowledgement.
bool is_interim_reply(std::size_t request_index, std::size_t event_index);

}  // namespace tavo::remote::client
