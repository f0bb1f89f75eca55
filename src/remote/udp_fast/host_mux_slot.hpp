#pragma once
// The host multiplexer whose public endpoints this device advertises and from which it
// punches towards controllers: the one its host listener bound last on an address other
// than loopback, while that exists. The listener hands each multiplexer it binds to the
// slot of its options (HostServerOptions::host_mux); the cloud side reads it (the mesh
// agent's registration and punch answers, the known public addresses). The program's cloud
// caches hold one and share it with the host; tests build their own. Any thread; one lock,
// never held across a wait.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace tavo::remote::preflight {
class UdpPathCaches;
}

namespace tavo::remote::udp_fast {

class HostUdpMux;

class HostMuxSlot {
 public:
  /// Discoveries ask the preflight and keep the STUN servers' addresses in `udp_paths`.
  explicit HostMuxSlot(std::shared_ptr<preflight::UdpPathCaches> udp_paths);

  /// Makes `mux` the advertised one, unless it is bound on loopback (then nothing
  /// changes), and keeps its public address list warm: a forced discovery every 22 s while
  /// it exists and is open.
  void adopt(const std::shared_ptr<HostUdpMux>& mux);
  /// The advertised multiplexer while it exists; null otherwise.
  std::shared_ptr<HostUdpMux> mux() const;

  /// Its live public UDP endpoints (discover_live_wan_udp_addrs); empty without one.
  boost::asio::awaitable<std::vector<std::string>> discover_wan_udp_addrs(std::chrono::milliseconds timeout,
                                                                          bool force);
  /// The first routable IPv4 address of its list, when younger than 180 s; never starts a
  /// discovery.
  std::optional<boost::asio::ip::address_v4> cached_wan_ipv4() const;
  /// Punches from it towards the controller's addresses (punch_towards_peer_addrs);
  /// nothing without one.
  void punch_towards(const std::vector<std::string>& texts) const;

 private:
  const std::shared_ptr<preflight::UdpPathCaches> udp_paths_;
  mutable std::mutex lock_;
  std::weak_ptr<HostUdpMux> mux_;
};

}  // namespace tavo::remote::udp_fast
