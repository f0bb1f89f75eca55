#pragma once
// STUN Binding (the subset of RFC 5389 that learns a public address): the 20-byte request
// and the reading of a Binding success response. Network byte order throughout.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::preflight {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderBytes = 20;

/// Binding request: type 0x0001, length 0, the magic cookie, then `transaction_id`.
std::array<std::uint8_t, kStunHeaderBytes> build_stun_binding_request(
    const StunTransactionId& transaction_id);

/// The mapped address of a Binding success response (type 0x0101) to `transaction_id`:
/// the first XOR-MAPPED-ADDRESS (0x0020, or 0x8020) wherever it stands, else the last IPv4
/// MAPPED-ADDRESS read before the attribute walk ended. Nothing for anything else: a short
/// datagram, another type, cookie or transaction, an attribute area under 4 bytes, or no
/// usable address. An attribute that runs past the declared length ends the walk.
std::optional<UdpEndpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                       const StunTransactionId& transaction_id);

}  // namespace tavo::remote::preflight
