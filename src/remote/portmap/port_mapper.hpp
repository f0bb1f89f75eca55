#pragma once
// Router port mapping for the host port (TCP and UDP alike): NAT-PMP, then PCP (MAP), then
// UPnP IGD, each asking for a 3600 s lease of the same external port. The outcome is one
// snapshot, kept by its owner (PortMapState, in the program's UDP path caches), from which
// the device's WAN addresses are advertised while it is younger than 2700 s. The mapper
// task refreshes at start and every 1200 s. Switched by the profile's `enable_upnp_portmap`
// (off by default).
//
// Answers are believed only from where they must come: NAT-PMP and PCP answers from the
// gateway's address and port 5351, SSDP answers from the default gateway.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/watch_flag.hpp"

namespace tavo::remote::net_profile {
class NetProfileStore;
}

namespace tavo::remote::portmap {

inline constexpr std::chrono::seconds kPortMapRefreshPeriod{1200};
inline constexpr std::chrono::seconds kPortMapSnapshotLife{2700};

struct PortMapSnapshot {
  std::optional<std::chrono::steady_clock::time_point> updated_at;
  std::string method;  // "nat-pmp", "pcp" or "upnp-igd"
  std::optional<std::uint16_t> tcp_external_port;
  std::optional<std::uint16_t> udp_external_port;
  std::optional<boost::asio::ip::address_v4> external_ipv4;

  /// "a.b.c.d:tcp_port" then "udp://a.b.c.d:udp_port" (when present, non-zero and not
  /// the same text); empty without a routable external address.
  std::vector<std::string> advertised_wan_addrs() const;
  /// Refreshed less than 2700 s before `now`.
  bool is_current(std::chrono::steady_clock::time_point now) const;
};

/// The outcome of the mapping in force: what the mapper stored last. Any thread; one lock.
class PortMapState {
 public:
  /// The snapshot's advertised addresses (empty when mapping is switched off in the
  /// profile in force, or the snapshot is stale).
  std::vector<std::string> wan_addrs() const;
  /// The snapshot's routable external address, under the same conditions.
  std::optional<boost::asio::ip::address_v4> external_ipv4() const;
  /// Forgets the snapshot (after a change of network).
  void clear();

  /// The mapper's share: replaces the snapshot.
  void store(PortMapSnapshot snapshot);
  /// The mapper's share after a release: keeps only the ports the router may still
  /// forward (none kept: the snapshot is forgotten).
  void keep_only(bool udp, bool tcp);

 private:
  mutable std::shared_mutex lock_;
  PortMapSnapshot snapshot_;
};

/// How long a refresh waits for a gateway's answer to one NAT-PMP or PCP request.
struct PortMapWaits {
  std::chrono::milliseconds exchange{90};
};

/// One refresh (blocking, about 0.7 s when nothing answers): stores the new snapshot in
/// `state` and returns it; a failure returns nothing and leaves the old one. With `port` 0
/// or mapping switched off in `profile`, empties the snapshot.
std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port,
                                                                    const net_profile::NetProfileStore& profile,
                                                                    PortMapState& state,
                                                                    const PortMapWaits& waits = {});

/// The mapper "tavo-portmap": refreshes on the blocking pool at start, then every 1200 s
/// or at once when `shutdown` changes to false; ends when it reads true. Nothing for port 0.
/// What the router may hold is asked back when it ends (and when `profile` switches
/// mapping off), each removal sent again while unanswered, four times at most: a stopped
/// host leaves no port open. The snapshot in `state` keeps what the router never answered
/// about, and the log says so. The mapper holds `profile` and `state` while it runs.
void spawn_router_port_mapper(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown,
                              std::shared_ptr<const net_profile::NetProfileStore> profile,
                              std::shared_ptr<PortMapState> state);
boost::asio::awaitable<void> run_router_port_mapper(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown,
                                                    std::shared_ptr<const net_profile::NetProfileStore> profile,
                                                    std::shared_ptr<PortMapState> state);

}  // namespace tavo::remote::portmap
