#pragma once
// Address classes of the transport, and the marks of relays announced as public (the
// program's are in its network caches). Three notions of "private" live here, each with its own exact list:
//   is_private_lan_ip       LAN paths (race width, LAN flags, path ordering)
//   is_non_global_relay_ip  what a DNS answer for a public relay must not point at
//   is_public_unicast_ipv4  what may be used as a public endpoint

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavo::remote::net {

namespace ip = boost::asio::ip;
using SteadyTime = std::chrono::steady_clock::time_point;

class Ipv6LanPrefixCache;

/// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16.
bool is_private_lan_ipv4(const ip::address_v4& a);

/// The private IPv4 addresses above; IPv6 ::1, fc00::/7, fe80::/10 and addresses inside
/// one of the device's own IPv6 LAN /64 prefixes, as `lan_prefixes` knows them.
bool is_private_lan_ip(const ip::address& a, Ipv6LanPrefixCache& lan_prefixes);

/// Parallel dials per address: 1 for loopback, 4 for a private LAN address, 8 otherwise.
int ecmp_race_width_for_ip(const ip::address& a, Ipv6LanPrefixCache& lan_prefixes);

/// True for addresses a relay announced as public must not resolve to.
bool is_non_global_relay_ip(const ip::address& a);

/// True for IPv4 addresses usable as a public endpoint.
bool is_public_unicast_ipv4(const ip::address_v4& a);

/// The upper 64 bits of the device's usable IPv6 LAN addresses, rebuilt from `source` (the
/// device's LAN addresses) when 20 s old. Thread-safe.
class Ipv6LanPrefixCache {
 public:
  using Source = std::function<std::vector<ip::address>()>;
  explicit Ipv6LanPrefixCache(Source source);
  std::vector<std::uint64_t> prefixes(SteadyTime now);

 private:
  Source source_;
  std::mutex lock_;
  bool filled_ = false;
  SteadyTime refreshed_{};
  std::vector<std::uint64_t> prefixes_;
};

/// Relay URLs marked as public WAN targets, valid for 600 s: a URL with a domain host and a
/// path under "/v1/relay/" is marked by its session and role and by its authority. Thread-safe.
class PublicRelayMarks {
 public:
  static constexpr std::chrono::seconds kValidFor{600};
  static constexpr std::size_t kPruneAt = 512;

  void mark(std::string_view url, SteadyTime now);
  bool is_marked(std::string_view url, SteadyTime now) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, SteadyTime, std::less<>> marks_;
};

}  // namespace tavo::remote::net
