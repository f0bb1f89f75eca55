#pragma once
// What this device learns of its own UDP paths and keeps from one connect to the next:
// whether UDP works here at all and reaches the internet (the preflight, 90 s), the public
// address STUN servers see (with the servers' addresses and the flight in progress), and
// what the router mapped for the host port. The program's cloud caches hold one and share
// it with the controller context and the host (cloud_caches.hpp); tests build one each, two
// devices one each. Each part has its own lock; any thread.

#include "remote/portmap/port_mapper.hpp"
#include "remote/preflight/stun_discovery.hpp"
#include "remote/preflight/udp_preflight.hpp"

namespace tavo::remote::preflight {

class UdpPathCaches {
 public:
  /// The STUN caches' ages on `stun_clock`: the monotonic clock when empty (tests of the
  /// ages drive their own).
  explicit UdpPathCaches(StunCaches::ClockSource stun_clock = {}) : stun(std::move(stun_clock)) {}
  UdpPathCaches(const UdpPathCaches&) = delete;
  UdpPathCaches& operator=(const UdpPathCaches&) = delete;

  /// After a change of network: forgets the preflight report, the STUN results and server
  /// addresses and the flight in progress (which still keeps its result when it ends). The
  /// port map is its mapper's to refresh (`port_map.clear()` forgets it).
  void forget_udp_checks() {
    preflight.clear();
    stun.clear();
  }

  UdpPreflightCache preflight;
  StunCaches stun;
  /// Written by the host's router port mapper, read where the device's WAN addresses are
  /// advertised.
  portmap::PortMapState port_map;
};

}  // namespace tavo::remote::preflight
