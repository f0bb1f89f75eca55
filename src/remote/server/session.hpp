#pragma once
// One controller connection on the host, from its first frame to its end: the E2EE
// handshake (no plaintext mode), authentication, then the session loop with requests,
// input, terminal and tunnel packets, pushes and the media pump. Everything the
// connection sends goes through its writer task; the connection's tasks share one strand.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "base/watch_flag.hpp"
#include "remote/server/attach.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/host_options.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::server {

/// What every connection of one host server shares.
struct HostServerShared {
  HostServices services;
  std::shared_ptr<WatchFlag> shutdown;  // true stops the listener and every connection
  std::shared_ptr<AuthBruteForceGuard> guard;
  std::shared_ptr<const HostServerOptions> options;
  std::shared_ptr<AdmissionControl> admission;
};

/// One upgraded connection and what is known about it.
struct HostConnection {
  net::WsStream stream;
  std::vector<std::uint8_t> leftover;  // frame bytes already read
  PeerAddress peer;                    // none on relay legs
  bool relayed = false;
  bool lan_peer = false;
  std::shared_ptr<udp_fast::HostUdpMux> udp;
  std::optional<boost::asio::ip::udp::endpoint> udp_peer;  // connections over the UDP stream
  std::optional<OneShot<bool>::Sender> paired_notify;      // fired by the first data
  std::optional<RelayContext> relay_context;
  /// Held until the controller authenticates (the cap on unauthenticated connections).
  std::optional<SourceLimiter::Permit> unauthenticated_permit;
};

/// The next session id: "trps_1", "trps_2", ...
std::string next_trp_session_id();

/// Serves the connection until it ends. Success for an orderly end (close, kick,
/// shutdown, refusal); the read or frame error that ended it otherwise. Called on a strand,
/// the session runs on that strand, which must be the connection's own; otherwise on a
/// new strand.
boost::asio::awaitable<Result<void>> serve_trp_ws_stream(HostConnection connection,
                                                         HostServerShared host);

}  // namespace tavo::remote::server
