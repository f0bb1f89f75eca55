#pragma once
// Where the engine hands a tools/call once its own checks passed: the tool executor runs
// one tool and gives a JSON result with the state of its delivery, or a structured error.
// The engine owns idempotency, audit and the wrapping of the outcome; an executor touches
// none of them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/idempotency.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::remote::mcp_core {

class McpAdapterEngine;

struct McpToolSuccess {
  boost::json::value result;
  IdemDeliveryState delivery = IdemDeliveryState::Acked;
};
using McpToolOutcome = McpResult<McpToolSuccess>;

class McpToolExecutor {
 public:
  virtual ~McpToolExecutor() = default;
  /// Runs tool `name` (trimmed, compared byte for byte) with the call's `arguments` (any
  /// JSON value: in one that is not an object every argument is absent). `call_start` is
  /// when the engine took the call up. A name outside the catalogue is UNKNOWN_TOOL with
  /// the closest name suggested.
  virtual boost::asio::awaitable<McpToolOutcome> execute_tool_inner(McpAdapterEngine& engine, std::string name,
                                                                     boost::json::value arguments,
                                                                     std::chrono::steady_clock::time_point call_start) = 0;
};

struct McpExecutorOptions {
  /// Whether a session is end-to-end encrypted; none: the session's own flag. (Every
  /// session this program makes is; tests stand in a session that is not.)
  std::function<bool(const client::TrpRemoteClient&)> session_is_end_to_end;
};

/// The tool executor. A name outside the catalogue is UNKNOWN_TOOL. For a tool that works
/// on a resolved host (tool.hpp) the host and target are resolved first, their errors
/// answered; a session that is not end-to-end encrypted is E2EE_REQUIRED "tool '{}'
/// requires an end-to-end encrypted TRP session" for a tool that exposes or changes remote
/// state; then the tool's first argument check, gate, screen need and scope, and the body
/// with the resolved host and target.
std::shared_ptr<McpToolExecutor> make_mcp_tool_executor(McpExecutorOptions options = {});

/// UNKNOWN_TOOL for `name`: "unknown MCP tool '{}'; did you mean '{}'?" with details
/// {"did_you_mean": ...} when a catalogue name is near, else "unknown MCP tool '{}'".
McpStructuredError unknown_tool_error(std::string_view name);

}  // namespace tavo::remote::mcp_core
