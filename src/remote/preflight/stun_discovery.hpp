#pragma once
// The public address and port that the outermost NAT gives this device's UDP traffic, as
// STUN servers see it. Lookups of the server names are cached for 300 s; a result for 45 s
// (a failed probe for 6 s); callers that ask at the same time share one probe (a single
// flight), which outlives callers that stop waiting and stores its result for the next.
// What is kept lives in StunCaches, one part of the UDP path caches (udp_path_caches.hpp)
// each call is handed; the flight holds those caches until it ends. Nothing here reports an
// error: every failure is "no address".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::preflight {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

class UdpPathCaches;
struct StunFlight;

/// What STUN discovery keeps from one probe to the next: the addresses of a server list,
/// the last result and the flight in progress. Each part has its own lock, never held
/// across a wait; any thread.
class StunCaches {
 public:
  using ClockSource = std::function<std::chrono::steady_clock::time_point()>;
  /// The caches' ages on `now`: the monotonic clock when empty (tests drive their own).
  explicit StunCaches(ClockSource now = {});
  ~StunCaches();
  StunCaches(const StunCaches&) = delete;
  StunCaches& operator=(const StunCaches&) = delete;

  /// The addresses `servers` resolved to within the last 300 s (a non-empty answer only).
  std::optional<std::vector<UdpEndpoint>> resolved(const std::vector<std::string>& servers) const;
  void keep_resolved(std::vector<std::string> servers, std::vector<UdpEndpoint> addrs);
  /// The last probe's result while it serves: an address for 45 s, "none found" (an empty
  /// inner value) for 6 s; nothing once older.
  std::optional<std::optional<UdpEndpoint>> result() const;
  void keep_result(std::optional<UdpEndpoint> addr);
  /// The kept public IPv4 address when younger than 180 s and routable; never waits.
  std::optional<boost::asio::ip::address_v4> public_ipv4() const;

  /// The flight in progress, or a new one registered for the caller to run (`start`).
  struct Joined {
    std::shared_ptr<StunFlight> flight;
    bool start = false;
  };
  Joined join_flight();
  /// Unregisters `flight` if it is still the one in progress.
  void end_flight(const StunFlight& flight);

  /// Forgets the server addresses, the result and the flight in progress (which still
  /// stores its result when it ends).
  void clear();

 private:
  struct Resolved {
    std::vector<std::string> servers;
    std::vector<UdpEndpoint> addrs;
    std::chrono::steady_clock::time_point at;
  };
  struct Result {
    std::optional<UdpEndpoint> addr;  // none: the probe found nothing
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::steady_clock::time_point now() const;

  const ClockSource now_;
  mutable std::shared_mutex resolved_lock_;
  std::optional<Resolved> resolved_;
  mutable std::shared_mutex result_lock_;
  std::optional<Result> result_;
  std::mutex flight_lock_;
  std::shared_ptr<StunFlight> flight_;
  std::uint64_t flight_seq_ = 0;
};

/// The IPv4 addresses of the first four `servers` ("host:port"), looked up at once with
/// 70 ms each, in the order the answers come; an IP already collected is not added again.
/// A non-empty result is kept in `caches` for 300 s for an identical list.
boost::asio::awaitable<std::vector<UdpEndpoint>> resolve_stun_server_addrs(std::shared_ptr<UdpPathCaches> caches,
                                                                           std::vector<std::string> servers);

/// One Binding request to every resolved server from a new socket (on `local_port` with
/// address reuse, or any port), waiting `timeout` for the first usable answer: not
/// 0.0.0.0, loopback, :: or ::1, and not port 0.
boost::asio::awaitable<std::optional<UdpEndpoint>> run_stun_probe_once(std::shared_ptr<UdpPathCaches> caches,
                                                                       std::vector<std::string> servers,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::uint16_t local_port);

/// Joins the flight in progress in `caches` or starts one (a detached task running
/// `make_probe()`, whose result it keeps), then waits at most `wait` for its result.
using StunProbeFactory = std::function<boost::asio::awaitable<std::optional<UdpEndpoint>>()>;
boost::asio::awaitable<std::optional<UdpEndpoint>> execute_stun_singleflight_with(
    std::shared_ptr<UdpPathCaches> caches, std::chrono::milliseconds wait, StunProbeFactory make_probe);

/// The public endpoint of this device's UDP traffic, under the profile in force
/// (`enable_stun_discovery`, `stun_servers`, `stun_timeout_ms`) and only while the UDP
/// preflight of `caches` reports Ready. `bound` caps the wait (zero: none); with
/// `local_port` 0 the kept result and the shared flight serve, else one probe from that port.
boost::asio::awaitable<std::optional<UdpEndpoint>> discover_stun_mapped_addr(std::shared_ptr<UdpPathCaches> caches,
                                                                             std::chrono::milliseconds bound,
                                                                             std::uint16_t local_port);

/// The public endpoint of the caller's own bound socket (the caller reads nothing from it
/// meanwhile), waiting `timeout` clamped to 55..350 ms. A routable IPv4 result is kept.
boost::asio::awaitable<std::optional<UdpEndpoint>> discover_stun_on_udp_socket(
    std::shared_ptr<UdpPathCaches> caches, boost::asio::ip::udp::socket& socket, std::vector<std::string> servers,
    std::chrono::milliseconds timeout);

}  // namespace tavo::remote::preflight
