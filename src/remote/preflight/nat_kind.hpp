#pragma once
// A coarse class of the local NAT, from the public endpoints that several remote edges
// saw for datagrams sent from one socket.

#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::preflight {

enum class LocalNatKind : std::uint8_t {
  Unknown,
  EndpointIndependent,  // every edge saw the same public endpoint
  EndpointDependent,    // the edges saw different public endpoints
};

/// Unknown for fewer than two observations or a first one with port 0; otherwise
/// EndpointIndependent exactly when every observation equals the first (family, address,
/// IPv6 scope, port).
LocalNatKind classify_nat_from_observed_endpoints(
    std::span<const boost::asio::ip::udp::endpoint> observed);

}  // namespace tavo::remote::preflight
