#pragma once
// What the program knows of a cloud's official relays: the certificates that verified
// under the authority key configured for that cloud, kept per cloud (keyed by the base
// URL trimmed, trailing "/" removed) with the time they were stored (readers judge the
// age), and the standby warm-up that measures relays once in the background, at most
// once in 90 s per cloud while one of them answers. One OfficialRelayCache holds them for
// the program, in its cloud caches.
//
// The cache is never a source of trust: it holds only certificates that verified under the
// configured key of the cloud they belong to, an entry is served only while that is still
// the configured key, and it hands no key to anyone. Any thread may call these; locks are
// held only to copy or replace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/cloud/official_relay_cert.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

struct CloudCaches;

inline constexpr std::chrono::seconds kRelayOpenCertMaxAge{600};
inline constexpr std::chrono::seconds kRelayProbeCertMaxAge{300};
/// A warm-up that got an answer holds further ones for the same cloud this long.
inline constexpr std::chrono::seconds kRelayWarmupGate{90};
/// How long one warm-up collects answers after starting its measurements.
inline constexpr std::chrono::milliseconds kRelayWarmupWindow{500};
/// Relays one warm-up measures at most (the first ones of the list).
inline constexpr std::size_t kMaxRelayWarmupProbes = 32;
/// Clouds whose certificates (and warm-up records) are kept at once; the entry stored
/// longest ago goes first.
inline constexpr std::size_t kMaxCachedRelayClouds = 16;

/// The certificates of `certs` that verify now under the key configured for the cloud at
/// `base_url`, in their order; none when that cloud has no configured key.
std::vector<proto::cloud::OfficialRelayNodeCert> verified_official_relay_certs(
    std::string_view base_url, std::span<const proto::cloud::OfficialRelayNodeCert> certs);

/// The nearest relay of a cloud as the last warm-up in which one answered found it.
struct NearestOfficialRelay {
  proto::cloud::OfficialRelayNodeCert relay;
  std::uint32_t rtt_ms = 0;
  std::chrono::steady_clock::time_point measured_at;
};

/// Where the standby warm-up is started (`spawn_detached` by default); tests see what
/// would be started.
using StandbyWarmupStarter =
    std::function<void(std::string base_key, std::vector<proto::cloud::OfficialRelayNodeCert> verified)>;

/// The verified certificates and the warm-up records of at most kMaxCachedRelayClouds
/// clouds each, on a steady clock of its own (the real one unless a test puts another).
class OfficialRelayCache {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  /// Verifies each under the configured key of the cloud at `base_url`; stores the verified
  /// ones. Unverified certificates are dropped silently; when none verifies the cloud's
  /// entry stays as it was. Another cloud's entry is never touched.
  void store(std::string_view base_url, std::span<const proto::cloud::OfficialRelayNodeCert> certs);
  /// A copy of the certificates stored for the cloud at `base_url` when stored less than
  /// `max_age` ago and that cloud's configured key is still the one they verified under.
  std::optional<std::vector<proto::cloud::OfficialRelayNodeCert>> certs(
      std::string_view base_url, std::chrono::steady_clock::duration max_age) const;

  /// The nearest relay recorded for the cloud at `base_url`, whatever its age.
  std::optional<NearestOfficialRelay> nearest(std::string_view base_url) const;
  /// When a warm-up for the cloud at `base_url` last found no relay to measure.
  std::optional<SteadyTime> empty_warmup(std::string_view base_url) const;
  /// Whether a warm-up of the cloud at `base_url` got an answer less than 90 s ago.
  bool recently_warmed(std::string_view base_url) const;
  /// What a warm-up of the cloud at `base_url` found: the fastest relay, or nothing to
  /// measure.
  void record_nearest(std::string_view base_url, proto::cloud::OfficialRelayNodeCert relay, std::uint32_t rtt_ms);
  void record_empty(std::string_view base_url);

  /// Forgets the certificates and the warm-up records (the network changed).
  void clear();

  /// The steady clock the cache reads; tests put their own, an empty function restores
  /// the real one.
  void set_clock(std::function<SteadyTime()> clock);
  /// The time on that clock (the round-trip table reads it too).
  SteadyTime now() const;
  /// Tests see what a standby warm-up would start; an empty function restores the default.
  void set_standby_starter(StandbyWarmupStarter starter);
  StandbyWarmupStarter standby_starter() const;

 private:
  struct CertEntry {
    std::string key_hex;  // the configured key the certificates verified under
    std::vector<proto::cloud::OfficialRelayNodeCert> certs;
    SteadyTime stored;
  };
  mutable std::shared_mutex lock_;
  std::map<std::string, CertEntry, std::less<>> certs_;
  // Per cloud: the nearest relay of the last warm-up in which one answered.
  std::map<std::string, NearestOfficialRelay, std::less<>> nearest_;
  // Per cloud: when a warm-up last found no relay to measure.
  std::map<std::string, SteadyTime, std::less<>> empty_;

  mutable std::mutex hooks_lock_;
  std::function<SteadyTime()> clock_;
  StandbyWarmupStarter starter_;
};

/// Starts the warm-up of the candidates that verify (as above) as the background task
/// "tavo-standby-relay-warm" (which holds `caches`), or hands them to the cache's standby
/// starter, and returns at once; starts nothing when none verifies.
void cache_standby_official_relay_candidates(std::shared_ptr<CloudCaches> caches, std::string base_url,
                                             std::vector<proto::cloud::OfficialRelayNodeCert> certs);

/// Measures the round trip to the relays of the certificates that verify (the first 32),
/// all at once, for at most 500 ms; when one answered, records the fastest (of equal
/// times, the first to answer) as the cloud's nearest relay in the official relay cache of
/// `caches`, and warm-ups for that cloud within the next 90 s measure nothing. With no
/// certificate left to measure, records only when that was. Reports nothing. Uses the
/// general cloud HTTP client.
boost::asio::awaitable<void> warmup_nearest_official_relay_nodes(std::shared_ptr<CloudCaches> caches,
                                                                std::string base_url,
                                                                std::vector<proto::cloud::OfficialRelayNodeCert> certs);

/// The same into `cache` on `http`, collecting answers for `window`.
boost::asio::awaitable<void> warmup_nearest_official_relay_nodes_with(
    OfficialRelayCache& cache, HttpClientHandle http, std::string base_url,
    std::vector<proto::cloud::OfficialRelayNodeCert> certs, std::chrono::steady_clock::duration window);

}  // namespace tavo::remote::cloud
