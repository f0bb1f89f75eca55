#pragma once
// Smart connect: a remote-control session to one device of the account mesh. The direct
// ways (direct_race.hpp) get a head start; then the relay path (relay_path.hpp) races them;
// a direct success within the tiebreak still beats a relay that connected first. Every
// loser is aborted, the winner's handshake is finished (waiting for the host's PIN, token
// or approval unless silent), the host that answered must be the node asked for, and a
// node's published key must match the key seen. Lines go to the diagnostic log under
// "net.connect".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/direct_race.hpp"
#include "remote/cloud/relay_path.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kNodeWithoutDeviceId = "node without device id";
inline constexpr std::string_view kSilentNeedsInteractiveAuth =
    "pin_or_token_required: silent direct probe requires interactive auth";
inline constexpr std::chrono::milliseconds kMinRelayDelayWithPin{320};
inline constexpr std::chrono::milliseconds kMinTiebreakWithCloudUdp{260};

struct SmartConnectInputs {
  /// The controller's pinned keys, reconnect tickets and waits for a PIN. Required: the
  /// connect fails at once without it (client::kNoControllerContext).
  std::shared_ptr<client::ControllerContext> controller;
  /// The cloud caches of the program (cloud_caches.hpp). Required: the connect fails at
  /// once without them (kNoCloudCaches).
  std::shared_ptr<CloudCaches> caches;
  std::optional<client::CopiedSecret> security_pin;
  std::string controller_device_id;
  std::string controller_device_name;
  std::string controller_os;
  proto::cloud::MeshNodeSummary node;
  std::optional<CloudClient> cloud_client;
  std::optional<std::string> access_token;
  std::optional<std::string> account_user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<proto::cloud::SelfHostedRelayNode> self_hosted_relay;
  std::optional<std::string> preferred_relay_node_id;
  /// No user interaction: no relay, and a host that asks for a PIN, token or approval
  /// fails the connect.
  bool silent = false;
  /// Names the connect's attempts for the pending-authentication registry; one is made
  /// ("att_" and 16 hex digits) when absent or blank.
  std::optional<std::string> attempt_id;
  client::ClientTimings timings;
};

struct SmartConnectWin {
  std::shared_ptr<client::TrpRemoteClient> client;
  proto::cloud::TransportPathKind kind = proto::cloud::TransportPathKind::DirectP2p;
};

/// The derived values one connect fixes at its start.
struct RacePlan {
  std::chrono::milliseconds head_start{0};
  std::chrono::milliseconds relay_delay{0};
  std::chrono::milliseconds tiebreak{0};
  bool relay_possible = false;
};

/// What the plan is computed from.
struct RacePlanFacts {
  PeerLanLocality locality = PeerLanLocality::RemoteWan;
  /// The filtered candidate list (before the LAN/WAN split).
  std::span<const std::string> candidates;
  /// Whether this device may dial IPv6 directly (has_ipv6_direct_ability).
  bool ipv6_direct_ability = false;
  /// Some LAN or WAN candidate exists after the split.
  bool has_direct_candidates = false;
  bool pin_given = false;
  bool cloud_session = false;
  bool udp_open = false;
  bool silent = false;
  bool self_hosted_relay = false;
};

/// The head start (the LAN one on the same LAN; the IPv6 one over an overlay, a usable
/// IPv6 candidate or a CGNAT/SD-WAN one; else the WAN IPv4 one), the relay delay (at least
/// kMinRelayDelayWithPin with a PIN and direct candidates), the tiebreak (at least
/// kMinTiebreakWithCloudUdp with a cloud session and open UDP) and whether a relay may run
/// at all (not silent, and a self-hosted relay or a cloud session). Pure.
RacePlan plan_smart_connect_race(const proto::records::DynamicNetworkProfile& profile, const RacePlanFacts& facts);

/// What the race is built from, replaceable by tests (scripted branches, a manual clock).
struct SmartConnectSeams {
  using DirectFn = std::function<boost::asio::awaitable<Result<ProbeStageAbortGuard>>(DirectRaceInputs)>;
  using RelayFn = std::function<boost::asio::awaitable<Result<RelayPathWin>>(RelayPathInputs)>;
  using SleepFn = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  /// The direct path, given the prepared inputs.
  DirectFn direct;
  /// The relay path.
  RelayFn relay;
  /// Sleeps for the given time (the head start and the tiebreak).
  SleepFn sleep;
  /// The network profile in force. Empty: the active one.
  std::function<proto::records::DynamicNetworkProfile()> profile;
  /// The real ones.
  static SmartConnectSeams system();
};

/// The relay path's inputs for a connect (the target is the node's device id).
RelayPathInputs relay_path_inputs_of(const SmartConnectInputs& in);

/// Finishes the winning stage: a connected stage at once, a pending one waits for the
/// host's welcome, unless `silent`, when a pending stage is aborted and
/// kSilentNeedsInteractiveAuth answered.
boost::asio::awaitable<Result<SmartConnectWin>> finish_probe_stage_for_mode(ProbeStageAbortGuard guard, bool silent,
                                                                             proto::cloud::TransportPathKind kind);

/// The connect without telemetry (the silent upgrade's entry).
boost::asio::awaitable<Result<SmartConnectWin>> smart_connect_mesh_node_internal(
    SmartConnectInputs in, SmartConnectSeams seams = SmartConnectSeams::system());

/// The connect, then, for a direct session with a cloud session, peer-to-peer telemetry.
boost::asio::awaitable<Result<SmartConnectWin>> smart_connect_mesh_node(
    SmartConnectInputs in, SmartConnectSeams seams = SmartConnectSeams::system());

}  // namespace tavo::remote::cloud
