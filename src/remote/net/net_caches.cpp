#include "remote/net/net_caches.hpp"

#include "remote/net/connect_race.hpp"

namespace tavo::remote::net {

NetCaches::NetCaches() : dns_(std::make_unique<DnsCache>()) {}
NetCaches::~NetCaches() = default;

}  // namespace tavo::remote::net
