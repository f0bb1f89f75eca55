#include "remote/preflight/stun.hpp"

#include <algorithm>

namespace tavo::remote::preflight {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kXorMappedAddressOld = 0x8020;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

std::array<std::uint8_t, kStunHeaderBytes> build_stun_binding_request(
    const StunTransactionId& transaction_id) {
  std::array<std::uint8_t, kStunHeaderBytes> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xFF;
  // Length 0: no attributes.
  out[4] = static_cast<std::uint8_t>(kStunMagicCookie >> 24);
  out[5] = static_cast<std::uint8_t>(kStunMagicCookie >> 16);
  out[6] = static_cast<std::uint8_t>(kStunMagicCookie >> 8);
  out[7] = static_cast<std::uint8_t>(kStunMagicCookie);
  std::copy(transaction_id.begin(), transaction_id.end(), out.begin() + 8);
  return out;
}

std::optional<UdpEndpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                       const StunTransactionId& transaction_id) {
  if (datagram.size() < kStunHeaderBytes) return std::nullopt;
  if (be16(datagram, 0) != kBindingSuccess || be32(datagram, 4) != kStunMagicCookie) {
    return std::nullopt;
  }
  if (!std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8)) {
    return std::nullopt;
  }
  const std::size_t length = be16(datagram, 2);
  if (datagram.size() < kStunHeaderBytes + length || length < 4) return std::nullopt;
  const auto attrs = datagram.subspan(kStunHeaderBytes, length);

  std::optional<UdpEndpoint> mapped;
  std::size_t pos = 0;
  while (pos + 4 <= attrs.size()) {
    const std::uint16_t type = be16(attrs, pos);
    const std::size_t n = be16(attrs, pos + 2);
    if (pos + 4 + n > attrs.size()) break;
    const auto value = attrs.subspan(pos + 4, n);
    if (type == kMappedAddress && n >= 8 && value[1] == 1) {
      mapped = UdpEndpoint(ip::address_v4(be32(value, 4)), be16(value, 2));
    } else if ((type == kXorMappedAddress || type == kXorMappedAddressOld) && n >= 8) {
      const auto port = static_cast<std::uint16_t>(be16(value, 2) ^ (kStunMagicCookie >> 16));
      if (value[1] == 1) {
        return UdpEndpoint(ip::address_v4(be32(value, 4) ^ kStunMagicCookie), port);
      }
      if (value[1] == 2 && n >= 20) {
        // The IPv6 address is masked by the cookie followed by the transaction id.
        ip::address_v6::bytes_type addr{};
        for (std::size_t i = 0; i < 16; ++i) {
          const std::uint8_t mask =
              i < 4 ? static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i))
                    : transaction_id[i - 4];
          addr[i] = value[4 + i] ^ mask;
        }
        return UdpEndpoint(ip::address_v6(addr), port);
      }
    }
    pos += 4 + ((n + 3) & ~std::size_t{3});
  }
  return mapped;
}

}  // namespace tavo::remote::preflight
