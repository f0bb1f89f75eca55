#include "remote/preflight/stun.hpp"

#include <algorithm>

#include "proto/wire/be.hpp"

namespace tavo::remote::preflight {
namespace {

namespace ip = boost::asio::ip;
namespace be = proto::wire::be;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kXorMappedAddressOld = 0x8020;

}  // namespace

std::array<std::uint8_t, kStunHeaderBytes> build_stun_binding_request(
    const StunTransactionId& transaction_id) {
  std::array<std::uint8_t, kStunHeaderBytes> out{};
  be::put16(&out[0], kBindingRequest);
  // Length 0: no attributes.
  be::put32(&out[4], kStunMagicCookie);
  std::copy(transaction_id.begin(), transaction_id.end(), out.begin() + 8);
  return out;
}

std::optional<UdpEndpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                       const StunTransactionId& transaction_id) {
  if (datagram.size() < kStunHeaderBytes) return std::nullopt;
  if (be::u16(&datagram[0]) != kBindingSuccess || be::u32(&datagram[4]) != kStunMagicCookie) {
    return std::nullopt;
  }
  if (!std::equal(transaction_id.begin(), transaction_id.end(), datagram.begin() + 8)) {
    return std::nullopt;
  }
  const std::size_t length = be::u16(&datagram[2]);
  if (datagram.size() < kStunHeaderBytes + length || length < 4) return std::nullopt;
  const auto attrs = datagram.subspan(kStunHeaderBytes, length);

  std::optional<UdpEndpoint> mapped;
  std::size_t pos = 0;
  while (pos + 4 <= attrs.size()) {
    const std::uint16_t type = be::u16(&attrs[pos]);
    const std::size_t n = be::u16(&attrs[pos + 2]);
    if (pos + 4 + n > attrs.size()) break;
    const auto value = attrs.subspan(pos + 4, n);
    if (type == kMappedAddress && n >= 8 && value[1] == 1) {
      mapped = UdpEndpoint(ip::address_v4(be::u32(&value[4])), be::u16(&value[2]));
    } else if ((type == kXorMappedAddress || type == kXorMappedAddressOld) && n >= 8) {
      const auto port = static_cast<std::uint16_t>(be::u16(&value[2]) ^ (kStunMagicCookie >> 16));
      if (value[1] == 1) {
        return UdpEndpoint(ip::address_v4(be::u32(&value[4]) ^ kStunMagicCookie), port);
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
