#include "remote/cloud/host_signal_addrs.hpp"

#include <algorithm>

#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/udp/udp_io.hpp"

namespace tavo::remote::cloud {

namespace ip = boost::asio::ip;

HostSignalSources system_host_signal_sources(std::shared_ptr<CloudCaches> caches, const CloudClient* client) {
  HostSignalSources s;
  s.lan_ips = [] { return net::detect_local_lan_ips(); };
  if (caches) {
    s.port_mappings = [paths = caches->udp_paths] { return paths->port_map.wan_addrs(); };
    s.udp_mux = [slot = caches->host_mux](std::chrono::milliseconds budget) {
      return slot->discover_wan_udp_addrs(budget, false);
    };
    s.stun = [paths = caches->udp_paths](std::chrono::milliseconds budget) {
      return preflight::discover_stun_mapped_addr(paths, budget, 0);
    };
  }
  if (client != nullptr) s.observed = [client] { return client->cached_whoami_nonblocking(); };
  return s;
}

namespace {

std::string with_port(const ip::address& a, std::uint16_t port) {
  return udp::socket_addr_text(ip::udp::endpoint(a, port));
}

void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

boost::asio::awaitable<HostSignalAddrs> collect_host_signal_addrs(HostSignalSources sources,
                                                                  std::vector<std::string> seed, std::uint16_t port) {
  HostSignalAddrs out;
  if (sources.lan_ips)
    for (const auto& a : sources.lan_ips()) out.lan.push_back(with_port(a, port));
  out.wan = std::move(seed);
  for (const auto& lan : out.lan)
    if (!lan.empty() && lan.front() == '[') add_once(out.wan, lan);
  if (sources.port_mappings)
    for (auto& text : sources.port_mappings()) add_once(out.wan, std::move(text));
  if (sources.udp_mux)
    for (auto& text : co_await sources.udp_mux(kHostUdpDiscoveryBudget)) add_once(out.wan, std::move(text));
  if (sources.stun) {
    // The port STUN saw belongs to its probe's socket; controllers come to the host's port.
    if (const auto mapped = co_await sources.stun(kHostStunBudget)) add_once(out.wan, with_port(mapped->address(), port));
  }
  if (sources.observed) {
    if (const auto seen = sources.observed()) {
      boost::system::error_code ec;
      const ip::address a = ip::make_address(*seen, ec);
      add_once(out.wan, ec ? *seen + ":" + std::to_string(port) : with_port(a, port));
    }
  }
  co_return out;
}

}  // namespace tavo::remote::cloud
