#pragma once
// The relay half of reaching a mesh node: the self-hosted relay the user selected first,
// then official relays of the account cloud, one relay session per attempt, failing over
// from node to node. It ends when the host's first answer came through one relay (a probe
// stage, owned by a guard that aborts it when dropped) or with one error text.
//
// What an attempt leaves behind: nothing while it runs but the session's byte meter, which
// a guard removes when the attempt fails or is dropped (the caller may drop the whole call
// at any await point). A winning attempt keeps its meter and starts the receipt reporter
// for it. Relay URLs carry the controller's token: they reach the socket only, and are
// redacted in every warning and error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "remote/client/connect.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

struct CloudCaches;

inline constexpr std::string_view kSelfConnectionForbidden = "self_connection_forbidden: 不能远程连接本机自身";
inline constexpr std::string_view kNoRelayRoute =
    "direct P2P unreachable and no Cloud session or self-hosted relay configured";
/// Relay sessions one call asks for at most (one with a preferred node).
inline constexpr int kOfficialRelayAttempts = 3;
/// The relay kind of a cloud relay session, as the client's relay connects number it.
inline constexpr std::uint8_t kOfficialRelayKind = 1;

/// Owns one half-open attempt: a stage still held when the guard is dropped is aborted (a
/// connected session disconnected, a pending handshake's connection closed).
class ProbeStageAbortGuard {
 public:
  /// An empty guard, as a taken one (results of awaited tasks start out empty).
  ProbeStageAbortGuard() = default;
  explicit ProbeStageAbortGuard(client::TrpProbeStage stage) : stage_(std::move(stage)) {}
  ProbeStageAbortGuard(ProbeStageAbortGuard&& other) noexcept : stage_(std::move(other.stage_)) {
    other.stage_.reset();
  }
  ProbeStageAbortGuard& operator=(ProbeStageAbortGuard&& other) noexcept;
  ProbeStageAbortGuard(const ProbeStageAbortGuard&) = delete;
  ProbeStageAbortGuard& operator=(const ProbeStageAbortGuard&) = delete;
  ~ProbeStageAbortGuard();

  /// The host id the host stated; empty once taken.
  std::string host_id() const;
  /// The handshake's round trip; 0 once taken.
  std::uint32_t handshake_rtt_ms() const;
  bool holds_stage() const { return stage_.has_value(); }
  /// Moves the stage out; the guard then aborts nothing. At most once (a second take is
  /// a programming error and aborts the program).
  client::TrpProbeStage take();

 private:
  std::optional<client::TrpProbeStage> stage_;
};

/// Whether a connect error is one no other path can cure (a refused or missing PIN or
/// token, a refusal by the host's user, a host identity mismatch, a cross-account host,
/// rate limiting...): a case-sensitive search for the known markers anywhere in the text.
bool is_terminal_host_auth_error(std::string_view text);

/// What one relay-path call is given.
struct RelayPathInputs {
  /// The controller's pinned keys, reconnect tickets and waits for a PIN; every connect
  /// of this path is given it.
  std::shared_ptr<client::ControllerContext> controller;
  /// The cloud caches (brokers, relay certificates and round trips, the relay key check).
  /// Required: the call fails at once without them (kNoCloudCaches).
  std::shared_ptr<CloudCaches> caches;
  /// The PIN the user typed for the host; each attempt binds its own copy.
  std::optional<client::CopiedSecret> security_pin;
  std::string controller_device_id;
  std::string controller_device_name;
  std::string controller_os;
  /// The node's device id: also the host id the host must state (a directory names a
  /// device; whoever answers under another id is refused).
  std::string target_device_id;
  /// Needed for official relays; absent or without a non-blank token: none are tried.
  std::optional<CloudClient> cloud_client;
  std::optional<std::string> access_token;
  /// The account identity and lease handed to the host. The access token never is.
  std::optional<std::string> account_user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<proto::cloud::SelfHostedRelayNode> self_hosted_relay;
  /// Trimmed; blank counts as absent. With one, a single attempt is made.
  std::optional<std::string> preferred_relay_node_id;
  client::ClientTimings timings;
};

/// The attempt that reached the host, and the kind of relay it went through.
struct RelayPathWin {
  ProbeStageAbortGuard stage;
  proto::cloud::TransportPathKind kind = proto::cloud::TransportPathKind::OfficialRelay;
};

/// The relay path: the self check ("self_connection_forbidden: ..."); the self-hosted
/// relay when one is given (its error ends the call without a cloud session or when
/// terminal, else a warning and the official relays follow); then, with a cloud session
/// (else kNoRelayRoute), up to three relay sessions (one with a preferred node), each
/// asking the cloud to exclude the nodes that failed before and to prefer the standby
/// candidate of the last ticket. A ticket whose relay URL is not wss or points into
/// internal networks (a cloud on this machine aside) excludes its node without dialling;
/// a failed connect excludes its node unless its error is terminal, which ends the call.
/// A session request's error ends the call at once. After the last attempt: the last
/// error.
boost::asio::awaitable<Result<RelayPathWin>> connect_via_relay_paths_probe(RelayPathInputs in);

/// The self-hosted relay path (see self_hosted_path.hpp): the access key validated, a plain
/// "ws://" relay refused unless it is on this device, the pinned relay key checked; with a
/// cloud session the host is bridged to a fresh session on the relay (the bridge's outcome
/// only logged), else both meet in the host's room (its peer code; the account user id the
/// caller's or the key's private-node scope). The connect expects the target as host and
/// stops at the host's first answer. Errors: the key's, the TLS rule's, the key check's, the
/// connect's (relay URLs and the key redacted).
boost::asio::awaitable<Result<RelayPathWin>> connect_via_self_hosted_relay_path(
    const RelayPathInputs& in, const proto::cloud::SelfHostedRelayNode& relay);

/// The round trips to official relay nodes that a session request reports to the cloud:
/// the table stored in `caches` when fresh, else (a background refresh started) the fast
/// probe's.
boost::asio::awaitable<std::vector<proto::cloud::RelayNodeRttProbe>> official_relay_rtts_for_session(
    std::shared_ptr<CloudCaches> caches, const CloudClient& cloud, const std::string& access_token);

}  // namespace tavo::remote::cloud
