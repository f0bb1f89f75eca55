#pragma once
// The direct half of smart connect: the node's LAN and WAN candidate addresses probed in
// parallel short-lived tasks (with a PIN one at a time, so a host never sees two PIN
// proofs at once), plus the addresses an instant LAN discovery and a UDP hole punch find.
// On the same LAN the WAN candidates wait 90 ms. The race ends with the first probe whose
// host is the node (every probe is told that host, so one stating another id is refused),
// a terminal error, the first cross-account error seen, or "direct P2P unreachable". Every
// losing probe is aborted; dropping the race aborts everything it started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/peer_locality.hpp"
#include "remote/cloud/relay_path.hpp"
#include "remote/cloud/udp_punch.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kDirectUnreachable = "direct P2P unreachable";
inline constexpr std::chrono::milliseconds kWanHoldBackOnSameLan{90};
inline constexpr std::chrono::milliseconds kLanDiscoveryWait{90};

/// The ways the race reaches the network, replaceable by tests.
struct DirectRaceSeams {
  /// One probe to one address (the race bounds it with the probe time limit).
  std::function<boost::asio::awaitable<Result<client::TrpProbeStage>>(client::ConnectRequest)> probe;
  /// The instant LAN discovery: (host id, hinted addresses, wait in ms, this device's
  /// interfaces when already read) -> address.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      std::string, std::vector<std::string>, std::uint64_t, std::shared_ptr<const net::LocalInterfaces>)>
      lan_discovery;
  /// The hole punch branch.
  std::function<boost::asio::awaitable<std::vector<std::string>>(UdpPunchInputs)> punch;
  /// The WAN hold-back on the same LAN (a timer; tests hold it open). Empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> hold_back;
  /// The real ones.
  static DirectRaceSeams system();
};

/// What a running direct race shows of itself, for the tiebreak after the relay got
/// through: whether some probe's address answered, whether more addresses may still come
/// (queued ones, the LAN discovery, the hole punch, the WAN hold-back), and when the newest
/// probe started (steady clock). Written by the race, read from other strands.
struct DirectProgress {
  std::atomic<bool> reporting{false};  // a race fills this in
  std::atomic<std::uint32_t> reached{0};
  std::atomic<bool> more_to_come{true};
  std::atomic<std::int64_t> newest_probe_at{0};  // steady clock, nanoseconds
};

/// What a finished race no longer needs (its losing probes, the WAN hold-back, the LAN
/// discovery), kept for the caller to drop on the race's strand once it has handed the
/// winner on.
struct DirectRaceRemains {
  std::shared_ptr<void> race;
};

struct DirectRaceInputs {
  /// The controller's pinned keys, reconnect tickets and waits for a PIN; every connect
  /// of this path is given it.
  std::shared_ptr<client::ControllerContext> controller;
  /// The cloud caches the hole punch asks through.
  std::shared_ptr<CloudCaches> caches;
  DirectCandidates candidates;
  PeerLanLocality locality = PeerLanLocality::RemoteWan;
  proto::cloud::MeshNodeSummary node;
  bool pin_given = false;
  bool cloud_session = false;
  bool udp_open = false;
  std::chrono::milliseconds lan_probe_timeout{650};
  std::chrono::milliseconds wan_probe_timeout{1200};
  std::chrono::milliseconds stun_timeout{140};
  bool enable_ipv6_direct = true;
  std::string controller_device_id;
  std::string controller_device_name;
  std::string controller_os;
  std::optional<client::CopiedSecret> security_pin;
  /// Handed to the host as the account identity; no account token ever goes to a host.
  std::optional<std::string> account_user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
  /// Names every probe of this connect for the pending-authentication registry.
  std::optional<std::string> attempt_id;
  std::optional<CloudClient> cloud_client;
  std::optional<std::string> access_token;  // for the punch request only
  client::ClientTimings timings;
  /// Filled in while the race runs, when given.
  std::shared_ptr<DirectProgress> progress;
  /// This device's interfaces as the connect read them, for the LAN discovery; read
  /// afresh when empty.
  std::shared_ptr<const net::LocalInterfaces> interfaces;
  /// When given, the race runs on the caller's strand (one the caller owns, nothing else
  /// queued behind it) and leaves its remains here instead of tearing them down before it
  /// returns; the caller drops them on that strand. When empty, the race runs on a new
  /// strand and tears everything down before it returns.
  std::shared_ptr<DirectRaceRemains> remains;
};

/// The probe time limit of one address: the LAN limit for IPv4 loopback and private LAN
/// addresses outside CGNAT/SD-WAN, the WAN limit for everything else.
std::chrono::milliseconds direct_probe_limit(std::string_view address, std::chrono::milliseconds lan_limit,
                                             std::chrono::milliseconds wan_limit);

boost::asio::awaitable<Result<ProbeStageAbortGuard>> race_direct_candidates(DirectRaceInputs in,
                                                                             DirectRaceSeams seams);

}  // namespace tavo::remote::cloud
