#pragma once
// Real IPv4 addresses past a tunnel-mode proxy. Such a proxy hands out placeholder
// addresses in 198.18.0.0/15; while a tunnel is active, the connect race asks two public
// resolvers itself, from sockets bound to the physical egress interface so that the query
// does not enter the tunnel. A reply counts only from the resolver that was asked (each
// socket is connected to its resolver), marked as a response with no error, carrying the
// query's id and echoing its question.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::net {

namespace asio = boost::asio;

/// The two public recursive resolvers asked, in order.
std::vector<asio::ip::udp::endpoint> default_physical_dns_resolvers();

/// The A query for `host` (trimmed, trailing dots removed) with `id`; none for an empty
/// host, a host holding ":", an IPv4 literal, or a label of 0 or more than 63 bytes.
std::optional<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id);

/// The public unicast IPv4 addresses of the A records of `reply` (at most 8 records read,
/// duplicates dropped, reply order); none when the reply is not an answer to `query`.
std::optional<std::vector<asio::ip::address_v4>> read_dns_a_reply(
    std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

/// Asks the resolvers for `host`'s A records from sockets bound to `egress`; the first
/// datagram within `wait` decides. Every address carries `port`. None when no usable
/// reply came (an empty list is possible too). Never reports an error.
asio::awaitable<std::optional<std::vector<asio::ip::tcp::endpoint>>>
resolve_real_ipv4_via_physical_dns(std::string host, std::uint16_t port,
                                   net::InterfaceBind egress, std::chrono::milliseconds wait,
                                   std::vector<asio::ip::udp::endpoint> resolvers);

}  // namespace tavo::remote::net
