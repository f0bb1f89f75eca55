#pragma once
// LAN discovery without any cloud: a controller sends the 23-byte probe
// "TAVO_REMOTE_DISCOVER_V1" to the discovery port (17588, and 17589) on loopback, the
// limited broadcast address and the /24 broadcast address of each local IPv4 address; a
// host's responder answers with its LanDiscoveryBeacon as one compact JSON datagram.
//
// The responder answers only unicast sources: loopback, and private or link-local hosts on
// a subnet of the interface the probe came in on (never a subnet's broadcast or network
// address), at a bounded rate per source and in all, so that it can neither be used to
// amplify traffic towards others nor be flooded into sending without bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "base/watch_flag.hpp"
#include "json/fields.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::discovery {

inline constexpr std::string_view kDiscoveryProbe = "TAVO_REMOTE_DISCOVER_V1";
inline constexpr std::uint16_t kDiscoveryPort = 17588;
/// How long a responder stays silent before it broadcasts its beacon unasked.
inline constexpr std::chrono::seconds kUnsolicitedBeaconAfter{5};

/// One host found by a scan: the reply's source address (the responder's port, not the
/// host's protocol port) and its beacon.
struct DiscoveredPeer {
  std::string addr;
  proto::records::LanDiscoveryBeacon beacon;

  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};

/// One reply datagram as a beacon. Its texts are shown and written back into JSON, so bytes
/// that are not UTF-8 fail it ("invalid unicode code point at line 1 column n").
Result<proto::records::LanDiscoveryBeacon> read_lan_discovery_beacon(std::span<const std::uint8_t> datagram);

/// Every host that answers within the listen window: min(max(timeout, 80), 3000) ms,
/// cut to 120 ms after the first beacon. One entry per host id (a loopback answer gives
/// way to a LAN answer), sorted by host name. `port` 0 means 17588; port + 1 is probed too.
boost::asio::awaitable<std::vector<DiscoveredPeer>> scan_lan_peers(std::uint64_t timeout_ms,
                                                                   std::uint16_t port);

/// Looks for one host by id within min(max(timeout, 20), 600) ms and returns the address
/// to connect to ("a.b.c.d:trp_port"); a loopback answer is reported under the first
/// private candidate address when there is one. Nothing for an empty id or no answer.
/// `interfaces`: this device's interfaces as the caller already read them; read afresh
/// when empty.
boost::asio::awaitable<std::optional<std::string>> probe_lan_peer_instant(
    std::string host_id, std::vector<std::string> candidates, std::uint64_t timeout_ms,
    std::shared_ptr<const net::LocalInterfaces> interfaces = nullptr);

using BeaconProvider = std::function<proto::records::LanDiscoveryBeacon()>;

/// The responder itself, on the caller's executor; ends when `stop` reads true or when
/// neither port can be bound (one debug line in the diagnostic log). `on_bound` hears the
/// port it bound, before the first probe is read.
boost::asio::awaitable<void> serve_lan_discovery(
    std::uint16_t port, BeaconProvider provider, std::shared_ptr<WatchFlag> stop,
    std::function<void(std::uint16_t)> on_bound = {});

/// Starts the responder "tavo-trp-discovery" on `port` (or port + 1 when taken) and
/// returns at once. It answers each admitted probe with a fresh beacon from `provider`,
/// broadcasts one after 5 s of silence, and ends when `stop` reads true.
void spawn_lan_discovery_responder(std::uint16_t port, BeaconProvider provider,
                                   std::shared_ptr<WatchFlag> stop);

/// Whether a probe from `source` that arrived on interface `receiving_if` (any, when not
/// known) may be answered: a unicast loopback address, one of the addresses of `snap`, or
/// a private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16) address inside the
/// subnet of one of the receiving interface's entries in `snap` that is neither the
/// broadcast nor the network address of any subnet of `snap` it falls in (a /31 or /32
/// has neither).
bool is_discovery_source_admitted(const boost::asio::ip::address_v4& source,
                                  std::optional<std::uint32_t> receiving_if,
                                  const net::IfaceSnapshot& snap);

/// Token buckets of probe answers: per source (burst and rate) and over all sources.
/// Remembers at most `kMaxSources` sources, forgetting the least recently seen.
class ProbeRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurstPerSource = 8;
  static constexpr double kRatePerSource = 4;  // per second
  static constexpr double kBurstTotal = 64;
  static constexpr double kRateTotal = 32;  // per second
  static constexpr std::size_t kMaxSources = 256;

  /// Takes one answer from the source's and the total bucket; false when either is empty.
  bool admit(const boost::asio::ip::address_v4& source, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  static bool take(Bucket& b, double burst, double rate, Clock::time_point now);
  std::unordered_map<std::uint32_t, Bucket> per_source_;
  Bucket total_{kBurstTotal, {}};
  bool total_started_ = false;
};

}  // namespace tavo::remote::discovery

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::discovery::DiscoveredPeer> = FieldTable{
    required("addr", &remote::discovery::DiscoveredPeer::addr),
    required("beacon", &remote::discovery::DiscoveredPeer::beacon),
};
template <>
inline constexpr std::string_view record_name<remote::discovery::DiscoveredPeer> =
    "DiscoveredPeer";

TAVO_DECLARE_RECORD_READER(remote::discovery::DiscoveredPeer);

}  // namespace tavo::json
