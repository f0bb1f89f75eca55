#pragma once
// The controller's reader of a host's event text: the envelope ({"event", "data"} in either
// order, or the array form) and the data record of each of the thirty events, with the
// exact error texts of the protocol. Data before the event name (the host's numbered
// replies) is read through a buffered value by the same table-driven record readers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "json/read_error.hpp"
#include "json/value_tree.hpp"
#include "proto/messages/event.hpp"

namespace tavo::proto::messages {

/// One event text as read: the message or its one read error, and the request id that the
/// text carries at its top level ("req_id", an unsigned integer). The id is found even
/// when the message cannot be read, so that the session can log the error and fail the
/// call that waits for the answer instead of dropping it unseen.
struct EventRead {
  std::expected<TrpRpcMessage, json::ReadError> message;
  std::optional<std::uint64_t> req_id;
};

/// Reads one whole event text (UTF-8). Never throws and never recurses on the input; at
/// most 127 arrays and objects may be open at once (values skipped under unknown keys do
/// not count; a data value held before the event name counts whole). The error's text()
/// is the message with its " at line L column C" suffix.
EventRead read_event_detailed(std::string_view text);

/// The message, or the error as its text form (the wait for welcome ends with it).
Result<TrpRpcMessage> read_event(std::string_view text);

/// The data reader of event `index` (0 to 29) on a buffered value: the event's message,
/// or the first fault's message without a position.
Result<TrpRpcMessage> read_event_data(std::size_t index, json::ValueRef data);

}  // namespace tavo::proto::messages
