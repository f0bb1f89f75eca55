#include "app/connect/host_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "remote/net/endpoint.hpp"

namespace tavo::app::connect {
namespace {

constexpr std::string_view kWritten = "an address is written like 192.168.1.20, office-pc or 192.168.1.20:17582";
constexpr std::string_view kIpv4Words =
    "' is not an IPv4 address, which is four numbers from 0 to 255 joined by dots, like 192.168.1.20";

Result<std::string> refuse(std::string_view code, std::string words) {
  return fail(std::string(code) + ": " + std::move(words));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool may_stand_in_address(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '%';
}

std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  return at + n <= text.size() ? n : 1;
}

// The code point of a whole, valid UTF-8 sequence.
std::uint32_t code_point_of(std::string_view one) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(one[i])); };
  switch (one.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool is_direction_mark(std::uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// What a character that does not show as itself is, or none for one that does.
std::optional<std::string_view> unseen_kind(std::uint32_t cp) {
  if (cp == ' ') return std::nullopt;
  if (is_direction_mark(cp)) return "a direction mark";
  if (cp == 0xfeff) return "a byte-order mark";
  if (cp == 0x200b || cp == 0x200c || cp == 0x200d || cp == 0x2060) return "a zero-width character";
  if (cp == 0x00ad) return "a soft hyphen";
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)))) {
    case U_CONTROL_CHAR: return "a control character";
    case U_FORMAT_CHAR: return "an invisible formatting character";
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: return "a combining mark";
    case U_SPACE_SEPARATOR: return "a space";
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return "a line break";
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED: return "a character with no agreed look";
    default: break;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return "an invisible character";
  return std::nullopt;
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

std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// Four decimal numbers from 0 to 255 joined by dots, written without leading zeros.
std::optional<std::string> dotted_quad(std::string_view host) {
  const auto labels = labels_of(host);
  if (labels.size() != 4) return std::nullopt;
  std::string out;
  for (const std::string_view part : labels) {
    unsigned value = 0;
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, is_digit)) return std::nullopt;
    (void)std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    out += (out.empty() ? "" : ".") + std::to_string(value);
  }
  return out;
}

// A label the system resolver reads as a number: decimal digits, or "0x" and hex digits.
bool is_numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::ranges::all_of(label.substr(2), is_hex_digit);
  return !label.empty() && std::ranges::all_of(label, is_digit);
}

// The value of a label as the C library's inet_aton reads it (0x hex, a leading 0 octal,
// else decimal); none past 32 bits or with a digit its base lacks.
std::optional<std::uint64_t> c_number(std::string_view label) {
  unsigned base = 10;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    base = 16;
    label.remove_prefix(2);
  } else if (label.size() > 1 && label[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : label) {
    const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// The IPv4 address the system resolver makes of numeric labels (one to four: the last
// fills the bytes the others leave), dotted; none when it makes none.
std::optional<std::string> resolver_ipv4(const std::vector<std::string_view>& labels) {
  if (labels.empty() || labels.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto value = c_number(labels[i]);
    if (!value) return std::nullopt;
    const bool last = i + 1 == labels.size();
    const unsigned bits = last ? 8u * unsigned(4 - i) : 8u;
    if (*value >> bits) return std::nullopt;
    address = last ? (address << bits) | *value : (address << 8) | *value;
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// A dotted quad typed with letters that look like digits ("127.0.0.l", "192.168.1.2O"),
// written with the digits; none when the text is no such typo.
std::optional<std::string> lookalike_quad(const std::vector<std::string_view>& labels) {
  if (labels.size() != 4) return std::nullopt;
  std::size_t plain = 0;
  std::string digits;
  for (const std::string_view label : labels) {
    plain += !label.empty() && std::ranges::all_of(label, is_digit);
    if (!digits.empty()) digits += '.';
    for (const char c : label) {
      if (c == 'O' || c == 'o') {
        digits += '0';
      } else if (c == 'l' || c == 'I') {
        digits += '1';
      } else {
        digits += c;
      }
    }
  }
  if (plain < 2) return std::nullopt;
  return dotted_quad(digits);
}

Result<std::string> ipv4_refusal(std::string_view host, std::optional<std::string> meant, std::string_view port_part) {
  std::string words = "'" + std::string(host) + std::string(kIpv4Words);
  if (meant) words += "; did you mean '" + *meant + std::string(port_part) + "'?";
  return refuse("ADDRESS_BAD_IPV4", std::move(words));
}

// An interface a link-local IPv6 address is reached through: its name or index, as short
// as the system's interface names.
constexpr std::size_t kMaxZoneBytes = 15;

bool is_zone(std::string_view zone) {
  return !zone.empty() && zone.size() <= kMaxZoneBytes && std::ranges::all_of(zone, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_';
  });
}

// An IPv6 address (with an interface after '%' when it names one) in its shortest
// lower-case form, the interface as typed; none when the text is no IPv6 address.
std::optional<std::string> ipv6_form(std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos && !is_zone(text.substr(percent + 1))) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(text.substr(0, percent)), ec);
  if (ec) return std::nullopt;
  std::string out = address.to_string();
  if (percent != std::string_view::npos) out += text.substr(percent);
  return out;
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

std::size_t characters_of(std::string_view text) {
  return is_valid_utf8(text) ? count_chars(text) : text.size();
}

// What two dialled forms are compared by: the host as an address (an IPv6 address in its
// shortest form, an IPv4-mapped one as IPv4; a name in lower case without its final dot)
// and the port.
std::string comparable(std::string_view dialled) {
  const std::size_t colon = dialled.rfind(':');
  std::string_view host = dialled.substr(0, colon);
  const std::string_view port = dialled.substr(colon);
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
    const std::size_t percent = host.find('%');
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(0, percent)), ec);
    if (!ec && v6.is_v4_mapped() && percent == std::string_view::npos) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string() + std::string(port);
    }
    return "[" + std::string(host) + "]" + std::string(port);
  }
  std::string name = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  return name + std::string(port);
}

}  // namespace

std::string named_character(std::string_view text, std::size_t at) {
  const std::string_view one = text.substr(at, sequence_length(text, at));
  constexpr std::string_view kHex = "0123456789ABCDEF";
  if (!is_valid_utf8(one)) {
    const auto lead = static_cast<unsigned char>(one.front());
    return std::string("the byte \\x") + kHex[lead >> 4] + kHex[lead & 0xf];
  }
  const std::uint32_t cp = code_point_of(one);
  const auto unseen = unseen_kind(cp);
  if (!unseen) return "'" + std::string(one) + "'";
  std::string hex;
  for (std::uint32_t rest = cp; rest != 0 || hex.size() < 4; rest >>= 4) hex.insert(hex.begin(), kHex[rest & 0xf]);
  return "U+" + hex + " (" + std::string(*unseen) + ")";
}

Result<std::string> read_host_address(std::string_view typed, std::uint16_t default_port) {
  const std::string_view text = trim_white_space(typed);
  if (text.empty()) return refuse("ADDRESS_MISSING", "type the host's address; " + std::string(kWritten));
  if (characters_of(text) > kMaxHostAddressChars) {
    return refuse("ADDRESS_TOO_LONG", "the address is longer than " + std::to_string(kMaxHostAddressChars) +
                                          " characters, longer than any host's address");
  }
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return refuse("ADDRESS_NOT_HOST_ONLY",
                  "type the host's address alone, without 'http://' or a path; " + std::string(kWritten));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (may_stand_in_address(text[i])) continue;
    return refuse("ADDRESS_BAD_CHARACTER", "the address holds " + named_character(text, i) +
                                               ", which no address has; " + std::string(kWritten) +
                                               did_you_mean(text, i, default_port));
  }

  std::string_view host = text;
  std::string_view port_part;  // ":port" as typed, for a suggestion
  std::uint16_t port = default_port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return ipv6_refusal("the '[' before the IPv6 address is not closed by ']'");
    const std::string_view inner = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return ipv6_refusal("only ':' and a port may follow ']'");
    const auto v6 = ipv6_form(inner);
    if (!v6) return ipv6_refusal("'" + std::string(inner) + "' is not an IPv6 address");
    if (!rest.empty()) {
      TRY(port, read_port(rest.substr(1)));
    }
    return "[" + *v6 + "]:" + std::to_string(port);
  }
  if (text.find_first_of("[]") != std::string_view::npos) {
    return ipv6_refusal("square brackets stand only around an IPv6 address");
  }
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) {
      if (const auto v6 = ipv6_form(text)) return "[" + *v6 + "]:" + std::to_string(port);
      return ipv6_refusal("'" + std::string(text) + "' is not an IPv6 address, and a port follows one colon only");
    }
    host = text.substr(0, colon);
    port_part = text.substr(colon);
    if (host.empty()) return refuse("ADDRESS_MISSING", "type the host's address before its port; " + std::string(kWritten));
    TRY(port, read_port(text.substr(colon + 1)));
  }
  if (host.find('%') != std::string_view::npos) {
    return refuse("ADDRESS_BAD_CHARACTER", "the address holds '%', which no address has but an IPv6 address in "
                                           "square brackets; " + std::string(kWritten));
  }
  std::string dialled;
  if (std::ranges::all_of(host, [](char c) { return is_digit(c) || c == '.'; })) {
    const auto quad = dotted_quad(host);
    if (!quad) return ipv4_refusal(host, std::nullopt, port_part);
    dialled = *quad;
  } else if (remote::net::is_valid_dns_name(host)) {
    // The system resolver reads numbers in other notations as an IPv4 address: dialled as
    // a name, the view would report a text that is no address, and the same host would
    // get a second session under it.
    std::vector<std::string_view> labels = labels_of(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
    if (std::ranges::all_of(labels, is_numeric_label)) return ipv4_refusal(host, resolver_ipv4(labels), port_part);
    if (auto meant = lookalike_quad(labels)) return ipv4_refusal(host, std::move(meant), port_part);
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
  return left && right && comparable(*left) == comparable(*right);
}

bool names_saved_address(std::string_view name, std::string_view saved, std::uint16_t default_port) {
  const auto typed = read_host_address(name, default_port);
  const auto stored = read_host_address(saved, default_port);
  if (!typed || !stored) return false;
  const std::string left = comparable(*typed);
  const std::string right = comparable(*stored);
  if (left == right) return true;
  const std::size_t colon = left.rfind(':');
  const std::string_view port = std::string_view(left).substr(colon);
  return left.substr(0, colon) == "localhost" && (right == "127.0.0.1" + std::string(port) || right == "[::1]" + std::string(port));
}

}  // namespace tavo::app::connect
