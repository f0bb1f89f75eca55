#pragma once
// NAT-PMP (RFC 6886) and PCP MAP (RFC 6887) messages, network byte order. The readers
// accept an answer only when it matches the request it answers in every checked field.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address_v4.hpp>

namespace tavo::remote::portmap {

namespace ip = boost::asio::ip;

/// UDP port of NAT-PMP and PCP on the gateway.
inline constexpr std::uint16_t kNatPmpPort = 5351;
/// Lease asked for in every protocol, seconds.
inline constexpr std::uint32_t kMappingLifetimeSecs = 3600;

enum class MapProtocol : std::uint8_t { udp, tcp };

using PcpNonce = std::array<std::uint8_t, 12>;

/// False for 0.0.0.0, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10,
/// 198.18/15, 224/4 and 240/4; true for every other IPv4 address.
bool is_routable_wan_ipv4(const ip::address_v4& a);

/// External address request: version 0, opcode 0.
std::array<std::uint8_t, 2> encode_nat_pmp_external_ip_request();

/// The external address of a response (version 0, opcode 128, result 0, 12 bytes or more).
/// The address is returned as read; whether it is routable is the caller's test.
std::optional<ip::address_v4> parse_nat_pmp_external_ip_response(std::span<const std::uint8_t> d);

/// Mapping request for `port` (internal and suggested external), lifetime 3600 s.
std::array<std::uint8_t, 12> encode_nat_pmp_map_request(MapProtocol protocol, std::uint16_t port);
/// The request that removes the mapping of `port`: lifetime 0, suggested external port 0.
std::array<std::uint8_t, 12> encode_nat_pmp_unmap_request(MapProtocol protocol, std::uint16_t port);

/// The external port granted by a mapping response to the request for `protocol` and
/// `internal_port`: version 0, opcode 128 + request opcode, result 0, the same internal port,
/// a non-zero external port and lifetime (16 bytes or more).
std::optional<std::uint16_t> parse_nat_pmp_map_response(std::span<const std::uint8_t> d,
                                                         MapProtocol protocol,
                                                         std::uint16_t internal_port);

/// Whether `d` is the router's answer to a request about `protocol`'s mapping of
/// `internal_port` (version 0, opcode 128 + request opcode, the same internal port, 16
/// bytes or more), whatever its result: a removal the router answered is settled.
bool is_nat_pmp_map_answer(std::span<const std::uint8_t> d, MapProtocol protocol, std::uint16_t internal_port);

/// PCP MAP request (60 bytes) from `local` (as ::ffff:a.b.c.d) for `port`, suggesting the
/// same external port and any external address, lifetime 3600 s. With `lifetime` 0 it
/// removes the mapping that was made under the same nonce.
std::array<std::uint8_t, 60> encode_pcp_map_request(MapProtocol protocol, std::uint16_t port,
                                                    const ip::address_v4& local,
                                                    const PcpNonce& nonce,
                                                    std::uint32_t lifetime = kMappingLifetimeSecs);

/// Whether `d` is the router's answer to the PCP MAP request of `nonce` for `protocol`
/// and `internal_port` (version 2, opcode 0x81, 60 bytes or more), whatever its result.
bool is_pcp_map_answer(std::span<const std::uint8_t> d, MapProtocol protocol, std::uint16_t internal_port,
                       const PcpNonce& nonce);

struct PcpGrant {
  std::uint16_t external_port = 0;
  ip::address_v4 external_ip;
};

/// The grant of a PCP MAP response: version 2, opcode 0x81, result 0, the request's nonce,
/// protocol and internal port, a non-zero external port, and an IPv4-mapped external
/// address that is routable. 60 bytes or more.
std::optional<PcpGrant> parse_pcp_map_response(std::span<const std::uint8_t> d,
                                               MapProtocol protocol, std::uint16_t internal_port,
                                               const PcpNonce& nonce);

}  // namespace tavo::remote::portmap
