#pragma once
// The bridge's side of the loopback gateway. On each new connection the listener first
// proves that it holds the token: the health check carries a fresh nonce and the answer
// must carry the HMAC of that nonce and the port dialled, keyed by the token
// (token_files.hpp). Only then do requests follow, with the token, on that same
// connection, which no other process can have taken over. A listener that cannot prove it
// (whoever took the port after the program ended) never sees the token, a line or a PIN,
// and nothing it answers is taken for the gateway's. A link keeps its proven connection
// for the next requests while the gateway keeps it open, so the proof is paid once per
// connection, never once per line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
  /// A kept connection idle for longer is not used again (the gateway drops idle ones).
  std::chrono::milliseconds keep_idle{5'000};
};

/// A request to "/mcp" (POST, "application/json"), sent once the listener proved itself.
struct GatewayPost {
  std::string body;
  /// Besides Host, Authorization, Content-Type and Content-Length; values are header text.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Whether the gateway may get the request twice. A request that may change something
  /// reaches it at most once: once all of it left, it is never sent again, whatever comes.
  bool resendable = false;
};

enum class GatewayCallFailure : std::uint8_t {
  unreachable,  // no connection could be made
  unproven,     // the listener did not prove that it holds the token, or not in time
  not_taken,    // the gateway ended the connection before the whole request reached it
  ended,        // the gateway ended the connection after the whole request left, before the
                // whole answer came: it may have taken the request
  failed,       // the exchange broke otherwise after the request was sent (a time-out, an
                // answer the reader refused)
};

struct GatewayCallError {
  GatewayCallFailure kind = GatewayCallFailure::failed;
  std::string message;
  /// Unproven, yet the health answer named the gateway's service: a program of ours
  /// listens there, holding another token (another data directory's).
  bool another_gateway = false;
};

/// One connection to the gateway, proven once and kept for the next requests. Not safe
/// for use from two coroutines at once: its owner calls it on one strand, one call at a
/// time, and drops it on that strand or once nothing runs.
class GatewayLink {
 public:
  GatewayLink();
  ~GatewayLink();
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  /// Without `post`: connects to 127.0.0.1:`port` afresh, has the listener prove that it
  /// holds `token`, keeps that connection and returns the health answer. With `post`: sends it with the token
  /// over the kept connection when it was proven for the same port and token and is still
  /// open and not idle too long, else over a new connection once it proved itself, and
  /// returns its answer (any status). A kept connection that broke before the whole request
  /// left, or (for a resendable request) before any byte of the answer came, is replaced
  /// once by a new proven one: the gateway drops a kept connection only between requests,
  /// yet a gateway that ends at that moment looks the same, so a request that may change
  /// something is not sent again then (`ended`). Without a token nothing can be proven: the
  /// health answer then only tells whether a gateway of ours listens (`another_gateway`).
  /// The connection is kept after an answer that keeps it (`Connection: keep-alive`),
  /// dropped otherwise and after any failure.
  boost::asio::awaitable<std::expected<GatewayReply, GatewayCallError>> call(std::uint16_t port,
                                                                              const std::optional<std::string>& token,
                                                                              const std::optional<GatewayPost>& post,
                                                                              const GatewayCallLimits& limits);
  /// Closes the kept connection, if any.
  void drop();

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

/// One call over a link of its own (GatewayLink::call), whose connection ends with it.
boost::asio::awaitable<std::expected<GatewayReply, GatewayCallError>> call_proven_gateway(
    std::uint16_t port, const std::optional<std::string>& token, const std::optional<GatewayPost>& post,
    const GatewayCallLimits& limits);

}  // namespace tavo::app::mcp
