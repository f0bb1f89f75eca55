#include "base/ipv4_prefix.hpp"
#include "remote/net/address_class.hpp"

#include <algorithm>

#include "proto/wire/be.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net/endpoint.hpp"
#include "remote/net/relay_meter.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::net {
namespace {

constexpr std::chrono::seconds kPrefixRefresh{20};

bool in_v6(const ip::address_v6::bytes_type& b, std::uint8_t first, std::uint8_t mask0,
           std::uint8_t second = 0, std::uint8_t mask1 = 0) {
  return (b[0] & mask0) == first && (b[1] & mask1) == second;
}

std::uint64_t upper64(const ip::address_v6& a) { return proto::wire::be::u64(a.to_bytes().data()); }

bool is_non_global_v4(const ip::address_v4& a) {
  return in_ipv4_prefix(a, 0x00000000, 8) || in_ipv4_prefix(a, 0x0A000000, 8) || in_ipv4_prefix(a, 0x64400000, 10) ||
         in_ipv4_prefix(a, 0x7F000000, 8) || in_ipv4_prefix(a, 0xA9FE0000, 16) || in_ipv4_prefix(a, 0xAC100000, 12) ||
         in_ipv4_prefix(a, 0xC0A80000, 16) || in_ipv4_prefix(a, 0xE0000000, 4) || a.to_uint() == 0xFFFFFFFF;
}

/// The relay URL test of both mark operations: its dial address when the URL names a
/// domain host and a path under "/v1/relay/".
std::optional<std::string> relay_dial_address(std::string_view url) {
  const WsEndpoint ep = parse_ws_endpoint(url, "/");
  if (ep.path.size() <= 9 || !ep.path.starts_with("/v1/relay/")) return std::nullopt;
  if (!is_domain_hostname(strip_port_for_sni(ep.host))) return std::nullopt;
  return ep.dial_address;
}

std::string sid_key(const RelaySessionRole& r) { return "sid:" + r.base_session_id + ":" + r.role; }

}  // namespace

bool is_private_lan_ipv4(const ip::address_v4& a) {
  return in_ipv4_prefix(a, 0x0A000000, 8) || in_ipv4_prefix(a, 0x7F000000, 8) || in_ipv4_prefix(a, 0xA9FE0000, 16) ||
         in_ipv4_prefix(a, 0xAC100000, 12) || in_ipv4_prefix(a, 0xC0A80000, 16);
}

bool is_private_lan_ip(const ip::address& a, Ipv6LanPrefixCache& lan_prefixes) {
  if (a.is_v4()) return is_private_lan_ipv4(a.to_v4());
  const ip::address_v6 v6 = a.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_loopback() || in_v6(b, 0xFC, 0xFE) || in_v6(b, 0xFE, 0xFF, 0x80, 0xC0)) return true;
  if (!net::is_usable_direct_ipv6(v6)) return false;
  const auto prefixes = lan_prefixes.prefixes(std::chrono::steady_clock::now());
  return std::find(prefixes.begin(), prefixes.end(), upper64(v6)) != prefixes.end();
}

int ecmp_race_width_for_ip(const ip::address& a, Ipv6LanPrefixCache& lan_prefixes) {
  if (a.is_v4() ? in_ipv4_prefix(a.to_v4(), 0x7F000000, 8) : a.to_v6().is_loopback()) return 1;
  return is_private_lan_ip(a, lan_prefixes) ? 4 : 8;
}

bool is_non_global_relay_ip(const ip::address& a) {
  if (a.is_v4()) return is_non_global_v4(a.to_v4());
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_non_global_v4(ip::make_address_v4(ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return true;
  return in_v6(b, 0xFC, 0xFE) || in_v6(b, 0xFE, 0xFF, 0x80, 0xC0) || b[0] == 0xFF;
}

bool is_public_unicast_ipv4(const ip::address_v4& a) {
  return !(a.to_uint() == 0 || in_ipv4_prefix(a, 0x0A000000, 8) || in_ipv4_prefix(a, 0x7F000000, 8) ||
           in_ipv4_prefix(a, 0xAC100000, 12) || in_ipv4_prefix(a, 0xC0A80000, 16) || in_ipv4_prefix(a, 0xE0000000, 4) ||
           a.to_uint() == 0xFFFFFFFF || in_ipv4_prefix(a, 0xA9FE0000, 16) || in_ipv4_prefix(a, 0xC6120000, 15) ||
           in_ipv4_prefix(a, 0x64400000, 10));
}

Ipv6LanPrefixCache::Ipv6LanPrefixCache(Source source) : source_(std::move(source)) {}

std::vector<std::uint64_t> Ipv6LanPrefixCache::prefixes(SteadyTime now) {
  std::lock_guard lock(lock_);
  if (!filled_ || now - refreshed_ >= kPrefixRefresh) {
    prefixes_.clear();
    for (const ip::address& a : source_()) {
      if (!a.is_v6() || !net::is_usable_direct_ipv6(a.to_v6())) continue;
      const std::uint64_t p = upper64(a.to_v6());
      if (std::find(prefixes_.begin(), prefixes_.end(), p) == prefixes_.end()) prefixes_.push_back(p);
    }
    filled_ = true;
    refreshed_ = now;
  }
  return prefixes_;
}

void PublicRelayMarks::mark(std::string_view url, SteadyTime now) {
  const auto dial = relay_dial_address(url);
  if (!dial) return;
  const auto session = extract_relay_base_session_and_role(url);
  std::unique_lock lock(lock_);
  if (marks_.size() >= kPruneAt) {
    std::erase_if(marks_, [&](const auto& kv) { return now - kv.second >= kValidFor; });
  }
  if (session) marks_[sid_key(*session)] = now;
  marks_["auth:" + ascii_lower(*dial)] = now;
}

bool PublicRelayMarks::is_marked(std::string_view url, SteadyTime now) const {
  const auto dial = relay_dial_address(url);
  if (!dial) return false;
  const auto session = extract_relay_base_session_and_role(url);
  auto fresh = [&](const std::string& key) {
    const auto it = marks_.find(key);
    return it != marks_.end() &&
           std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kValidFor;
  };
  std::shared_lock lock(lock_);
  if (session && fresh(sid_key(*session))) return true;
  return fresh("auth:" + ascii_lower(*dial));
}

std::size_t PublicRelayMarks::size() const {
  std::shared_lock lock(lock_);
  return marks_.size();
}

}  // namespace tavo::remote::net
