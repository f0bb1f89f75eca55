/*
 * Decides whether a TCP tunnel may go to an IP address under the host's scope setting.
 * validate_tcp_tunnel_target_ip is the way in: IPv4 and IPv4-mapped addresses go to the IPv4
 * rules, and other IPv6 addresses pass their own block list first, then the IPv4 rules for any
 * IPv4 address embedded in them. The scope is applied after the block lists, so a blocked address
 * gets its specific reason in either scope. Names are not resolved here.
 */
#include "base/ipv4_prefix.hpp"
#include "remote/server/tunnel_policy.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::remote::server {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr std::string_view kLoopbackOnly = "loopback_only";
constexpr std::string_view kRoutable = "routable";

// Whether the first `bits` bits of `a` equal those of `prefix`.
bool in_v6(const address_v6::bytes_type& a, const address_v6::bytes_type& prefix, int bits) {
  // For fe80::/10, byte 0 is compared whole and byte 1 under the mask 0xc0, so fe80 to febf match.
  // With zero bits the loop does not run and every address matches.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

// Throws on text that is not an IPv6 address, so it suits fixed literals only.
address_v6::bytes_type v6(std::string_view text) {
  return boost::asio::ip::make_address_v6(std::string(text)).to_bytes();
}

address_v4 last32(const address_v6::bytes_type& b) {
  return address_v4(address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

// Checks bytes from `from` up to but not including `to`.
bool zero_prefix(const address_v6::bytes_type& b, int from, int to) {
  for (int i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

// Expects a scope already trimmed and checked: any word other than loopback_only is treated as
// routable here.
Result<void> validate_ipv4_ssrf_and_scope(const address_v4& address, std::string_view scope) {
  const std::uint32_t a = address.to_uint();
  const std::string text = address.to_string();
  if (in_ipv4_prefix(a, ipv4_number(0, 0, 0, 0), 8))
    return fail(fmt::format("unspecified address {} is blocked", text));
  if (a == ipv4_number(255, 255, 255, 255)) return fail(fmt::format("broadcast address {} is blocked", text));
  if (in_ipv4_prefix(a, ipv4_number(224, 0, 0, 0), 4))
    return fail(fmt::format("multicast address {} is blocked", text));
  if (in_ipv4_prefix(a, ipv4_number(169, 254, 0, 0), 16))
    return fail(fmt::format(
        "link-local / cloud metadata SSRF target {} (169.254.0.0/16) is blocked", text));
  if (a == ipv4_number(100, 100, 100, 200))
    return fail("Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked");
  // Azure's platform endpoint (wire server, instance metadata and DNS behind it).
  if (a == ipv4_number(168, 63, 129, 16))
    return fail("Azure platform metadata SSRF target 168.63.129.16 is blocked");
  if (in_ipv4_prefix(a, ipv4_number(192, 0, 0, 0), 24))
    return fail(fmt::format(
        "IETF / Oracle Cloud metadata SSRF target {} (192.0.0.0/24) is blocked", text));
  if (in_ipv4_prefix(a, ipv4_number(192, 0, 2, 0), 24) || in_ipv4_prefix(a, ipv4_number(198, 18, 0, 0), 15) ||
      in_ipv4_prefix(a, ipv4_number(198, 51, 100, 0), 24) || in_ipv4_prefix(a, ipv4_number(203, 0, 113, 0), 24))
    return fail(fmt::format("documentation / benchmarking bogon {} is blocked", text));
  // The rest of the special-purpose registry that is never a forwarding destination: the
  // deprecated 6to4 relay anycast range and the reserved class E range.
  if (in_ipv4_prefix(a, ipv4_number(192, 88, 99, 0), 24))
    return fail(fmt::format("6to4 relay anycast address {} (192.88.99.0/24) is blocked", text));
  if (in_ipv4_prefix(a, ipv4_number(240, 0, 0, 0), 4))
    return fail(fmt::format("reserved address {} (240.0.0.0/4) is blocked", text));
  if (scope == kLoopbackOnly && (a >> 24) != 127)
    return fail(fmt::format("host tcp_tunnel_scope=loopback_only blocks non-loopback target {}", text));
  return {};
}

// Returns the IPv4 address that a translating or tunnelling IPv6 form carries, or none for a plain
// address, so that the IPv4 rules cannot be sidestepped by another spelling.
std::optional<address_v4> extract_embedded_ipv4_from_ipv6(const address_v6& address) {
  const auto b = address.to_bytes();
  // IPv4-mapped ::ffff:0:0/96.
  if (zero_prefix(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return last32(b);
  // IPv4-translated ::ffff:0:0:0/96.
  if (zero_prefix(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return last32(b);
  // NAT64, well-known prefix 64:ff9b::/96 and local-use prefix 64:ff9b:1::/48.
  static const auto kNat64 = v6("64:ff9b::");
  static const auto kNat64Local = v6("64:ff9b:1::");
  if (in_v6(b, kNat64, 96) || in_v6(b, kNat64Local, 48)) return last32(b);
  // 6to4 2002::/16: the four bytes after the prefix.
  if (b[0] == 0x20 && b[1] == 0x02) return address_v4(address_v4::bytes_type{b[2], b[3], b[4], b[5]});
  // IPv4-compatible (deprecated): first 96 bits zero, except :: and ::1.
  if (zero_prefix(b, 0, 12)) {
    const std::uint32_t tail = last32(b).to_uint();
    if (tail != 0 && tail != 1) return last32(b);
  }
  return std::nullopt;
}

Result<void> validate_tcp_tunnel_target_ip(const boost::asio::ip::address& address,
                                           std::string_view scope_text) {
  const std::string_view scope = trim_white_space(scope_text);
  // Fails closed: an empty, misspelt or differently cased scope disables forwarding just as
  // "disabled" does.
  if (scope != kLoopbackOnly && scope != kRoutable)
    return fail("TCP port forwarding is disabled by host policy");
  if (address.is_v4()) return validate_ipv4_ssrf_and_scope(address.to_v4(), scope);

  const address_v6 a6 = address.to_v6();
  const auto b = a6.to_bytes();
  if (a6.is_v4_mapped()) return validate_ipv4_ssrf_and_scope(last32(b), scope);

  const std::string text = a6.to_string();
  if (a6.is_unspecified()) return fail("unspecified IPv6 address :: is blocked");
  if (b[0] == 0xff) return fail(fmt::format("multicast IPv6 address {} is blocked", text));
  static const auto kLinkLocal = v6("fe80::");
  if (in_v6(b, kLinkLocal, 10))
    return fail(fmt::format("link-local IPv6 SSRF target {} (fe80::/10) is blocked", text));
  static const auto kDoc = v6("2001:db8::");
  if (in_v6(b, kDoc, 32))
    return fail(fmt::format("documentation IPv6 bogon {} (2001:db8::/32) is blocked", text));
  static const auto kAwsMetadata = v6("fd00:ec2::254");
  // Compares the whole address; its neighbours are not affected.
  if (b == kAwsMetadata) return fail("AWS IPv6 metadata SSRF target fd00:ec2::254 is blocked");
  // The rest of the special-purpose registry that is never a forwarding destination.
  struct Special {
    address_v6::bytes_type prefix;
    int bits;
    // A format pattern with one {} for the address. It is parsed at run time, so a malformed one
    // throws instead of failing the build.
    std::string_view name;
  };
  // The size must match the number of rows: a row left out would be zeroed, and a prefix of zero
  // bits matches every address.
  static const std::array<Special, 4> kSpecial = {{
      {v6("100::"), 64, "discard-only IPv6 address {} (100::/64) is blocked"},
      {v6("2001:2::"), 48, "benchmarking IPv6 bogon {} (2001:2::/48) is blocked"},
      {v6("2001:10::"), 28, "ORCHID IPv6 address {} (2001:10::/28) is blocked"},
      {v6("2001:20::"), 28, "ORCHIDv2 IPv6 address {} (2001:20::/28) is blocked"},
  }};
  for (const auto& s : kSpecial)
    if (in_v6(b, s.prefix, s.bits)) return fail(fmt::format(fmt::runtime(s.name), text));
  // Only a refusal ends the check here. An accepted embedded address still has to meet the scope
  // test below, so 64:ff9b::7f00:1 is refused under loopback_only although it carries 127.0.0.1.
  if (auto embedded = extract_embedded_ipv4_from_ipv6(a6)) {
    auto verdict = validate_ipv4_ssrf_and_scope(*embedded, scope);
    if (!verdict) return verdict;
  }
  if (scope == kLoopbackOnly && !a6.is_loopback())
    return fail(fmt::format("host tcp_tunnel_scope=loopback_only blocks non-loopback target {}", text));
  return {};
}

}  // namespace tavo::remote::server
