#pragma once
// The screen-capture tool's work after its guards, on any capture client (tests stand in
// canned frames): the optional crop, the baseline, the capture and the bounded wait for a
// change (110 ms passes, at most 5,000 ms; a pause of the host ends it with its error).

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/screen_capture.hpp"

namespace tavo::remote::mcp_core {

/// "tavo_screen_capture" on `target` of `client` in the host's `epoch`, after resolution,
/// the pause, the headless and the permission checks.
boost::asio::awaitable<McpToolOutcome> screen_capture_on(McpAdapterEngine& engine, McpCaptureClient& client,
                                                         const RemoteTargetSummary& target, std::uint64_t epoch,
                                                         const boost::json::value& arguments);

}  // namespace tavo::remote::mcp_core
