#include "remote/cloud/official_relay_certs.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/run_on.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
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

struct CertEntry {
  std::string key_hex;  // the configured key the certificates verified under
  std::vector<pc::OfficialRelayNodeCert> certs;
  SteadyTime stored;
};

struct Caches {
  std::shared_mutex lock;
  std::map<std::string, CertEntry, std::less<>> certs;
  // Per cloud: the nearest relay of the last warm-up in which one answered.
  std::map<std::string, NearestOfficialRelay, std::less<>> nearest;
  // Per cloud: when a warm-up last found no relay to measure.
  std::map<std::string, SteadyTime, std::less<>> empty;
};

Caches& caches() {
  static Caches c;
  return c;
}

struct Hooks {
  std::mutex lock;
  std::function<SteadyTime()> clock;
  StandbyWarmupStarter starter;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

SteadyTime cache_now() {
  std::function<SteadyTime()> clock;
  {
    auto& h = hooks();
    std::lock_guard guard(h.lock);
    clock = h.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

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

bool recently_warmed(const std::string& base_key) {
  auto& c = caches();
  const SteadyTime now = cache_now();
  std::shared_lock guard(c.lock);
  const auto it = c.nearest.find(base_key);
  return it != c.nearest.end() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - it->second.measured_at) < kRelayWarmupGate;
}

void record_nearest(std::string base_key, pc::OfficialRelayNodeCert relay, std::uint32_t rtt_ms) {
  auto& c = caches();
  const SteadyTime now = cache_now();
  std::unique_lock guard(c.lock);
  drop_oldest_beyond_bound(c.nearest, base_key, [](const auto& kv) { return kv.second.measured_at; });
  c.nearest.insert_or_assign(std::move(base_key), NearestOfficialRelay{std::move(relay), rtt_ms, now});
}

void record_empty(std::string base_key) {
  auto& c = caches();
  const SteadyTime now = cache_now();
  std::unique_lock guard(c.lock);
  drop_oldest_beyond_bound(c.empty, base_key, [](const auto& kv) { return kv.second; });
  c.empty.insert_or_assign(std::move(base_key), now);
}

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

void cache_official_relay_certs(std::string_view base_url, std::span<const pc::OfficialRelayNodeCert> certs) {
  const auto key = configured_key(base_url);
  if (!key) return;
  auto verified = verified_official_relay_certs(base_url, certs);
  if (verified.empty()) return;
  std::string base_key = relay_cache_key(base_url);
  auto& c = caches();
  const SteadyTime now = cache_now();
  std::unique_lock guard(c.lock);
  drop_oldest_beyond_bound(c.certs, base_key, [](const auto& kv) { return kv.second.stored; });
  c.certs.insert_or_assign(std::move(base_key), CertEntry{*key, std::move(verified), now});
}

std::optional<std::vector<pc::OfficialRelayNodeCert>> cached_official_relay_certs(
    std::string_view base_url, std::chrono::steady_clock::duration max_age) {
  const auto key = configured_key(base_url);
  if (!key) return std::nullopt;
  const std::string base_key = relay_cache_key(base_url);
  auto& c = caches();
  const SteadyTime now = cache_now();
  std::shared_lock guard(c.lock);
  const auto it = c.certs.find(base_key);
  if (it == c.certs.end() || it->second.key_hex != *key) return std::nullopt;
  if (now - it->second.stored >= max_age) return std::nullopt;
  return it->second.certs;
}

void cache_standby_official_relay_candidates(std::string base_url, std::vector<pc::OfficialRelayNodeCert> certs) {
  auto verified = verified_official_relay_certs(base_url, certs);
  if (verified.empty()) return;
  StandbyWarmupStarter starter;
  {
    auto& h = hooks();
    std::lock_guard guard(h.lock);
    starter = h.starter;
  }
  std::string base_key = relay_cache_key(base_url);
  if (starter) {
    starter(std::move(base_key), std::move(verified));
    return;
  }
  spawn_detached("tavo-standby-relay-warm",
                 warmup_nearest_official_relay_nodes(std::move(base_key), std::move(verified)));
}

asio::awaitable<void> warmup_nearest_official_relay_nodes(std::string base_url,
                                                         std::vector<pc::OfficialRelayNodeCert> certs) {
  auto http = shared_http_client();
  if (!http) co_return;
  co_await warmup_nearest_official_relay_nodes_with(std::move(*http), std::move(base_url), std::move(certs),
                                                    kRelayWarmupWindow);
}

asio::awaitable<void> warmup_nearest_official_relay_nodes_with(HttpClientHandle http, std::string base_url,
                                                              std::vector<pc::OfficialRelayNodeCert> certs,
                                                              std::chrono::steady_clock::duration window) {
  // Only certified relays are probed: a candidate list handed over by a peer or the
  // signalling channel must not turn this device into a prober of arbitrary addresses.
  auto verified = verified_official_relay_certs(base_url, certs);
  std::string base_key = relay_cache_key(base_url);
  if (verified.empty()) {
    record_empty(std::move(base_key));
    co_return;
  }
  if (!http) co_return;
  if (verified.size() > kMaxRelayWarmupProbes) verified.resize(kMaxRelayWarmupProbes);
  if (recently_warmed(base_key)) co_return;
  const auto best = co_await run_on(asio::make_strand(co_await asio::this_coro::executor),
                                    collect_answers(std::move(http), verified, window));
  if (best) record_nearest(std::move(base_key), std::move(verified[best->index]), best->rtt_ms);
}

std::optional<NearestOfficialRelay> nearest_official_relay(std::string_view base_url) {
  auto& c = caches();
  std::shared_lock guard(c.lock);
  const auto it = c.nearest.find(relay_cache_key(base_url));
  if (it == c.nearest.end()) return std::nullopt;
  return it->second;
}

std::optional<std::chrono::steady_clock::time_point> empty_official_relay_warmup(std::string_view base_url) {
  auto& c = caches();
  std::shared_lock guard(c.lock);
  const auto it = c.empty.find(relay_cache_key(base_url));
  if (it == c.empty.end()) return std::nullopt;
  return it->second;
}

void clear_official_relay_caches() {
  auto& c = caches();
  std::unique_lock guard(c.lock);
  c.certs.clear();
  c.nearest.clear();
  c.empty.clear();
}

void set_official_relay_cache_clock(std::function<SteadyTime()> clock) {
  auto& h = hooks();
  std::lock_guard guard(h.lock);
  h.clock = std::move(clock);
}

SteadyTime official_relay_cache_now() { return cache_now(); }

void set_standby_warmup_starter(StandbyWarmupStarter starter) {
  auto& h = hooks();
  std::lock_guard guard(h.lock);
  h.starter = std::move(starter);
}

}  // namespace tavo::remote::cloud
