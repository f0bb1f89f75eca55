#pragma once
// IPv4 addresses and prefixes as plain numbers in host byte order, for the address
// classifiers of the transport.

#include <cstdint>

namespace tavo {

/// Whether `address` lies in `net`/`bits`: the bits of `net` past the prefix are ignored, and
/// a prefix of 0 bits holds every address.
constexpr bool in_ipv4_prefix(std::uint32_t address, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? ~std::uint32_t{0} : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (net & mask);
}

/// The same for an address object that reads as such a number (`to_uint()`).
template <class Address>
  requires requires(const Address& a) { std::uint32_t{a.to_uint()}; }
constexpr bool in_ipv4_prefix(const Address& address, std::uint32_t net, int bits) {
  return in_ipv4_prefix(address.to_uint(), net, bits);
}

/// The address a.b.c.d as a number.
constexpr std::uint32_t ipv4_number(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

}  // namespace tavo
