#pragma once
// Which addresses a TCP tunnel of the host may reach. A pure function of the address and
// the host's tunnel scope: "routable" allows any address that passes the address rules,
// "loopback_only" only the host's own loopback, every other scope (also "disabled")
// nothing. The address rules keep tunnels away from special-purpose ranges that serve no
// forwarding purpose and from cloud metadata services (server-side request forgery),
// also when an IPv4 address hides inside an IPv6 one (mapped, translated, NAT64, 6to4,
// compatible forms).

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"

namespace tavo::remote::server {

/// Allowed, or the refusal reason (a human text naming the address).
Result<void> validate_tcp_tunnel_target_ip(const boost::asio::ip::address& address,
                                           std::string_view scope);

/// The IPv4 rules, including the "loopback_only" rule; the scope is not checked for being
/// one of the known values (the entry point does that).
Result<void> validate_ipv4_ssrf_and_scope(const boost::asio::ip::address_v4& address,
                                          std::string_view scope);

/// The IPv4 address an IPv6 address carries, in the forms the policy knows; none else.
std::optional<boost::asio::ip::address_v4> extract_embedded_ipv4_from_ipv6(
    const boost::asio::ip::address_v6& address);

}  // namespace tavo::remote::server
