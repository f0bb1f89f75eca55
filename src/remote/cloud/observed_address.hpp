#pragma once
// The public address from which the cloud sees this device's requests arrive
// (GET "/v1/rendezvous/whoami"). Callers that choose routes never wait for the cloud: an
// answer comes from a process-wide cache at once, and when the cache has nothing fresh for
// the client's cloud a background refresh fills it for later calls.
//
// One refresh per base URL is in flight at a time: an answer that finds one running starts
// none, and a refresh that finds one running waits (bounded) for its outcome instead of
// asking the cloud again.
//
// Concurrency: every function may be called from any thread or task. The cache's lock is
// held only to look at or change the entry and the refreshes in flight, never across a wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

struct ObservedAddressSettings {
  /// The first attempt, on the direct client, as a whole.
  std::chrono::milliseconds direct_bound{450};
  /// The second attempt, on the general client, after any failure of the first.
  std::chrono::milliseconds general_bound{600};
  /// An entry is fresh while fewer whole seconds than this have passed since it was stored.
  std::chrono::seconds fresh_for{300};
  /// How long a refresh waits for the outcome of one already in flight for the same cloud.
  std::chrono::milliseconds join_bound{2000};
};

/// The text a refresh ends with when the one it waited for did not finish within its bound.
inline constexpr std::string_view kWhoamiJoinTimeout =
    "whoami request failed: the refresh in flight did not finish in time";

class ObservedAddressCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// `clock` measures the entry's age (the monotonic clock when empty).
  explicit ObservedAddressCache(ObservedAddressSettings settings = {}, Clock clock = {});
  ~ObservedAddressCache();
  ObservedAddressCache(const ObservedAddressCache&) = delete;
  ObservedAddressCache& operator=(const ObservedAddressCache&) = delete;

  /// The address stored for `client`'s base URL, fresh or stale; nothing when the entry is
  /// for another cloud or there is none. Unless the entry is fresh, starts a background
  /// refresh ("tavo-whoami-refresh") when none is in flight for that cloud. Never blocks.
  std::optional<std::string> answer(const CloudClient& client);

  /// The address of `client`'s cloud: a fresh entry without a request; else the outcome of
  /// the refresh in flight for that cloud (waited for up to `join_bound`); else a request,
  /// first on the direct client, then on the general one. Success stores the entry (one
  /// entry for the process: another cloud's is replaced). Errors, storing nothing:
  /// "whoami request failed: {client text}", "whoami status {code reason}",
  /// "invalid whoami JSON: {decode text}", "empty observed_ip", kWhoamiJoinTimeout.
  boost::asio::awaitable<Result<std::string>> refresh(CloudClient client);

  /// Empties the cache. Refreshes already running finish for their waiters but store
  /// nothing (they asked over the network as it was), and the next call starts anew.
  void clear();

  /// Refreshes in flight (one per base URL at most).
  std::size_t in_flight() const;

  struct State;  // shared with the refreshes it started, which may outlive the cache

 private:
  std::shared_ptr<State> state_;
};

/// The process-wide cache behind `CloudClient::cached_whoami_nonblocking` and
/// `CloudClient::whoami`.
ObservedAddressCache& observed_address_cache();

}  // namespace tavo::remote::cloud
