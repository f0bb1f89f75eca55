#pragma once
// What the transport keeps from one dial to the next: the resolved addresses of names, the
// byte meters of relay sessions, the relays announced as public and the device's own IPv6
// LAN prefixes. The program's cloud caches hold one (cloud_caches.hpp) and the controller
// context and host listener share it; every dial is handed it (DialOptions::caches) and a
// dial without it fails at once (kNoNetCaches). Tests build one each, two devices one
// each. Each part has its own lock; any thread.

#include <memory>
#include <string_view>

#include "remote/net/address_class.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::net {

class DnsCache;  // connect_race.hpp

/// A program fault, never a user's: no caller matches it.
inline constexpr std::string_view kNoNetCaches = "dial given no network caches";

class NetCaches {
 public:
  /// The LAN prefixes read from the device's interfaces.
  NetCaches();
  /// The LAN prefixes read from `lan_addresses` (the device's LAN addresses).
  explicit NetCaches(Ipv6LanPrefixCache::Source lan_addresses);
  ~NetCaches();
  NetCaches(const NetCaches&) = delete;
  NetCaches& operator=(const NetCaches&) = delete;

  /// Names to the addresses they resolved to, fresh for 120 s (connect_race.hpp).
  DnsCache& dns() const { return *dns_; }
  /// The byte meters of relay sessions, by base session id and role: the relay opener,
  /// the dial of the session's streams, the UDP relay paths and the receipts meet here.
  RelayMeterRegistry relay_meters;
  /// Relay URLs announced as public: for 600 s a dial of one refuses DNS answers that
  /// point into non-global space.
  PublicRelayMarks public_relays;
  /// The device's own IPv6 LAN /64 prefixes, read again when 20 s old: an address inside
  /// one is a LAN address (is_private_lan_ip).
  Ipv6LanPrefixCache lan_prefixes;

 private:
  std::unique_ptr<DnsCache> dns_;
};

}  // namespace tavo::remote::net
