#pragma once
// The host's reader of a controller's request text: the envelope ({"method", "params"} in
// either order, or the array form) and the parameter record of each alternative, with
// the exact error texts that reach the controller inside a "bad_request" answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/read_error.hpp"
#include "proto/messages/request.hpp"

namespace tavo::proto::messages {

/// Reads one whole request text (valid UTF-8). Never throws; every failure is one read
/// error whose text() is the message with its " at line L column C" suffix. Nesting is
/// limited to 127 open arrays and objects, skipped values included.
std::expected<TrpRpcRequest, json::ReadError> read_request_detailed(std::string_view text);

/// The same with the error as its text form.
Result<TrpRpcRequest> read_request(std::string_view text);

/// The message of the "bad_request" answer to an unreadable request.
std::string bad_request_message(const std::string& read_error_text);

/// A numbered request as a host reads it: the request (or why it is unreadable) and its
/// "req_id" as read_req_id finds it, from one pass over a readable text.
struct NumberedRequestRead {
  std::expected<TrpRpcRequest, json::ReadError> request;
  std::optional<std::uint64_t> req_id;
};
NumberedRequestRead read_numbered_request(std::string_view text);

/// The request id of a request text: its top-level "req_id" when that is an integer from
/// 0 to 2^64 - 1; none for anything else (not JSON, not an object, negative, a string).
std::optional<std::uint64_t> read_req_id(std::string_view text);

}  // namespace tavo::proto::messages
