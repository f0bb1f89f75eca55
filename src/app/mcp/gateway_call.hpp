#pragma once
// The bridge's side of the loopback gateway. Each call has a connection of its own, on
// which the listener first proves that it holds the token: the health check carries a
// fresh nonce and the answer must carry the HMAC of that nonce and the port dialled, keyed
// by the token (token_files.hpp). Only then does the request follow, with the token, on
// that same connection, which no other process can have taken over. A listener that
// cannot prove it (whoever took the port after the program ended) never sees the token, a
// line or a PIN, and nothing it answers is taken for the gateway's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/mcp/gateway_reply.hpp"

namespace tavo::app::mcp {

struct GatewayCallLimits {
  std::chrono::milliseconds connect_timeout{180};
  /// The health answer, once connected.
  std::chrono::milliseconds proof_timeout{160};
  /// The request's answer, from its first byte on.
  std::chrono::milliseconds request_timeout{310'000};
  /// The request's answer body at most.
  std::size_t max_reply_body = 4096;
};

/// A request to "/mcp" (POST, "application/json"), sent once the listener proved itself.
struct GatewayPost {
  std::string body;
  /// Besides Host, Authorization, Content-Type and Content-Length; values are header text.
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class GatewayCallFailure : std::uint8_t {
  unreachable,  // no connection could be made
  unproven,     // the listener did not prove that it holds the token, or not in time
  failed,       // the proven gateway's exchange broke after the request was sent
};

struct GatewayCallError {
  GatewayCallFailure kind = GatewayCallFailure::failed;
  std::string message;
  /// Unproven, yet the health answer named the gateway's service: a program of ours
  /// listens there, holding another token (another data directory's).
  bool another_gateway = false;
};

/// Connects to 127.0.0.1:`port`, has the listener prove that it holds `token` and returns
/// the health answer, or, with `post`, sends it with the token on the same connection and
/// returns its answer (any status). Without a token nothing can be proven: the health
/// answer then only tells whether a gateway of ours listens (`another_gateway`). Runs on
/// the caller's executor (a strand).
boost::asio::awaitable<std::expected<GatewayReply, GatewayCallError>> call_proven_gateway(
    std::uint16_t port, const std::optional<std::string>& token, const std::optional<GatewayPost>& post,
    const GatewayCallLimits& limits);

}  // namespace tavo::app::mcp
