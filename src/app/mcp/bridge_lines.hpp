#pragma once
// The line side of the standard-input MCP bridge: standard input cut into lines with a
// bounded memory, each line judged before the engine or the gateway sees it, and the reply
// lines the bridge writes itself (line errors, bridge errors, the gateway's answers).
// Pure functions and one small stateful splitter; no input or output of their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "app/mcp/request_reader.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::app::mcp {

/// A line longer than this (trimmed) is refused, as the gateway refuses a larger body; the
/// splitter keeps one byte more of it.
inline constexpr std::size_t kMaxBridgeLineBytes = kMaxBodyBytes;
/// Of a line cut off, the splitter also keeps its last bytes, where a client may have put
/// the id after a large value.
inline constexpr std::size_t kBridgeLineTailBytes = 1024;
/// An id longer than this (as written) is not looked for in a refused line.
inline constexpr std::size_t kMaxReadLineIdBytes = 256;
inline constexpr std::string_view kBridgeFatalText =
    "tavo-remote --mcp: fatal JSON parse error on stdin; failing closed (SESSION_LOST)";

/// One line of standard input without its "\n": at most kMaxBridgeLineBytes + 1 bytes are
/// kept, and `cut_off` says that more followed (and were dropped up to the next "\n"); of
/// those, `tail` keeps the last kBridgeLineTailBytes at most.
struct BridgeLine {
  std::string text;
  bool cut_off = false;
  std::string tail;
};

/// Cuts a byte stream into lines, fed in pieces split anywhere. Memory stays under
/// kMaxBridgeLineBytes + 1 bytes whatever the input.
class BridgeLineSplitter {
 public:
  /// Appends the lines that `bytes` completes to `out`.
  void feed(std::string_view bytes, std::vector<BridgeLine>& out);
  /// End of input: the last line when it did not end in "\n" and is not empty.
  std::optional<BridgeLine> finish();

 private:
  BridgeLine current_;
};

/// What the bridge does with one line.
struct SkipLine {};
/// A line error to write ({"id": null, "error": {"code": -32600, ...}}), then the next line.
struct LineError {
  std::string line;
};
/// Not JSON: the bridge ends with status 1.
struct FatalLine {};
/// A JSON-RPC message for the engine or the gateway. `text` is the trimmed line.
struct BridgeMessage {
  std::string text;
  boost::json::value value;
  bool is_notification = false;
  boost::json::value id;  // null when absent
  /// Whether it may reach an engine twice (is_resendable_mcp_message).
  bool resendable = false;
};
using JudgedLine = std::variant<SkipLine, LineError, FatalLine, BridgeMessage>;

/// Empty lines are skipped; lines over 512 KiB or cut off ("MESSAGE_TOO_LARGE: " and the
/// gateway's kMessageTooLargeText), or nesting deeper than 32 levels, are line errors,
/// answered with the line's id where read_line_id finds it; a line that does not parse as
/// one JSON value is fatal.
JudgedLine judge_bridge_line(BridgeLine line);

/// The id of a line that is not read whole: a member "id" of the top-level object whose
/// value (a string, a number or null, at most kMaxReadLineIdBytes as written) is read from
/// the start of `head` (members before it skipped, whatever they hold), else, when `tail`
/// is the end of the line, its last member. Null when neither shows one.
boost::json::value read_line_id(std::string_view head, std::string_view tail);

/// Whether `message` may reach an engine twice: anything but a tools/call of a catalogue
/// tool that does not only read (is_read_only_mcp_tool, the name trimmed as the engine
/// trims it). A name the catalogue lacks runs nothing, so its call may go again too.
bool is_resendable_mcp_message(const boost::json::value& message);

/// {"jsonrpc":"2.0","id":<id>,"error":{"code":-32600,"message":...}}
std::string bridge_line_error(std::string_view message, const boost::json::value& id = nullptr);
/// The bridge's own error for a request: {"jsonrpc":"2.0","id":...,"error":{"code":-32000,
/// "message":"CODE: message","data":<the structured error, not retryable, not dirty>}}.
/// None for a notification.
std::optional<std::string> bridge_error_reply(bool is_notification, const boost::json::value& id,
                                              std::string_view code, std::string_view message);
/// The same with `error` as it is (its flags and details).
std::optional<std::string> bridge_error_reply(bool is_notification, const boost::json::value& id,
                                              const remote::mcp_core::McpStructuredError& error);
/// The line a gateway answer writes: 202 nothing; other 2xx the trimmed body when not
/// empty; 503 MCP_GATEWAY_DISABLED; 401 and 403 AUTH_FAILED; any other status
/// EXECUTION_FAILED. The bridge errors are never written for a notification.
std::optional<std::string> gateway_answer_line(unsigned status, std::string_view body, bool is_notification,
                                               const boost::json::value& id);

/// Whether a session id header may be kept and sent back: only tab and space to tilde.
bool is_valid_session_header(std::string_view value);

/// The gateway's port as ".mcp_port" gives it: the trimmed text as a decimal 16-bit number
/// (a leading "+" allowed); anything else, and 0, give the default port 17581.
std::uint16_t parse_mcp_port_text(std::string_view text);

}  // namespace tavo::app::mcp
