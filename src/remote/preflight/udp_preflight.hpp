#pragma once
// The UDP preflight: whether UDP works on this device at all (a loopback echo) and whether
// it has a route to the internet, cached for 90 s by its owner (udp_path_caches.hpp). Every
// direct UDP attempt asks `allows_peer` of the cached report first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::preflight {

enum class UdpPreflightState : std::uint8_t {
  Ready,      // loopback echo works and an IPv4 or IPv6 route exists
  LocalOnly,  // loopback echo works, no route
  Blocked,    // the loopback echo failed
};

struct UdpPreflightReport {
  UdpPreflightState state = UdpPreflightState::Blocked;
  bool has_ipv4_route = false;
  bool has_ipv6_route = false;
  std::uint32_t elapsed_us = 0;  // saturating

  /// Ready: every peer. LocalOnly: IPv4 loopback and private LAN peers, IPv6 ::1 only.
  /// Blocked: none. The port is not looked at.
  bool allows_peer(const boost::asio::ip::udp::endpoint& peer) const;

  friend bool operator==(const UdpPreflightReport&, const UdpPreflightReport&) = default;
};

/// The test itself (blocking, about 20 ms at most): a 4-byte echo between two loopback
/// sockets, then the two route checks (a connected UDP socket sends nothing).
UdpPreflightReport run_udp_preflight_uncached();

/// The last report, kept 90 s. Any thread; one lock, never held while the test runs.
class UdpPreflightCache {
 public:
  /// The cached report while younger than 90 s, else a fresh test (blocking) that is then
  /// cached. Callers that miss the cache together each run the test; the last one stored
  /// wins.
  UdpPreflightReport execute();
  /// The cached report while younger than 90 s; none otherwise (nothing is run).
  std::optional<UdpPreflightReport> cached() const;
  /// Forgets the report (after a change of network).
  void clear();

 private:
  struct Kept {
    UdpPreflightReport report;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::shared_mutex lock_;
  std::optional<Kept> kept_;
};

}  // namespace tavo::remote::preflight
