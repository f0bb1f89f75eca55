#pragma once
// The one reader of a host address as a person types it (or a page, a bookmark or a link
// hands it over): a host name, an IPv4 address or an IPv6 address, and an optional port.
// Every connect that dials such a text reads it here first, so a typo is refused in words
// before anything is dialled, and the address a connect reports is the one it dialled.
//
// Refusals begin with their code, then say what is wrong and how an address is written:
//   ADDRESS_MISSING        nothing typed (or only a port)
//   ADDRESS_TOO_LONG       longer than kMaxHostAddressBytes
//   ADDRESS_NOT_HOST_ONLY  a scheme ("http://") or a path in it
//   ADDRESS_BAD_CHARACTER  a character no address has (named: ';', a space, '：', ...)
//   ADDRESS_BAD_PORT       a port that is not a number from 1 to 65535 (named)
//   ADDRESS_BAD_IPV4       digits and dots that are not four numbers from 0 to 255
//   ADDRESS_BAD_IPV6       an IPv6 address with a port outside brackets, or brackets
//                          that do not hold one
//   ADDRESS_BAD_NAME       a name that is no host name (an empty or too long label, a
//                          label that begins or ends with "-")
// Values named in a refusal stand in single quotes; the page reads them from there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app::connect {

inline constexpr std::uint16_t kDefaultHostPort = 17582;
/// A DNS name has at most 253 bytes; with brackets, a colon and a port no address is longer.
inline constexpr std::size_t kMaxHostAddressBytes = 300;

/// The address to dial for `typed` (white space around it ignored): "host:port", or
/// "[v6]:port" for an IPv6 address, with `default_port` where none is written. An IPv4
/// address is written in its usual form (leading zeros dropped); a name and an IPv6
/// address as typed. Errors: the refusals above.
Result<std::string> read_host_address(std::string_view typed, std::uint16_t default_port = kDefaultHostPort);

/// Whether two texts name the same address to dial: both read, and equal once read
/// (host names compared without regard to ASCII case). A text that does not read names none.
bool same_host_address(std::string_view a, std::string_view b, std::uint16_t default_port = kDefaultHostPort);

}  // namespace tavo::app::connect
