#include "remote/udp_fast/wan_discovery.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "proto/wire/le.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/nat_pmp.hpp"
#include "remote/preflight/stun.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp_fast/mux.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;
namespace asio = boost::asio;

// ---- Edge echo ----------------------------------------------------------------------

std::array<std::uint8_t, 36> build_edge_echo_request(std::uint64_t nonce, std::uint64_t echo_tag) {
  std::array<std::uint8_t, 36> d{};
  d[0] = udp::kMagic0;
  d[1] = udp::kMagic1;
  d[2] = udp::kind::edge_echo_request;
  le::put64(&d[4], nonce);
  le::put64(&d[12], echo_tag);
  return d;
}

std::optional<std::array<std::uint8_t, 28>> build_edge_echo_response(std::span<const std::uint8_t> req,
                                                                     const udp::UdpEndpoint& observed) {
  if (req.size() < 36 || !udp::has_magic(req) || req[2] != udp::kind::edge_echo_request) return std::nullopt;
  std::array<std::uint8_t, 28> d{};
  d[0] = udp::kMagic0;
  d[1] = udp::kMagic1;
  d[2] = udp::kind::edge_echo_reply;
  d[3] = observed.address().is_v4() ? 1 : 2;
  std::copy(req.begin() + 4, req.begin() + 20, d.begin() + 4);
  le::put16(&d[20], observed.port());
  if (observed.address().is_v4()) {
    const auto b = observed.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) d[22 + i] = b[i] ^ kEdgeEchoMask[i];
  }
  return d;
}

std::optional<EdgeEchoReply> parse_edge_echo_response(std::span<const std::uint8_t> d,
                                                      std::uint64_t expected_nonce) {
  if (d.size() < 28 || !udp::has_magic(d) || d[2] != udp::kind::edge_echo_reply) return std::nullopt;
  if (le::u64(&d[4]) != expected_nonce) return std::nullopt;
  EdgeEchoReply r;
  r.echo_tag = le::u64(&d[12]);
  const std::uint16_t port = le::u16(&d[20]);
  if (d[3] == 1 && port != 0) {
    asio::ip::address_v4::bytes_type b{};
    for (int i = 0; i < 4; ++i) b[i] = d[22 + i] ^ kEdgeEchoMask[i];
    r.observed = udp::UdpEndpoint(asio::ip::address_v4(b), port);
  }
  return r;
}

// ---- Discovery state ----------------------------------------------------------------

struct WanState::Waiter {
  StunTransactionId txid{};
  std::shared_ptr<Waker> waker;
  std::mutex lock;
  bool closed = false;
  std::optional<udp::UdpEndpoint> mapped;
  std::uint64_t order = 0;  // when it was answered, among all answers

  void finish(std::optional<udp::UdpEndpoint> m, std::uint64_t ord) {
    {
      std::lock_guard g(lock);
      if (closed) return;
      closed = true;
      mapped = m;
      order = ord;
    }
    waker->poke();
  }
};

// One discovery at a time: a token passed through a one-slot channel (never cancelled).
struct WanState::AsyncLock {
  explicit AsyncLock(asio::any_io_executor ex) : token(ex, 1) { (void)token.try_send(boost::system::error_code{}); }
  asio::awaitable<void> lock() { (void)co_await token.async_receive(use_nothrow); }
  void unlock() { (void)token.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
};

WanState::WanState(asio::any_io_executor ex) : discovery_lock(std::make_unique<AsyncLock>(ex)) {}
WanState::~WanState() = default;

std::shared_ptr<WanState::Waiter> WanState::expect(const StunTransactionId& txid, std::shared_ptr<Waker> waker) {
  auto w = std::make_shared<Waiter>();
  w->txid = txid;
  w->waker = std::move(waker);
  std::shared_ptr<Waiter> evicted;
  {
    std::lock_guard g(pending_lock);
    if (pending.size() >= kMaxPending) {
      evicted = pending.front();
      pending.erase(pending.begin());
    }
    pending.push_back(w);
  }
  if (evicted) evicted->finish(std::nullopt, 0);
  return w;
}

void WanState::forget(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard g(pending_lock);
  std::erase(pending, waiter);
}

void WanState::on_stun_response(std::span<const std::uint8_t> d) {
  if (d.size() < 20) return;
  StunTransactionId txid{};
  std::copy(d.begin() + 8, d.begin() + 20, txid.begin());
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard g(pending_lock);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p->txid == txid; });
    if (it == pending.end()) return;  // not waited for, or answered already
    w = *it;
    pending.erase(it);
  }
  w->finish(preflight::parse_stun_binding_response(d, txid), ++answers);
}

// ---- Discovery ----------------------------------------------------------------------

namespace {

constexpr auto kCacheFresh = std::chrono::seconds(20);
constexpr auto kCacheFreshForced = std::chrono::seconds(2);
constexpr auto kCacheEmpty = std::chrono::seconds(5);

std::optional<std::vector<std::string>> cache_hit(WanState& w, bool force) {
  std::lock_guard g(w.cache_lock);
  if (!w.cache) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - w.cache->second);
  const auto limit = w.cache->first.empty() ? kCacheEmpty : (force ? kCacheFreshForced : kCacheFresh);
  if (age >= limit) return std::nullopt;
  return wan_udp_addr_texts(w.cache->first);
}

void store(WanState& w, std::vector<udp::UdpEndpoint> list) {
  std::lock_guard g(w.cache_lock);
  w.cache.emplace(std::move(list), std::chrono::steady_clock::now());
}

}  // namespace

std::vector<udp::UdpEndpoint> live_wan_endpoints(const std::vector<udp::UdpEndpoint>& observed) {
  std::vector<udp::UdpEndpoint> kept;
  for (const auto& e : observed) {
    if (!e.address().is_v4() || e.port() == 0 || !portmap::is_routable_wan_ipv4(e.address().to_v4())) continue;
    kept.push_back(e);
  }
  std::vector<udp::UdpEndpoint> out;
  const auto add = [&](const udp::UdpEndpoint& e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const auto& e : kept) add(e);
  // A NAT that hands out ports in a small fixed stride: the next two are worth a try.
  if (kept.size() >= 2 && kept[0].address() == kept[1].address()) {
    const int d = int{kept[1].port()} - int{kept[0].port()};
    if (d != 0 && std::abs(d) <= 16) {
      const int p = kept.back().port();
      for (int candidate : {p + d, p + 2 * d}) {
        if (candidate >= 1024 && candidate <= 65535)
          add(udp::UdpEndpoint(kept[0].address(), static_cast<std::uint16_t>(candidate)));
      }
    }
  }
  return out;
}

std::vector<std::string> wan_udp_addr_texts(const std::vector<udp::UdpEndpoint>& endpoints) {
  std::vector<std::string> out;
  out.reserve(endpoints.size());
  for (const auto& e : endpoints) out.push_back("udp://" + e.address().to_string() + ":" + std::to_string(e.port()));
  return out;
}

asio::awaitable<std::vector<std::string>> discover_live_wan_udp_addrs(std::shared_ptr<preflight::UdpPathCaches> paths,
                                                                      std::shared_ptr<HostUdpMux> mux,
                                                                      std::chrono::milliseconds timeout, bool force) {
  const auto profile = net_profile::active_network_profile();
  if (!profile.enable_stun_discovery) co_return std::vector<std::string>{};
  // The preflight may block for a few milliseconds: not on a worker of the runtime.
  auto preflight_now = [paths] { return paths->preflight.execute(); };
  const auto report = co_await run_blocking(std::move(preflight_now));
  if (report.state != preflight::UdpPreflightState::Ready) co_return std::vector<std::string>{};
  co_return co_await discover_live_wan_udp_addrs_with(std::move(paths), std::move(mux), profile.stun_servers, timeout,
                                                      force);
}

asio::awaitable<std::vector<std::string>> discover_live_wan_udp_addrs_with(std::shared_ptr<preflight::UdpPathCaches> paths,
                                                                           std::shared_ptr<HostUdpMux> mux,
                                                                           std::vector<std::string> servers,
                                                                           std::chrono::milliseconds timeout,
                                                                           bool force) {
  WanState& w = mux->wan();
  if (!force) {
    if (auto hit = cache_hit(w, false)) co_return std::move(*hit);
  }
  co_await w.discovery_lock->lock();
  struct Unlock {
    WanState& w;
    ~Unlock() { w.discovery_lock->unlock(); }
  } unlock{w};
  if (auto hit = cache_hit(w, force)) co_return std::move(*hit);

  if (servers.size() > 3) servers.resize(3);
  auto resolved = co_await preflight::resolve_stun_server_addrs(std::move(paths), std::move(servers));
  std::erase_if(resolved, [](const udp::UdpEndpoint& e) { return !e.address().is_v4(); });
  if (resolved.empty()) {
    store(w, {});
    co_return std::vector<std::string>{};
  }

  auto waker = Waker::create(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<WanState::Waiter>> waiting;
  for (const auto& server : resolved) {
    auto txid = random_array<12>();
    if (!txid) continue;
    auto waiter = w.expect(*txid, waker);
    if (udp::try_send_to(*mux->socket(), preflight::build_stun_binding_request(*txid), &server)) {
      w.forget(waiter);
      continue;
    }
    waiting.push_back(std::move(waiter));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds(55),
                                                                       std::chrono::milliseconds(250));
  const auto all_closed = [&] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& x) {
      std::lock_guard g(x->lock);
      return x->closed;
    });
  };
  while (!all_closed() && std::chrono::steady_clock::now() < deadline) (void)co_await waker->wait_until(deadline);

  std::vector<std::pair<std::uint64_t, udp::UdpEndpoint>> answered;
  for (const auto& x : waiting) {
    w.forget(x);  // those that got no answer
    std::lock_guard g(x->lock);
    if (x->mapped) answered.emplace_back(x->order, *x->mapped);
  }
  std::sort(answered.begin(), answered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<udp::UdpEndpoint> observed;
  for (auto& a : answered) observed.push_back(a.second);
  auto found = live_wan_endpoints(observed);
  auto list = wan_udp_addr_texts(found);
  store(w, std::move(found));
  co_return list;
}

std::optional<asio::ip::address_v4> cached_wan_ipv4(HostUdpMux& mux) {
  WanState& w = mux.wan();
  std::lock_guard g(w.cache_lock);
  if (!w.cache || std::chrono::steady_clock::now() - w.cache->second >= std::chrono::seconds(180)) return std::nullopt;
  for (const auto& e : w.cache->first) {
    if (e.address().is_v4() && portmap::is_routable_wan_ipv4(e.address().to_v4())) return e.address().to_v4();
  }
  return std::nullopt;
}

}  // namespace tavo::remote::udp_fast
