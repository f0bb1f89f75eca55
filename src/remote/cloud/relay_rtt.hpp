#pragma once
// Round-trip tables to the official relays of the account cloud: what a relay session
// request reports to the cloud as the node times. A probe measures every relay at once,
// over HTTP ("/v1/diag/ping", "/healthz" after a 404) and over the UDP edge echo together,
// within fixed windows, and the last table is kept in one slot (a RelayRttStore, one for the
// program in its cloud caches) tagged with the cloud's base URL (exactly as the client holds
// it).
//
// Only certificates that verified under the configured key of that cloud are probed: those
// of the certificate cache, else those of a fresh relay list (which verifies them). At most
// the first 32 of them are measured, 8 HTTP measurements at a time. Every wait is bounded:
// 450 ms per HTTP request, the UDP budget, the collection window.
//
// Any thread may call these; the lock of the slot is held only to compare, copy or replace.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::preflight {
class UdpPathCaches;
}

namespace tavo::remote::cloud {

struct CloudCaches;

/// Certificates one probe measures at most (the first ones of the list).
inline constexpr std::size_t kMaxRelayRttProbes = 32;
/// HTTP measurements of one probe in flight at once.
inline constexpr std::size_t kRelayRttProbesInFlight = 8;
/// Below this a node counts as fast (the fast probe stops at two of them).
inline constexpr std::uint32_t kFastRelayRttMs = 56;
/// The fast probe's bound on fetching the relay list.
inline constexpr std::chrono::milliseconds kFastProbeListBound{1400};
/// Ages up to which a stored table is served: by the peek and the fast probe (which never
/// takes an empty one), and by the full probe.
inline constexpr std::chrono::seconds kRelayRttPeekMaxAge{180};
inline constexpr std::chrono::seconds kRelayRttFullProbeReuse{120};

/// Node id and round trip in milliseconds, ascending by time once a probe finished.
using RelayRttTable = std::vector<proto::cloud::RelayNodeRttProbe>;

/// An edge (a relay WebSocket URL, as given) that answered the UDP echo, with its round trip.
struct EdgeRtt {
  std::string edge;
  std::uint32_t rtt_ms = 0;  // 1..5000

  friend bool operator==(const EdgeRtt&, const EdgeRtt&) = default;
};

/// The UDP edge echo: one request (kind 10) from one IPv4 socket to each edge, at the UDP
/// port of its URL (443 for wss, 80 for ws, 17690 without a scheme); edges that give no
/// IPv4 address (names resolved within `budget`) are skipped. Replies (kind 11, our nonce)
/// are read until each request is answered or `budget` passed since the last send. The
/// answered edges, ascending by time (1..5000 ms), equal times in edge order.
boost::asio::awaitable<std::vector<EdgeRtt>> probe_edge_udp_rtts(std::vector<std::string> edges,
                                                                 std::chrono::milliseconds budget);

/// The same, only when the UDP preflight of `paths` finds UDP usable towards the internet;
/// else none.
boost::asio::awaitable<std::vector<EdgeRtt>> probe_multi_edge_udp_and_nat(std::shared_ptr<preflight::UdpPathCaches> paths,
                                                                          std::vector<std::string> edges,
                                                                          std::chrono::milliseconds budget);

/// The windows of one probe kind.
struct RelayRttWindows {
  std::chrono::milliseconds udp_budget;
  /// How long HTTP results are collected after the UDP echo ended.
  std::chrono::milliseconds collect;
  /// Fast probe only: collection ends this long after the UDP echo when it found a fast
  /// node, else this long after the first fast HTTP result (`early_after_udp` zero: no
  /// early end, the full probe).
  std::chrono::milliseconds early_after_udp{0};
  std::chrono::milliseconds early_after_fast{0};
};
inline constexpr RelayRttWindows kFullRelayRttWindows{std::chrono::milliseconds(140), std::chrono::milliseconds(320)};
inline constexpr RelayRttWindows kFastRelayRttWindows{std::chrono::milliseconds(85), std::chrono::milliseconds(240),
                                                      std::chrono::milliseconds(30), std::chrono::milliseconds(35)};

/// What the probes measure with: the HTTP client of the measurements and the UDP echo.
struct RelayRttProbeTools {
  HttpClientHandle http;
  std::function<boost::asio::awaitable<std::vector<EdgeRtt>>(std::vector<std::string>, std::chrono::milliseconds)>
      udp_echo;
  RelayRttWindows full = kFullRelayRttWindows;
  RelayRttWindows fast = kFastRelayRttWindows;
};

/// The last table (one, tagged with its cloud's base URL and the time it was stored), the
/// tools the probes measure with and the slot of the one background refresh. Its own
/// locks; any thread.
class RelayRttStore {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  /// The stored table of `base_url` while younger than `max_age` in whole seconds at `now`;
  /// with `non_empty`, never an empty one.
  std::optional<RelayRttTable> table(const std::string& base_url, std::chrono::seconds max_age, bool non_empty,
                                     SteadyTime now) const;
  /// Replaces the stored table.
  void store(std::string base_url, RelayRttTable table, SteadyTime now);
  /// Forgets the stored table (the network changed).
  void clear();

  /// Where the probes take their tools from; the product's (the direct HTTP client, the
  /// preflight-checked UDP echo, the windows above) when none is set. Tests put their own.
  void set_probe_tools(std::optional<RelayRttProbeTools> tools);
  std::optional<RelayRttProbeTools> probe_tools() const;

  /// Takes the slot of the background refresh: false while one holds it.
  bool try_take_refresh() { return !refresh_running_.exchange(true); }
  void give_back_refresh() { refresh_running_.store(false); }

 private:
  struct Entry {
    std::string base_url;
    RelayRttTable table;
    SteadyTime stored;
  };
  mutable std::shared_mutex table_lock_;
  std::optional<Entry> entry_;
  mutable std::mutex tools_lock_;
  std::optional<RelayRttProbeTools> tools_;
  std::atomic<bool> refresh_running_{false};
};

/// Measures `certs` (at most the first 32; their `ws_url` is measured, `node_id` named)
/// with `tools`; `fast` picks the windows and the early end. The table, ascending by time.
boost::asio::awaitable<RelayRttTable> measure_official_relay_rtts(
    std::vector<proto::cloud::OfficialRelayNodeCert> certs, RelayRttProbeTools tools, bool fast);

/// The full probe: the table stored in `caches` for this cloud when younger than 120 s
/// (even empty); else the verified certificates (cached up to 300 s ago, else the relay
/// list; a list that fails gives an empty table, nothing stored), measured with the tools
/// of `caches`. A non-empty table, or an empty one for an empty verified list, is stored.
boost::asio::awaitable<RelayRttTable> probe_official_relay_rtts(CloudCaches& caches, CloudClient client,
                                                                std::string access_token);

/// The fast probe: the stored non-empty table of this cloud when younger than 180 s; else
/// as the full probe with the list fetched within 1.4 s and the fast windows: collection
/// ends at two nodes under 56 ms, 30 ms after a UDP echo that found one, 35 ms after the
/// first fast HTTP result. Only a non-empty table is stored.
boost::asio::awaitable<RelayRttTable> probe_official_relay_rtts_fast(CloudCaches& caches, CloudClient client,
                                                                     std::string access_token);

/// Never waits on the network: the table stored in `caches` for this cloud when younger
/// than 180 s (even empty); else empty, after starting a full probe as the background task
/// "tavo-relay-rtt-warm" (which holds `caches`; one at a time).
RelayRttTable peek_or_warm_official_relay_rtts(const std::shared_ptr<CloudCaches>& caches, const CloudClient& client,
                                               const std::string& access_token);

}  // namespace tavo::remote::cloud
