#pragma once
// The IPv4 default gateway as the routing table names it (Linux: /proc/net/route).

#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace tavo::remote::portmap {

/// The gateway of the first default route (destination and mask 0) in the text of
/// /proc/net/route; nothing when there is none.
std::optional<boost::asio::ip::address_v4> parse_default_gateway_v4(std::string_view proc_net_route);

/// The same, read from this network namespace's routing table.
std::optional<boost::asio::ip::address_v4> default_gateway_v4();

}  // namespace tavo::remote::portmap
