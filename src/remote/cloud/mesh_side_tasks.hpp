#pragma once
// The short tasks the mesh agent starts beside its signalling session: one profile fetch,
// one TCP connect from the host's own port toward a peer that is dialling it at the same
// time, and the host's side of a relay session (serving it, with its traffic receipts).
// None of them logs or retries; every failure is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/watch_flag.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/relay_receipts.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::cloud {

/// The account profile as the mesh reports it, shared by the agent and the profile sync task:
/// each writer stores the whole pair under the lock, then raises the revision.
class MeshProfileCell {
 public:
  void store(std::string display_name, std::string avatar);
  /// Raises the revision without storing (a store that could not be made still counts).
  void bump_revision();
  /// (display name, revision, avatar); none while the revision is 0 or nothing is stored.
  /// The revision is read before the lock.
  std::optional<std::tuple<std::string, std::uint64_t, std::string>> latest() const;
  std::uint64_t revision() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::pair<std::string, std::string>> profile_;  // (display name, avatar)
  std::atomic<std::uint64_t> revision_{0};
};

/// One GET "/v1/auth/profile" (account_api's get_profile); the pair stored on success; every failure dropped.
boost::asio::awaitable<void> run_profile_sync(CloudClient client, std::string access_token,
                                              std::shared_ptr<MeshProfileCell> cell);

inline constexpr std::chrono::milliseconds kSimultaneousOpenLimit{1150};

/// One TCP connect from `local_port` (SO_REUSEADDR + SO_REUSEPORT, bound to the unspecified address of
/// the peer's family) to `peer`, bounded by `limit`; unbound second socket when the port is 0 or the bind
/// fails. The outcome is not used; every socket closed at the end.
boost::asio::awaitable<void> run_tcp_simultaneous_open(boost::asio::ip::tcp::endpoint peer, std::uint16_t local_port,
                                                       std::chrono::milliseconds limit = kSimultaneousOpenLimit);

/// The host's periodic receipts: every `period` (first tick consumed), the meter's totals with closed
/// false unless both are 0; ends when `closed` is raised. `waits`, when given, counts each wait for
/// the end of a period as it begins.
boost::asio::awaitable<void> run_host_relay_receipts(CloudClient client, std::string access_token,
                                                     std::string session_id, std::shared_ptr<WatchFlag> closed,
                                                     std::shared_ptr<net::RelayByteMeter> meter,
                                                     std::chrono::milliseconds period = kRelayReceiptPeriod,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> waits = {});

struct RelayReceiptContext {
  CloudClient client;
  std::string access_token;
  std::string session_id;
  /// Where the session's meter is registered (the host's network caches). Required: a
  /// context without them serves nothing (kNoNetCaches in the log).
  std::shared_ptr<net::NetCaches> net_caches;
};

/// Serves one relay leg as host until the relay session ends (the application's host server behind it).
using HostRelayServe = std::function<boost::asio::awaitable<void>(std::string relay_url)>;

/// The host relay-open task: with a receipt context: the meter (session id, "host"), the periodic
/// receipts beside it, serve, raise the close flag, read the totals, remove the meter, send exactly one
/// final receipt (closed true) and await it (outcome dropped), then release `permit` (dropped last).
/// Without a context: serve, release. A periodic receipt in flight when the session ends completes
/// before the final one is sent, so the closed receipt is the last the cloud sees. An exception
/// escaping `serve` is rethrown after all of this.
boost::asio::awaitable<void> run_host_relay_open(std::string relay_url, HostRelayServe serve,
                                                 std::shared_ptr<void> permit,
                                                 std::optional<RelayReceiptContext> receipt);

/// The same with the period of the receipts given.
boost::asio::awaitable<void> run_host_relay_open(std::string relay_url, HostRelayServe serve,
                                                 std::shared_ptr<void> permit,
                                                 std::optional<RelayReceiptContext> receipt,
                                                 std::chrono::milliseconds receipt_period);

}  // namespace tavo::remote::cloud
