#include "remote/cloud/official_relay_certs.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/run_on.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/net/task_group.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using SteadyTime = std::chrono::steady_clock::time_point;

/// Makes room for `key` in a per-cloud map that is full: the entry stored longest ago goes.
template <class Map, class StoredAt>
void drop_oldest_beyond_bound(Map& map, const std::string& key, StoredAt stored_at) {
  if (map.contains(key) || map.size() < kMaxCachedRelayClouds) return;
  map.erase(std::min_element(map.begin(), map.end(),
                             [&](const auto& a, const auto& b) { return stored_at(a) < stored_at(b); }));
}

/// The key configured for the cloud at `base_url`, trimmed and in lower case.
std::optional<std::string> configured_key(std::string_view base_url) {
  auto key = configured_authority_key_for(base_url);
  if (!key) return std::nullopt;
  return net::ascii_lower(trim_white_space(*key));
}

/// The key of a cloud in both caches.
std::string relay_cache_key(std::string_view base_url) { return std::string(trim_cloud_base(base_url)); }

struct Measured {
  std::size_t index = 0;  // into the measured certificates
  std::uint32_t rtt_ms = 0;
};

/// The relay that answered fastest before the window closed (of equal times, the first
/// to arrive), if any did.
asio::awaitable<std::optional<Measured>> collect_answers(HttpClientHandle http,
                                                         std::vector<pc::OfficialRelayNodeCert> certs,
                                                         std::chrono::steady_clock::duration window) {
  net::TaskGroup<std::optional<Measured>> group(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < certs.size(); ++i) {
    group.spawn([](HttpClientHandle h, std::string url, std::size_t index) -> asio::awaitable<std::optional<Measured>> {
      auto rtt = co_await measure_relay_rtt_ms(*h, std::move(url));
      if (!rtt) co_return std::nullopt;
      co_return Measured{index, *rtt};
    }(http, certs[i].ws_url, i));
  }
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::optional<Measured> best;
  using Next = net::TaskGroup<std::optional<Measured>>::Next;
  while (group.running() > 0) {
    auto next = co_await with_deadline(
        [](decltype(group)& g) -> asio::awaitable<Result<Next>> { co_return co_await g.next(); }(group), deadline,
        "window closed");
    if (!next || next->cancelled) break;
    if (next->msg && *next->msg && (!best || (**next->msg).rtt_ms < best->rtt_ms)) best = **next->msg;
  }
  co_return best;  // dropping the group cancels the measurements still running
}

}  // namespace

std::vector<pc::OfficialRelayNodeCert> verified_official_relay_certs(std::string_view base_url,
                                                                     std::span<const pc::OfficialRelayNodeCert> certs) {
  std::vector<pc::OfficialRelayNodeCert> kept;
  const auto key = configured_key(base_url);
  if (!key) return kept;
  const std::uint64_t now_ms = now_epoch_ms();
  for (const auto& cert : certs) {
    if (pc::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, *key, now_ms)) kept.push_back(cert);
  }
  return kept;
}

void OfficialRelayCache::store(std::string_view base_url, std::span<const pc::OfficialRelayNodeCert> certs) {
  const auto key = configured_key(base_url);
  if (!key) return;
  auto verified = verified_official_relay_certs(base_url, certs);
  if (verified.empty()) return;
  std::string base_key = relay_cache_key(base_url);
  const SteadyTime at = now();
  std::unique_lock guard(lock_);
  drop_oldest_beyond_bound(certs_, base_key, [](const auto& kv) { return kv.second.stored; });
  certs_.insert_or_assign(std::move(base_key), CertEntry{*key, std::move(verified), at});
}

std::optional<std::vector<pc::OfficialRelayNodeCert>> OfficialRelayCache::certs(
    std::string_view base_url, std::chrono::steady_clock::duration max_age) const {
  const auto key = configured_key(base_url);
  if (!key) return std::nullopt;
  const std::string base_key = relay_cache_key(base_url);
  const SteadyTime at = now();
  std::shared_lock guard(lock_);
  const auto it = certs_.find(base_key);
  if (it == certs_.end() || it->second.key_hex != *key) return std::nullopt;
  if (at - it->second.stored >= max_age) return std::nullopt;
  return it->second.certs;
}

std::optional<NearestOfficialRelay> OfficialRelayCache::nearest(std::string_view base_url) const {
  std::shared_lock guard(lock_);
  const auto it = nearest_.find(relay_cache_key(base_url));
  if (it == nearest_.end()) return std::nullopt;
  return it->second;
}

std::optional<SteadyTime> OfficialRelayCache::empty_warmup(std::string_view base_url) const {
  std::shared_lock guard(lock_);
  const auto it = empty_.find(relay_cache_key(base_url));
  if (it == empty_.end()) return std::nullopt;
  return it->second;
}

bool OfficialRelayCache::recently_warmed(std::string_view base_url) const {
  const SteadyTime at = now();
  std::shared_lock guard(lock_);
  const auto it = nearest_.find(relay_cache_key(base_url));
  return it != nearest_.end() &&
         std::chrono::duration_cast<std::chrono::seconds>(at - it->second.measured_at) < kRelayWarmupGate;
}

void OfficialRelayCache::record_nearest(std::string_view base_url, pc::OfficialRelayNodeCert relay,
                                        std::uint32_t rtt_ms) {
  std::string base_key = relay_cache_key(base_url);
  const SteadyTime at = now();
  std::unique_lock guard(lock_);
  drop_oldest_beyond_bound(nearest_, base_key, [](const auto& kv) { return kv.second.measured_at; });
  nearest_.insert_or_assign(std::move(base_key), NearestOfficialRelay{std::move(relay), rtt_ms, at});
}

void OfficialRelayCache::record_empty(std::string_view base_url) {
  std::string base_key = relay_cache_key(base_url);
  const SteadyTime at = now();
  std::unique_lock guard(lock_);
  drop_oldest_beyond_bound(empty_, base_key, [](const auto& kv) { return kv.second; });
  empty_.insert_or_assign(std::move(base_key), at);
}

void OfficialRelayCache::clear() {
  std::unique_lock guard(lock_);
  certs_.clear();
  nearest_.clear();
  empty_.clear();
}

void OfficialRelayCache::set_clock(std::function<SteadyTime()> clock) {
  std::lock_guard guard(hooks_lock_);
  clock_ = std::move(clock);
}

SteadyTime OfficialRelayCache::now() const {
  std::function<SteadyTime()> clock;
  {
    std::lock_guard guard(hooks_lock_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void OfficialRelayCache::set_standby_starter(StandbyWarmupStarter starter) {
  std::lock_guard guard(hooks_lock_);
  starter_ = std::move(starter);
}

StandbyWarmupStarter OfficialRelayCache::standby_starter() const {
  std::lock_guard guard(hooks_lock_);
  return starter_;
}

void cache_standby_official_relay_candidates(std::shared_ptr<CloudCaches> caches, std::string base_url,
                                             std::vector<pc::OfficialRelayNodeCert> certs) {
  if (!caches) return;
  auto verified = verified_official_relay_certs(base_url, certs);
  if (verified.empty()) return;
  std::string base_key = relay_cache_key(base_url);
  if (StandbyWarmupStarter starter = caches->official_relays.standby_starter()) {
    starter(std::move(base_key), std::move(verified));
    return;
  }
  spawn_detached("tavo-standby-relay-warm",
                 warmup_nearest_official_relay_nodes(std::move(caches), std::move(base_key), std::move(verified)));
}

asio::awaitable<void> warmup_nearest_official_relay_nodes(std::shared_ptr<CloudCaches> caches, std::string base_url,
                                                         std::vector<pc::OfficialRelayNodeCert> certs) {
  if (!caches) co_return;
  auto http = caches->http_clients.general();
  if (!http) co_return;
  co_await warmup_nearest_official_relay_nodes_with(caches->official_relays, std::move(*http), std::move(base_url),
                                                    std::move(certs), kRelayWarmupWindow);
}

asio::awaitable<void> warmup_nearest_official_relay_nodes_with(OfficialRelayCache& cache, HttpClientHandle http,
                                                              std::string base_url,
                                                              std::vector<pc::OfficialRelayNodeCert> certs,
                                                              std::chrono::steady_clock::duration window) {
  // Only certified relays are probed: a candidate list handed over by a peer or the
  // signalling channel must not turn this device into a prober of arbitrary addresses.
  auto verified = verified_official_relay_certs(base_url, certs);
  if (verified.empty()) {
    cache.record_empty(base_url);
    co_return;
  }
  if (!http) co_return;
  if (verified.size() > kMaxRelayWarmupProbes) verified.resize(kMaxRelayWarmupProbes);
  if (cache.recently_warmed(base_url)) co_return;
  const auto best = co_await run_on(asio::make_strand(co_await asio::this_coro::executor),
                                    collect_answers(std::move(http), verified, window));
  if (best) cache.record_nearest(base_url, std::move(verified[best->index]), best->rtt_ms);
}

}  // namespace tavo::remote::cloud
