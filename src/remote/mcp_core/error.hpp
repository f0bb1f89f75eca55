#pragma once
// Every failure of an MCP operation: a code the agent matches, a human message, whether
// the same call may succeed later ("retryable") and whether the failed call may already
// have changed the device ("dirty"). A tools/call always answers with a tool result,
// never with a JSON-RPC error; these helpers build both kinds of tool result.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavo::remote::mcp_core {

/// Texts from hosts, sessions and the application reach an agent cut to this many
/// characters, so that a host cannot flood the agent's context through an error.
inline constexpr std::size_t kMaxHostTextChars = 1024;

struct McpStructuredError {
  std::string code;
  std::string message;
  std::optional<boost::json::value> details;
  bool retryable = false;
  bool dirty = false;

  /// An error without details.
  static McpStructuredError make(std::string code, std::string message, bool retryable, bool dirty);

  /// The error with its details replaced by `details`.
  McpStructuredError with_details(boost::json::value details) &&;

  /// Classifies an error text from a host, the client session or the application. The
  /// message is the trimmed text (made valid UTF-8 and cut to kMaxHostTextChars); `dirty`
  /// is kept only for the lost-session and fallback classes. A code the rules know counts
  /// also behind the reply codes a host puts in front ("key_combo_failed: INVALID_ARGUMENT:
  /// ..." is INVALID_ARGUMENT): the host refused, so nothing was done.
  static McpStructuredError from_backend_err(std::string_view text, bool dirty);

  /// {"code", "details"?, "dirty", "message", "retryable"}.
  boost::json::object to_json() const;

  /// The error's tool result: {"content": [text item], "isError": true,
  /// "structuredContent": {"error": ..., "ok": false, "did_you_mean"?, "snapshot_token"?}}.
  boost::json::value to_mcp_tool_result() const;

  friend bool operator==(const McpStructuredError&, const McpStructuredError&) = default;
};

template <class T>
using McpResult = std::expected<T, McpStructuredError>;

/// The tool result of a successful call. A value with "mime_type" "image/png" and a string
/// "image_base64" travels as a text item without the image and an image item; anything
/// else as one text item. The text item is the pretty form of the structured content.
boost::json::value wrap_ok_tool_result(boost::json::value value);

/// The error of a request a host of `host_platform` answered with `text`. A refusal of its
/// terminals (TERMINAL_DISABLED, PERM_TERMINAL_DISABLED among the leading codes) names the
/// true cause in English: PLATFORM_CAP_UNSUPPORTED where the platform runs none, else
/// PERM_TERMINAL_DISABLED for the host's switch; the host's own text is in the details'
/// "host_message". A request the host refused by its scope rules ("scope_denied: ...")
/// never ran, so neither is dirty; anything else is `from_backend_err(text, dirty)`.
McpStructuredError host_request_error(std::string_view host_platform, std::string_view text, bool dirty);

/// The refusal of a host of `host_platform` that runs no terminals, commands or port
/// forwards: PLATFORM_CAP_UNSUPPORTED or PERM_TERMINAL_DISABLED with the sentence that
/// names why, neither retryable nor dirty, no details.
McpStructuredError terminal_refusal_error(std::string_view host_platform);

/// A host that shares no screen now (its user stopped sharing, or its screen recording
/// ended): SCREEN_NOT_SHARED, retryable (once it shares again), not dirty.
McpStructuredError screen_not_shared_error();

/// "INVALID_ARGUMENT" with `message`, neither retryable nor dirty.
McpStructuredError invalid_argument(std::string message);

}  // namespace tavo::remote::mcp_core
