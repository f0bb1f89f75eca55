#include "remote/cloud/private_node.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::cloud {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrivateNodeLog = "tavo::remote::cloud::private_node";

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::string lan_address_with_port(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// ---- The standby worker ------------------------------------------------------------------

/// The slot permits: a count of live slot sessions, each holding a token that gives its
/// permit back when dropped.
struct SlotPermits {
  std::atomic<int> live{0};
  Notifier freed;

  std::shared_ptr<void> take(const std::shared_ptr<SlotPermits>& self) {
    live.fetch_add(1, std::memory_order_acq_rel);
    return std::shared_ptr<void>(nullptr, [self](void*) {
      self->live.fetch_sub(1, std::memory_order_acq_rel);
      self->freed.notify();
    });
  }
};

struct WorkerShared {
  StandbyHost host;
  std::shared_ptr<WatchFlag> stop;
  std::function<void(std::chrono::milliseconds)> on_pause;
};

asio::awaitable<void> run_slot_session(std::shared_ptr<WorkerShared> w, OneShot<bool>::Sender paired,
                                       std::string relay_url, std::shared_ptr<WatchFlag> idle_stop,
                                       OneShot<Result<void>>::Sender result, std::shared_ptr<void> permit) {
  Result<void> outcome;
  try {
    outcome = co_await w->host.serve_slot(std::move(paired), std::move(relay_url), std::move(idle_stop));
  } catch (const std::exception& e) {
    outcome = fail(std::string("standby slot session failed: ") + e.what());
  }
  result.send(std::move(outcome));
  permit.reset();
}

/// Waits until `deadline` or the stop; true when stopped.
asio::awaitable<bool> rest_until(const std::shared_ptr<Waker>& waker, const WatchFlag& stop, Clock::time_point deadline) {
  while (!stop.value() && Clock::now() < deadline) co_await waker->wait_until(deadline);
  co_return stop.value();
}

enum class SlotEnd { paired, rested, failed, stopped };

asio::awaitable<void> slot_loop(std::shared_ptr<WorkerShared> w, std::string room_url) {
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto stop_watch = w->stop->subscribe(waker);
  const auto permits = std::make_shared<SlotPermits>();
  const auto freed_watch = permits->freed.subscribe(waker);
  int failures = 0;
  while (!w->stop->value()) {
    while (!w->stop->value() && permits->live.load(std::memory_order_acquire) >= kStandbySlotLimit) {
      co_await waker->wait_until(Clock::now() + 1s);
    }
    if (w->stop->value()) break;

    auto [paired_tx, paired_rx] = OneShot<bool>::make();
    auto [result_tx, result_rx] = OneShot<Result<void>>::make();
    const auto idle_stop = std::make_shared<WatchFlag>();
    paired_rx.set_waker(waker);
    result_rx.set_waker(waker);
    spawn_detached("tavo-self-hosted-slot", run_slot_session(w, std::move(paired_tx), room_url, idle_stop,
                                                             std::move(result_tx), permits->take(permits)));

    // A session that ends unpaired both drops its paired signal and reports: only the
    // report counts then, so a failing relay is not redialled at once.
    SlotEnd end = SlotEnd::failed;
    for (;;) {
      bool fired = false;
      if (paired_rx.poll(fired) == OneShot<bool>::Poll::ready) {
        end = SlotEnd::paired;
        break;
      }
      Result<void> outcome;
      const auto reported = result_rx.poll(outcome);
      if (reported != OneShot<Result<void>>::Poll::pending) {
        end = reported == OneShot<Result<void>>::Poll::ready && outcome ? SlotEnd::rested : SlotEnd::failed;
        break;
      }
      if (w->stop->value()) {
        idle_stop->raise();  // the idle session leaves the room
        end = SlotEnd::stopped;
        break;
      }
      co_await waker->wait_until(Clock::now() + 1s);
    }
    if (end == SlotEnd::stopped) break;

    std::chrono::milliseconds pause{0};
    if (end == SlotEnd::failed) {
      pause = standby_slot_pause_after_failures(++failures);
    } else {
      failures = 0;
      if (end == SlotEnd::rested) pause = kStandbySlotRestPause;
    }
    if (pause.count() == 0) continue;
    if (w->on_pause) w->on_pause(pause);
    if (co_await rest_until(waker, *w->stop, Clock::now() + pause)) break;
  }
}

asio::awaitable<void> announce_loop(std::shared_ptr<WorkerShared> w, Result<HttpClientHandle> http,
                                    std::string node_url, std::string access_key, std::uint16_t lan_port,
                                    proto::records::RemoteNodeKind node_kind,
                                    std::optional<proto::records::AndroidApkFlavor> apk_flavor) {
  if (!http) {
    TAVO_LOG(log::Level::warn, kPrivateNodeLog, "self-hosted announce loop without an HTTP client",
             {log::field("error", http.error())});
    co_return;
  }
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto stop_watch = w->stop->subscribe(waker);
  auto next = Clock::now();
  while (!w->stop->value()) {
    if (Clock::now() >= next) {
      co_await announce_self_hosted_peer(**http, node_url, access_key,
                                         standby_announcement(w->host.facts(), lan_port, node_kind, apk_flavor));
      next = Clock::now() + kStandbyAnnouncePeriod;
    }
    co_await waker->wait_until(next);
  }
}

}  // namespace

// ---- Controller ------------------------------------------------------------------------

std::pair<std::string, std::string> private_peers_cache_key(std::string_view ws_url,
                                                            std::optional<std::string_view> access_key) {
  return {std::string(without_trailing_slashes(trim_white_space(ws_url))),
          access_key ? std::string(trim_white_space(*access_key)) : std::string()};
}

std::optional<std::vector<pc::MeshNodeSummary>> PrivateNodePeerCache::fresh(std::string_view ws_url,
                                                                            std::optional<std::string_view> access_key,
                                                                            Clock::time_point now) const {
  std::shared_lock guard(lock_);
  const auto it = entries_.find(private_peers_cache_key(ws_url, access_key));
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.at >= kPrivatePeersCacheFresh) return std::nullopt;
  return it->second.nodes;
}

void PrivateNodePeerCache::store(std::string_view ws_url, std::optional<std::string_view> access_key,
                                 std::vector<pc::MeshNodeSummary> nodes, Clock::time_point at) {
  auto key = private_peers_cache_key(ws_url, access_key);
  std::unique_lock guard(lock_);
  entries_[std::move(key)] = Entry{std::move(nodes), at};
}

asio::awaitable<Result<std::vector<pc::MeshNodeSummary>>> list_private_node_peers(
    PrivateNodePeerCache& cache, CloudHttpClients* clients, std::string ws_url, std::optional<std::string> access_key) {
  if (clients == nullptr) co_return fail(std::string(kNoCloudHttpClients));
  TRY_CO(const auto key, pc::validate_self_hosted_access_key(view_of(access_key)));
  TRY_CO(const auto http, clients->preferred());
  TRY_CO(auto entries, co_await list_private_node_peers(*http, ws_url, key));
  const std::string scope = pc::private_node_scope_id(key);
  std::vector<pc::MeshNodeSummary> nodes;
  nodes.reserve(entries.peers.entries.size());
  for (const auto& peer : entries.peers.entries) nodes.push_back(pc::mesh_node_from_peer(peer, scope));
  cache.store(ws_url, key, nodes, Clock::now());
  co_return nodes;
}

asio::awaitable<Result<void>> probe_private_node_connection(CloudHttpClients* clients, std::string ws_url,
                                                            std::optional<std::string> access_key) {
  if (clients == nullptr) co_return fail(std::string(kNoCloudHttpClients));
  TRY_CO(const auto key, pc::validate_self_hosted_access_key(view_of(access_key)));
  TRY_CO(const auto http, clients->preferred());
  co_return co_await test_private_node_connection(*http, std::move(ws_url), key);
}

std::string private_node_room_url(std::string_view node_ws_url, std::string_view room, std::string_view role,
                                  std::string_view access_key) {
  return std::string(without_trailing_slashes(trim_white_space(node_ws_url))) + "/v1/relay/" + std::string(room) +
         "?role=" + std::string(role) + "&token=" + proto::url::percent_encode(access_key);
}

// ---- Host: the standby worker -----------------------------------------------------------

std::chrono::milliseconds standby_slot_pause_after_failures(int failures) {
  std::chrono::milliseconds pause = kStandbySlotRetryFloor;
  for (int k = 1; k < failures && pause < kStandbySlotRetryCeiling; ++k) pause *= 2;
  return std::min(pause, kStandbySlotRetryCeiling);
}

pc::SelfHostedPeerAnnounce standby_announcement(const StandbyHostFacts& facts, std::uint16_t lan_port,
                                                proto::records::RemoteNodeKind node_kind,
                                                std::optional<proto::records::AndroidApkFlavor> apk_flavor) {
  pc::SelfHostedPeerAnnounce a;
  a.device_id = facts.host_id;
  a.peer_code = pc::derive_peer_code(facts.host_id);
  a.display_name = facts.host_name;
  a.os_platform = facts.platform;
  a.node_kind = node_kind;
  a.apk_flavor = apk_flavor;
  a.trp_port = lan_port;
  if (lan_port != 0) {
    for (const auto& ip : net::detect_local_lan_ips()) a.lan_addrs.push_back(lan_address_with_port(ip, lan_port));
  }
  a.requires_pin = facts.requires_pin;
  a.targets = facts.targets;
  return a;
}

std::string standby_room(const StandbySelfHostedConfig& config, std::string_view host_id) {
  const std::string_view room = trim_white_space(config.room_id);
  return room.empty() ? pc::derive_peer_code(host_id) : std::string(room);
}

std::shared_ptr<WatchFlag> spawn_private_node_standby_worker(StandbyWorkerInputs inputs) {
  auto stop = std::make_shared<WatchFlag>();
  const std::string node_url(without_trailing_slashes(trim_white_space(inputs.config.ws_url)));
  auto key = pc::validate_self_hosted_access_key(view_of(inputs.config.access_token));
  if (!key || !inputs.host.facts || !inputs.host.serve_slot) {
    TAVO_LOG(log::Level::warn, kPrivateNodeLog, "refusing to start self-hosted standby worker without a valid Access Key");
    return stop;
  }
  const std::string room = standby_room(inputs.config, inputs.host.facts().host_id);
  // Chosen once for the announce loop's life.
  auto http = inputs.http_clients != nullptr ? inputs.http_clients->preferred()
                                             : Result<HttpClientHandle>(fail(std::string(kNoCloudHttpClients)));
  auto shared = std::make_shared<WorkerShared>(WorkerShared{std::move(inputs.host), stop, std::move(inputs.on_pause)});
  spawn_detached("tavo-self-hosted-standby", slot_loop(shared, private_node_room_url(node_url, room, "host", *key)));
  spawn_detached("tavo-self-hosted-announce", announce_loop(shared, std::move(http), node_url, *key, inputs.lan_port, inputs.node_kind,
                                                            inputs.apk_flavor));
  return stop;
}

}  // namespace tavo::remote::cloud
