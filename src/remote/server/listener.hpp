#pragma once
// Where controllers enter the host: the listener binds the host's TCP port (and an IPv6
// twin when bound to every IPv4 interface), asks for the UDP multiplexer on the same port
// and for a router port mapping, and admits each connection through a short stage: a
// permit from a pool of 8, the WebSocket upgrade within 3 s on path "/trp" without an
// Origin header (browsers send one; our controllers never do), then a permit under the
// caps on unauthenticated connections. The upgraded stream is served until it ends. The
// same entry serves relay legs that the host dials out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/server/session.hpp"
#include "remote/ws/server_upgrade.hpp"

namespace tavo::remote::server {

/// Binds `port` (0: a free one) on `bind_host` (an address such as "0.0.0.0" or "::1", a
/// name such as "localhost", empty for every interface), starts the listener (on the
/// current runtime, else on its own thread "tavo-trp-server") and returns the bound port.
/// Errors: "failed to bind TRP server on {host}:{port}: {}", "local_addr error: {}",
/// "set_nonblocking error: {}". The listener stops when `shutdown` is set to true.
Result<std::uint16_t> spawn_trp_host_server(std::string_view bind_host, std::uint16_t port, HostServices services,
                                            std::shared_ptr<WatchFlag> shutdown, HostServerOptions options = {});

/// Whether an upgrade request is one this host serves: path "/trp" (a query allowed) and
/// no Origin header. The refusal answer otherwise (403 for an Origin, 404 for a path).
std::optional<std::string_view> check_trp_upgrade(const ws::WsUpgradeRequest& request);

/// One relay leg: dials `relay_url` (complete, as the caller built it), serves it like an
/// accepted connection, fires `paired` when the controller's first bytes arrive. `shutdown`
/// is the host server's stop (the one given to spawn_trp_host_server): true ends the leg
/// like the listener's connections. Errors: "failed to dial relay tunnel: {}" (then
/// `paired` is dropped unfired), "relay TRP session ended: {}".
boost::asio::awaitable<Result<void>> connect_host_to_relay_ws_with_paired_notify(
    std::optional<OneShot<bool>::Sender> paired, std::string relay_url, HostServices services,
    std::optional<RelayContext> relay_context, std::shared_ptr<const HostServerOptions> options = nullptr,
    std::shared_ptr<WatchFlag> shutdown = nullptr);

boost::asio::awaitable<Result<void>> connect_host_to_relay_ws(
    std::string relay_url, HostServices services, std::optional<RelayContext> relay_context,
    std::shared_ptr<const HostServerOptions> options = nullptr, std::shared_ptr<WatchFlag> shutdown = nullptr);

}  // namespace tavo::remote::server
