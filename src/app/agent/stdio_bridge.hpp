#pragma once
// The standard-input MCP bridge ("tavo-remote --mcp"): one JSON-RPC message per line on
// standard input, one reply per line on the output. While the running program's loopback
// gateway proves that it holds the token, every line goes to it, so that the agent works on
// the program's own devices; otherwise the bridge runs an engine of its own over the data
// directory. The gateway proves itself on each line's own connection before the token,
// the line or the launcher's one-time PIN is sent there (gateway_call.hpp), so a listener
// that took the port after the program ended learns none of them and answers nothing the
// agent sees. The PIN goes with the first tool call the gateway takes, for the program's
// next connect of that host; until then, and when the lines go to the bridge's own
// engine, it stays with the bridge. The bridge never makes a token: a gateway of another
// data directory found on the port is named in its refusals instead.
//
// A call reaches one engine at most once unless it only reads (the tools' classes): when
// the program ends after such a line left for its gateway, the bridge answers that the
// call may have run and never runs it again, there or in its own engine. Lines that only
// read, and lines no gateway took, go to the next engine as before.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace tavo::app {
class McpOneTimePins;
}

namespace tavo::app::agent {

struct McpBridgeOptions {
  int input_fd = STDIN_FILENO;
  /// Only reply lines are written here.
  int output_fd = STDOUT_FILENO;
  std::chrono::milliseconds connect_timeout{180};
  std::chrono::milliseconds request_timeout{310'000};
  std::chrono::milliseconds health_timeout{160};
  /// The gateway's proof on a line's connection: a loaded program still gets the line.
  std::chrono::milliseconds proof_timeout{2000};
  /// While headless, a line arriving this long after the last health check checks again.
  std::chrono::milliseconds health_recheck{2000};
  /// The one-time PINs handed to the bridge (its credential), for the state its own engine
  /// runs over; none: that state's own empty map.
  std::shared_ptr<McpOneTimePins> one_time_pins;
};

/// Runs the bridge until its input ends. The exit status: 0 at the end of input; 1 for a
/// line that is not JSON (after the fatal text on standard error) or when no runtime can
/// be built. A line is answered before the next is handled.
int run_mcp_stdio_bridge(const std::filesystem::path& data_dir, McpBridgeOptions options = {});

/// The gateway endpoint a client assumes: the port of ".mcp_port" (parse_mcp_port_text)
/// and the token of ".mcp_token" (read_mcp_token: none when there is no valid one; none is
/// made).
struct McpGatewayEndpoint {
  std::uint16_t port = 0;
  std::optional<std::string> token;
};
McpGatewayEndpoint probe_gui_endpoint_vars(const std::filesystem::path& data_dir);

}  // namespace tavo::app::agent
