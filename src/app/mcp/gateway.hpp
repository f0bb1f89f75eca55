#pragma once
// The loopback MCP gateway: an HTTP listener on 127.0.0.1 that lets an MCP client of this
// machine reach the engine. One request per connection, read with hard limits, checked in
// a fixed order (Host, Origin, bearer token, path, the gateway switch, method, nesting)
// and answered once before the connection closes. Only clients that name this server
// exactly and come from no page, or from the program's own pages, get past the checks, so a
// website cannot reach the gateway through the user's browser.
//
// One exception to one request per connection: a health check with a nonce is answered
// with the proof that the gateway holds the token (token_files.hpp) and the connection
// stays open for the requests that follow with the token, so that a standard-input bridge
// sends its token, its lines and its one-time PIN only to a listener that proved itself on
// that connection, and proves it once per connection. Any other answer closes it, and so
// does an idle wait for the next request past the read deadline (without an answer, which
// the client could take for its next request's).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::app {
class McpGatewaySwitch;
class McpOneTimePins;
}

namespace tavo::app::mcp {

struct McpGatewayOptions {
  /// The page origins admitted besides requests without an Origin: the web shell's own.
  std::vector<std::string> allowed_origins;
  /// Ports never bound (the local host's, say), however they come up.
  std::vector<std::uint16_t> skip_ports;
  /// Connections served at once. Of them, `token_reserved_connections` only connections
  /// that showed the token hold: connections without one take the rest, the oldest giving
  /// way to a newcomer, so that a local process holding many open cannot keep agents out.
  /// With every place held by token holders a newcomer is answered 503 GATEWAY_BUSY.
  std::size_t max_connections = 64;
  std::size_t token_reserved_connections = 16;
  /// The whole request must arrive within this time (408 otherwise).
  std::chrono::milliseconds read_deadline{15'000};
  /// Each write of the answer.
  std::chrono::milliseconds write_timeout{30'000};
  /// The gateway switch it answers by (the application state's); none: one of its own.
  std::shared_ptr<McpGatewaySwitch> gateway_switch;
  /// Where a bridge's one-time PIN is lent to the connects of the request that carried it
  /// (the application state's); none: the gateway takes no PIN.
  std::shared_ptr<McpOneTimePins> one_time_pins;
};

/// Starts the gateway: loads its gateway switch from the policy of `data_dir`, takes the
/// token (resolve_or_create_mcp_token), binds 127.0.0.1 at `preferred_port`, then at the
/// next port (saturating at 65535), then at a port the system picks, writes the bound port
/// to ".mcp_port" and serves until the process ends (on the current runtime, or on a
/// thread of its own without one). Returns the bound port, or 0 when nothing could be
/// bound (and no ".mcp_port" is written).
std::uint16_t spawn_mcp_http_server(std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine,
                                    const std::filesystem::path& data_dir, std::uint16_t preferred_port,
                                    McpGatewayOptions options = {});

/// Whether the Host names this server: "127.0.0.1:<port>" exactly or "localhost:<port>" in
/// any letter case, after trimming.
bool is_valid_mcp_host_header(const std::optional<std::string>& host, std::uint16_t port);

/// Whether the Origin is admitted: none at all, or exactly one of `allowed`.
bool is_allowed_mcp_origin_header(const std::optional<std::string>& origin, const std::vector<std::string>& allowed);

/// Whether the nesting scan of the raw-message steps still has to run (a transport that
/// already checked the depth of the same bytes skips it).
enum class DepthScan { run, done };

/// The raw-message steps of a transport: at most 512 KiB, nesting at most 32 levels, one
/// JSON value. Errors: MESSAGE_TOO_LARGE, INVALID_ARGUMENT, SESSION_LOST "JSON stream parse
/// error (fail-closed): ...".
remote::mcp_core::McpResult<boost::json::value> parse_raw_mcp_message(std::string_view bytes,
                                                                      DepthScan scan = DepthScan::run);

}  // namespace tavo::app::mcp
