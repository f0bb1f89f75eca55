#pragma once
// The controller's side of a private node (a relay its user runs, with a directory of the
// devices that announce themselves there) and the host's side that keeps this device
// present on one.
//
// Controller: the node's peer list as mesh nodes of the private scope (the scope id of the
// access key stands for the account), with a 30 s cache of the last listing per (node,
// key); the key check that setting up a private cloud makes. Joining a peer's room as
// controller is self_hosted_path.hpp's connect_self_hosted_room. The access key travels in
// the "x-tavo-relay-key" header of HTTP requests and in the host's join `token` (the
// relay's join form), never in a log line or error text.
//
// Host (the standby worker): one loop posts this device's announcement every 12 s; another
// keeps one slot session waiting in the device's room, opening the next when a controller
// is paired, at most 24 at once. Slot sessions that fail in a row back off from 180 ms,
// doubling, to 30 s. Raising the stop switch ends both loops and the slot session still
// waiting unpaired; paired sessions end by the host's own rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/wake_queue.hpp"
#include "base/watch_flag.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/targets.hpp"
#include "remote/cloud/cloud_http_clients.hpp"
#include "remote/cloud/self_hosted_registry.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kPeerNotInDirectory = "peer not in directory";
/// A peer list younger than this is reused.
inline constexpr std::chrono::seconds kPrivatePeersCacheFresh{30};

// ---- Controller ------------------------------------------------------------------------

/// (URL trimmed and without trailing "/", key trimmed or "").
std::pair<std::string, std::string> private_peers_cache_key(std::string_view ws_url,
                                                            std::optional<std::string_view> access_key);

/// The last peer listing of each (node, key) pair a controller made; the application's
/// state holds one. Any thread; its lock is held for a copy only.
class PrivateNodePeerCache {
 public:
  /// The last listing of (node, key) when it is younger than 30 s at `now`.
  std::optional<std::vector<proto::cloud::MeshNodeSummary>> fresh(
      std::string_view ws_url, std::optional<std::string_view> access_key,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  /// Stores a listing as taken at `at` (replacing the entry of its pair).
  void store(std::string_view ws_url, std::optional<std::string_view> access_key,
             std::vector<proto::cloud::MeshNodeSummary> nodes, std::chrono::steady_clock::time_point at);

 private:
  struct Entry {
    std::vector<proto::cloud::MeshNodeSummary> nodes;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::shared_mutex lock_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

/// The node's peers (`ws_url` as normalised at set-up) on the preferred client of `clients`, in
/// the node's order, each with the key's scope id as user id and no public key; a peer that
/// does not read is left out. Stored in `cache` on success. Errors: kNoCloudHttpClients
/// without `clients`, the key check's text,
/// "private node peer list failed: {}", the 401 text, the node's error text, "invalid
/// self-hosted peers payload: {}".
boost::asio::awaitable<Result<std::vector<proto::cloud::MeshNodeSummary>>> list_private_node_peers(
    PrivateNodePeerCache& cache, CloudHttpClients* clients, std::string ws_url, std::optional<std::string> access_key);

/// The key check of a private-cloud set-up on the preferred client of `clients` (4 s, the
/// body not read). Errors: kNoCloudHttpClients without `clients`, the key check's text, "无法连接自建私有节点 ({url}): {}", the 429
/// and 401 texts, the node's text.
boost::asio::awaitable<Result<void>> probe_private_node_connection(CloudHttpClients* clients, std::string ws_url,
                                                                   std::optional<std::string> access_key);

/// "{node}/v1/relay/{room}?role={role}&token={percent-encoded key}": `node` already
/// normalised, `room` as given (not encoded).
std::string private_node_room_url(std::string_view node_ws_url, std::string_view room, std::string_view role,
                                  std::string_view access_key);

// ---- Host: the standby worker -----------------------------------------------------------

/// What this device announces and serves with; read afresh for every announcement.
struct StandbyHostFacts {
  std::string host_id;
  std::string host_name;
  std::string platform;
  bool requires_pin = false;
  std::vector<proto::records::RemoteTargetSummary> targets;
};

/// The host behind a worker. `serve_slot` serves one host leg dialled to `relay_url` until
/// its relay session ends, firing `paired` when a controller is paired; `idle_stop` raised
/// ends it.
struct StandbyHost {
  std::function<StandbyHostFacts()> facts;
  std::function<boost::asio::awaitable<Result<void>>(OneShot<bool>::Sender paired, std::string relay_url,
                                                     std::shared_ptr<WatchFlag> idle_stop)>
      serve_slot;
};

struct StandbyWorkerInputs {
  StandbySelfHostedConfig config;
  std::uint16_t lan_port = 0;  // 0: none announced
  proto::records::RemoteNodeKind node_kind = proto::records::RemoteNodeKind::TavoVmInstance;
  std::optional<proto::records::AndroidApkFlavor> apk_flavor;
  StandbyHost host;
  /// The announcements go out on the client these start with at the worker's start (none:
  /// no announcements, and a warning says why).
  CloudHttpClients* http_clients = nullptr;
  /// Told every pause the slot loop takes before its next slot session (tests).
  std::function<void(std::chrono::milliseconds)> on_pause;
};

inline constexpr int kStandbySlotLimit = 24;
inline constexpr std::chrono::seconds kStandbyAnnouncePeriod{12};
inline constexpr std::chrono::milliseconds kStandbySlotRetryFloor{180};
inline constexpr std::chrono::milliseconds kStandbySlotRetryCeiling{30000};
inline constexpr std::chrono::milliseconds kStandbySlotRestPause{50};

/// The pause after `failures` slot sessions failed in a row (1 or more): 180 ms doubling,
/// at most 30 s.
std::chrono::milliseconds standby_slot_pause_after_failures(int failures);

/// The announcement of `facts` (peer code from the host id; LAN addresses when `lan_port`
/// is not 0).
proto::cloud::SelfHostedPeerAnnounce standby_announcement(const StandbyHostFacts& facts, std::uint16_t lan_port,
                                                          proto::records::RemoteNodeKind node_kind,
                                                          std::optional<proto::records::AndroidApkFlavor> apk_flavor);

/// The room a configuration stands by in: its trimmed room, else the peer code of `host_id`.
std::string standby_room(const StandbySelfHostedConfig& config, std::string_view host_id);

/// Starts the two loops ("tavo-self-hosted-standby", "tavo-self-hosted-announce") and returns
/// the stop switch at once. Without a valid access key nothing starts (a warning is logged,
/// without the validation's text) and the switch stops nothing.
std::shared_ptr<WatchFlag> spawn_private_node_standby_worker(StandbyWorkerInputs inputs);

}  // namespace tavo::remote::cloud
