#pragma once
// The one reader of a host address as a person types it (or a page, a bookmark or a link
// hands it over): a host name, an IPv4 address or an IPv6 address, and an optional port.
// Every connect that dials such a text reads it here first, so a typo is refused in words
// before anything is dialled, and the address a connect reports is the one it dialled.
//
// Refusals begin with their code, then say what is wrong and how an address is written:
//   ADDRESS_MISSING        nothing typed (or only a port)
//   ADDRESS_TOO_LONG       longer than kMaxHostAddressChars characters
//   ADDRESS_NOT_HOST_ONLY  a scheme ("http://") or a path in it
//   ADDRESS_BAD_CHARACTER  a character no address has (named: ';', a space, '：'; one
//                          that shows nothing or changes how text shows, by its code
//                          point: "U+202E (a direction mark)")
//   ADDRESS_BAD_PORT       a port that is not a number from 1 to 65535 (named)
//   ADDRESS_BAD_IPV4       digits and dots that are not four numbers from 0 to 255, and
//                          a name the system resolver would take for an IPv4 address in
//                          another notation (0x7f000001, 127.0.0.0x1) or a dotted quad
//                          with a letter for a digit (127.0.0.l), with the address meant
//   ADDRESS_BAD_IPV6       an IPv6 address with a port outside brackets, or brackets
//                          that do not hold one
//   ADDRESS_BAD_NAME       a name that is no host name (an empty or too long label, a
//                          label that begins or ends with "-")
// Values named in a refusal stand in single quotes; the page reads them from there. A
// refusal holds no character of the text that does not show as itself, so a control, a
// direction mark or a combining mark cannot hide or reorder its words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app::connect {

inline constexpr std::uint16_t kDefaultHostPort = 17582;
/// A DNS name has at most 253 characters; with brackets, a colon and a port no address is
/// longer. Counted in characters (a byte that is no UTF-8 counts as one).
inline constexpr std::size_t kMaxHostAddressChars = 300;

/// The address to dial for `typed` (white space around it ignored): "host:port", or
/// "[v6]:port" for an IPv6 address, with `default_port` where none is written. An IPv4
/// address is written in its usual form (leading zeros dropped), an IPv6 address in its
/// shortest lower-case form (its interface as typed), a name as typed. Always printable
/// ASCII. Errors: the refusals above.
Result<std::string> read_host_address(std::string_view typed, std::uint16_t default_port = kDefaultHostPort);

/// Whether two texts name the same address to dial: both read, and the same port and
/// host once read: one IPv6 address however it is written (an IPv4-mapped one is its IPv4
/// address), one name without regard to ASCII case or a final dot. A text that does not
/// read names none.
bool same_host_address(std::string_view a, std::string_view b, std::uint16_t default_port = kDefaultHostPort);

/// Whether `name` names the address `saved` (a bookmark's or a lease's): the same address,
/// or "localhost" for the loopback address 127.0.0.1 or ::1 saved with the same port. For
/// finding what was saved for a host; what is dialled is then the saved address itself.
bool names_saved_address(std::string_view name, std::string_view saved, std::uint16_t default_port = kDefaultHostPort);

/// The character of `text` that begins at byte `at`, as a refusal names it: a printable
/// one quoted ("';'"); one that shows nothing or changes how the text around it shows (a
/// control, format or direction character, a zero-width one, a byte-order mark, a soft
/// hyphen, a combining mark, a space other than ' ', a private or unassigned code point)
/// by its code point and what it is ("U+200B (a zero-width character)"); a byte that
/// begins no UTF-8 character as "the byte \xC3". Always printable ASCII or a quoted
/// printable character.
std::string named_character(std::string_view text, std::size_t at);

}  // namespace tavo::app::connect
