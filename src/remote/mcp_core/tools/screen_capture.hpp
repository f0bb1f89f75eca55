#pragma once
// The screen-capture tool's work after its checks, on any capture client (tests stand in
// canned frames): the optional crop, the baseline, the capture and the bounded wait for a
// change (110 ms passes, at most 5,000 ms; a pause of the host ends it with its error).

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core::tools {

/// "tavo_screen_capture" on `target` of `client` in the host's `epoch`, with the call's
/// `args` (read by the tool's table: find_mcp_tool("tavo_screen_capture")).
boost::asio::awaitable<McpToolOutcome> screen_capture_on(McpControlSessions& sessions, McpSnapshots& snapshots,
                                                         McpCaptureClient& client, const RemoteTargetSummary& target,
                                                         std::uint64_t epoch, const McpArgs& args);

}  // namespace tavo::remote::mcp_core::tools
