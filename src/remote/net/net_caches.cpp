#include "remote/net/net_caches.hpp"

#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::net {

NetCaches::NetCaches() : NetCaches([] { return detect_local_lan_ips(); }) {}
NetCaches::NetCaches(Ipv6LanPrefixCache::Source lan_addresses)
    : lan_prefixes(std::move(lan_addresses)), dns_(std::make_unique<DnsCache>()) {}
NetCaches::~NetCaches() = default;

}  // namespace tavo::remote::net
