#include "app/connect/host_address.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address_v6.hpp>

#include "base/utf8.hpp"
#include "remote/net/endpoint.hpp"

namespace tavo::app::connect {
namespace {

constexpr std::string_view kWritten = "an address is written like 192.168.1.20, office-pc or 192.168.1.20:17582";

Result<std::string> refuse(std::string_view code, std::string words) {
  return fail(std::string(code) + ": " + std::move(words));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool may_stand_in_address(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  return at + n <= text.size() ? n : 1;
}

// The character at `at` as the refusal names it: itself when it is a printable one (a
// whole, valid UTF-8 sequence, neither a C0 nor a C1 control), else its first byte as "\xNN".
std::string named_character(std::string_view text, std::size_t at) {
  const std::string_view one = text.substr(at, sequence_length(text, at));
  const auto lead = static_cast<unsigned char>(one.front());
  const bool control = lead < 0x20 || lead == 0x7f ||
                       (lead == 0xc2 && one.size() == 2 && static_cast<unsigned char>(one[1]) < 0xa0);
  if (!control && tavo::is_valid_utf8(one)) return std::string(one);
  constexpr std::string_view kHex = "0123456789ABCDEF";
  return std::string("\\x") + kHex[lead >> 4] + kHex[lead & 0xf];
}

Result<std::uint16_t> read_port(std::string_view text) {
  unsigned value = 0;
  const bool digits = !text.empty() && text.size() <= 5 && std::ranges::all_of(text, is_digit);
  if (digits) (void)std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || value == 0 || value > 65535) {
    return fail("ADDRESS_BAD_PORT: the port '" + std::string(text) + "' is not a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// Four decimal numbers from 0 to 255 joined by dots, written without leading zeros.
Result<std::string> read_ipv4(std::string_view host) {
  std::string out;
  std::size_t parts = 0;
  std::size_t start = 0;
  bool ok = true;
  while (ok) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
    unsigned value = 0;
    ok = !part.empty() && part.size() <= 3 && ++parts <= 4;
    if (ok) {
      (void)std::from_chars(part.data(), part.data() + part.size(), value);
      ok = value <= 255;
    }
    if (ok) out += (out.empty() ? "" : ".") + std::to_string(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok || parts != 4) {
    return fail("ADDRESS_BAD_IPV4: '" + std::string(host) +
                "' is not an IPv4 address, which is four numbers from 0 to 255 joined by dots, like 192.168.1.20");
  }
  return out;
}

// An interface a link-local IPv6 address is reached through: its name or index, as short
// as the system's interface names.
constexpr std::size_t kMaxZoneBytes = 15;

bool is_zone(std::string_view zone) {
  return !zone.empty() && zone.size() <= kMaxZoneBytes && std::ranges::all_of(zone, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_';
  });
}

// An IPv6 address, with an interface after '%' when it names one.
bool is_ipv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos && !is_zone(text.substr(percent + 1))) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text.substr(0, percent)), ec);
  return !ec;
}

Result<std::string> ipv6_refusal(std::string_view words) {
  return refuse("ADDRESS_BAD_IPV6",
                std::string(words) + "; an IPv6 address with a port is written in square brackets, like [fe80::1]:17582");
}

// A typo of the separator (';', ',', a space, a full-width colon...) read as the colon it
// stands for, when that makes an address.
std::string did_you_mean(std::string_view text, std::size_t at, std::uint16_t default_port) {
  std::string colon(text.substr(0, at));
  colon += ':';
  colon += text.substr(at + sequence_length(text, at));
  if (colon.find(':') != colon.rfind(':')) return {};
  auto read = read_host_address(colon, default_port);
  return read ? "; did you mean '" + colon + "'?" : std::string();
}

}  // namespace

Result<std::string> read_host_address(std::string_view typed, std::uint16_t default_port) {
  const std::string_view text = trim_white_space(typed);
  if (text.empty()) return refuse("ADDRESS_MISSING", "type the host's address; " + std::string(kWritten));
  if (text.size() > kMaxHostAddressBytes) {
    return refuse("ADDRESS_TOO_LONG", "the address is longer than " + std::to_string(kMaxHostAddressBytes) +
                                          " characters, longer than any host's address");
  }
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return refuse("ADDRESS_NOT_HOST_ONLY",
                  "type the host's address alone, without 'http://' or a path; " + std::string(kWritten));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (may_stand_in_address(text[i])) continue;
    return refuse("ADDRESS_BAD_CHARACTER", "the address holds '" + named_character(text, i) +
                                               "', which no address has; " + std::string(kWritten) +
                                               did_you_mean(text, i, default_port));
  }

  std::string_view host = text;
  std::uint16_t port = default_port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return ipv6_refusal("the '[' before the IPv6 address is not closed by ']'");
    const std::string_view inner = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return ipv6_refusal("only ':' and a port may follow ']'");
    if (!is_ipv6(inner)) return ipv6_refusal("'" + std::string(inner) + "' is not an IPv6 address");
    if (!rest.empty()) {
      TRY(port, read_port(rest.substr(1)));
    }
    return "[" + std::string(inner) + "]:" + std::to_string(port);
  }
  if (text.find_first_of("[]") != std::string_view::npos) {
    return ipv6_refusal("square brackets stand only around an IPv6 address");
  }
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) {
      if (is_ipv6(text)) return "[" + std::string(text) + "]:" + std::to_string(port);
      return ipv6_refusal("'" + std::string(text) + "' is not an IPv6 address, and a port follows one colon only");
    }
    host = text.substr(0, colon);
    if (host.empty()) return refuse("ADDRESS_MISSING", "type the host's address before its port; " + std::string(kWritten));
    TRY(port, read_port(text.substr(colon + 1)));
  }
  if (host.find('%') != std::string_view::npos) {
    return refuse("ADDRESS_BAD_CHARACTER", "the address holds '%', which no address has but an IPv6 address in "
                                           "square brackets; " + std::string(kWritten));
  }
  std::string dialled;
  if (std::ranges::all_of(host, [](char c) { return is_digit(c) || c == '.'; })) {
    TRY(dialled, read_ipv4(host));
  } else if (remote::net::is_valid_dns_name(host)) {
    dialled = std::string(host);
  } else {
    return refuse("ADDRESS_BAD_NAME", "'" + std::string(host) +
                                          "' is no host name: a name is letters, digits and hyphens between dots, "
                                          "no part empty, none beginning or ending with a hyphen");
  }
  return dialled + ":" + std::to_string(port);
}

bool same_host_address(std::string_view a, std::string_view b, std::uint16_t default_port) {
  const auto left = read_host_address(a, default_port);
  const auto right = read_host_address(b, default_port);
  return left && right && ascii_lower(*left) == ascii_lower(*right);
}

}  // namespace tavo::app::connect
