#include "remote/preflight/stun_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/waker.hpp"
#include "remote/net/udp_receive.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/nat_pmp.hpp"
#include "remote/preflight/stun.hpp"
#include "remote/preflight/udp_preflight.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/endpoint.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::preflight {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using net::UdpReceive;

constexpr std::size_t kMaxServers = 4;
constexpr auto kLookupLimit = 70ms;
constexpr auto kDnsCacheFor = 300s;
constexpr auto kAddressCacheFor = 45s;
constexpr auto kNegativeCacheFor = 6s;
constexpr auto kPublicIpv4CacheFor = 180s;
constexpr std::size_t kResponseBuffer = 256;

std::atomic<std::int64_t> g_clock_shift_ns{0};

Clock::time_point cache_now() {
  return Clock::now() + std::chrono::nanoseconds(g_clock_shift_ns.load(std::memory_order_relaxed));
}

struct DnsEntry {
  std::vector<std::string> servers;
  std::vector<UdpEndpoint> addrs;
  Clock::time_point at;
};
std::shared_mutex g_dns_lock;
std::optional<DnsEntry> g_dns;  // STUN_DNS_CACHE

struct StunEntry {
  std::optional<UdpEndpoint> addr;  // none: the probe found nothing
  Clock::time_point at;
};
std::shared_mutex g_stun_lock;
std::optional<StunEntry> g_stun;  // STUN_CACHE

void store_stun_result(std::optional<UdpEndpoint> addr) {
  std::unique_lock lock(g_stun_lock);
  g_stun = StunEntry{addr, cache_now()};
}

/// One flight's result channel: not finished, then finished with or without an address.
struct Flight {
  std::uint64_t seq = 0;
  std::atomic<bool> finished{false};
  std::optional<UdpEndpoint> result;  // written before `finished`, read after it
  Notifier notifier;
};
std::mutex g_slot_lock;
std::shared_ptr<Flight> g_slot;  // STUN_SINGLEFLIGHT: the registered flight
std::atomic<std::uint64_t> g_flight_seq{0};

/// Owned by the task that runs a flight: clears the slot (if it still holds this flight)
/// and answers the subscribers, also when the task is dropped before its probe ended.
class StunSingleflightGuard {
 public:
  explicit StunSingleflightGuard(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
  ~StunSingleflightGuard() {
    if (flight_) complete(std::nullopt);
  }
  StunSingleflightGuard(const StunSingleflightGuard&) = delete;
  StunSingleflightGuard& operator=(const StunSingleflightGuard&) = delete;

  void complete(std::optional<UdpEndpoint> result) {
    {
      std::lock_guard lock(g_slot_lock);
      if (g_slot && g_slot->seq == flight_->seq) g_slot.reset();
    }
    flight_->result = result;
    flight_->finished.store(true, std::memory_order_release);
    flight_->notifier.notify();
    flight_.reset();
  }

 private:
  std::shared_ptr<Flight> flight_;
};

asio::awaitable<void> run_flight(std::shared_ptr<Flight> flight, StunProbeFactory make_probe) {
  StunSingleflightGuard guard(std::move(flight));
  const std::optional<UdpEndpoint> result = co_await make_probe();
  store_stun_result(result);
  guard.complete(result);
}

/// On its own strand: the waker lives there.
asio::awaitable<std::optional<UdpEndpoint>> wait_for_flight(std::shared_ptr<Flight> flight,
                                                            Clock::time_point deadline) {
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto subscription = flight->notifier.subscribe(waker);
  for (;;) {
    if (flight->finished.load(std::memory_order_acquire)) co_return flight->result;
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await waker->wait_until(deadline);
  }
}

bool acceptable(const UdpEndpoint& e) {
  if (e.port() == 0) return false;
  const ip::address a = e.address();
  if (a.is_v4()) return a.to_v4().to_uint() != 0 && (a.to_v4().to_uint() >> 24) != 127;
  return !a.is_unspecified() && !a.is_loopback();
}

/// The first IPv4 address of one server text within 70 ms, or nothing.
asio::awaitable<std::optional<UdpEndpoint>> lookup_v4(std::string text) {
  if (const auto literal = net::parse_socket_addr(text)) {
    if (!literal->address().is_v4()) co_return std::nullopt;
    co_return UdpEndpoint(literal->address(), literal->port());
  }
  const auto split = net::split_host_port(text);
  if (!split) co_return std::nullopt;
  auto answer = co_await with_timeout(net::system_resolve(std::string(split->host), std::string(split->port)),
                                      kLookupLimit, net::IoError(net::IoErrorKind::timed_out, "lookup"));
  if (!answer) co_return std::nullopt;
  for (const auto& e : *answer) {
    if (e.address().is_v4()) co_return UdpEndpoint(e.address(), e.port());
  }
  co_return std::nullopt;
}

/// Sends a Binding request to every address; false when no send succeeded.
asio::awaitable<bool> send_requests(udp::socket& s, const std::vector<UdpEndpoint>& to,
                                    const StunTransactionId& tid) {
  const auto request = build_stun_binding_request(tid);
  bool any = false;
  for (const auto& a : to) {
    auto [ec, n] = co_await s.async_send_to(asio::buffer(request), a, use_nothrow);
    any = any || !ec;
  }
  co_return any;
}

/// Reads until the first usable Binding response to `tid`, or `deadline`.
asio::awaitable<std::optional<UdpEndpoint>> await_response(udp::socket& s, const StunTransactionId& tid,
                                                           Clock::time_point deadline) {
  std::array<std::uint8_t, kResponseBuffer> buf{};
  for (;;) {
    const UdpReceive r = co_await net::receive_until(s, buf, deadline);
    if (r.status == UdpReceive::Status::timed_out) co_return std::nullopt;
    if (r.status == UdpReceive::Status::failed) {
      // The port-unreachable echo of an earlier send does not end the wait.
      if (r.error == asio::error::connection_refused || r.error == asio::error::connection_reset) continue;
      co_return std::nullopt;
    }
    const auto mapped = parse_stun_binding_response(std::span(buf).first(r.size), tid);
    if (mapped && acceptable(*mapped)) co_return mapped;
  }
}

std::optional<StunTransactionId> new_transaction_id() {
  auto tid = random_array<12>();
  if (!tid) return std::nullopt;
  return *tid;
}

}  // namespace

asio::awaitable<std::vector<UdpEndpoint>> resolve_stun_server_addrs(std::vector<std::string> servers) {
  if (servers.size() > kMaxServers) servers.resize(kMaxServers);
  if (servers.empty()) co_return std::vector<UdpEndpoint>{};
  {
    std::shared_lock lock(g_dns_lock);
    if (g_dns && g_dns->servers == servers && cache_now() - g_dns->at < kDnsCacheFor && !g_dns->addrs.empty()) {
      co_return g_dns->addrs;
    }
  }
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<UdpEndpoint>)>;
  const auto ex = co_await asio::this_coro::executor;
  auto answers = std::make_shared<Channel>(ex, servers.size());
  for (const auto& s : servers) {
    asio::co_spawn(
        ex,
        [](std::string text, std::shared_ptr<Channel> out) -> asio::awaitable<void> {
          (void)out->try_send(boost::system::error_code{}, co_await lookup_v4(std::move(text)));
        }(s, answers),
        asio::detached);
  }
  std::vector<UdpEndpoint> addrs;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto [ec, addr] = co_await answers->async_receive(use_nothrow);
    if (ec) break;
    if (addr && std::none_of(addrs.begin(), addrs.end(),
                             [&](const UdpEndpoint& e) { return e.address() == addr->address(); })) {
      addrs.push_back(*addr);
    }
  }
  if (!addrs.empty()) {
    std::unique_lock lock(g_dns_lock);
    g_dns = DnsEntry{servers, addrs, cache_now()};
  }
  co_return addrs;
}

asio::awaitable<std::optional<UdpEndpoint>> run_stun_probe_once(std::vector<std::string> servers,
                                                                std::chrono::milliseconds timeout,
                                                                std::uint16_t local_port) {
  udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec && local_port != 0) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(udp::endpoint(ip::address_v4::any(), local_port), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  const auto addrs = co_await resolve_stun_server_addrs(std::move(servers));
  if (addrs.empty()) co_return std::nullopt;
  const auto tid = new_transaction_id();
  if (!tid || !co_await send_requests(s, addrs, *tid)) co_return std::nullopt;
  co_return co_await await_response(s, *tid, Clock::now() + timeout);
}

asio::awaitable<std::optional<UdpEndpoint>> execute_stun_singleflight_with(std::chrono::milliseconds wait,
                                                                          StunProbeFactory make_probe) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(g_slot_lock);
    if (g_slot) {
      flight = g_slot;
    } else {
      flight = std::make_shared<Flight>();
      flight->seq = ++g_flight_seq;
      g_slot = flight;
      start = true;
    }
  }
  // Detached from the caller: a caller that gives up does not stop the flight.
  if (start) asio::co_spawn(ex, run_flight(flight, std::move(make_probe)), asio::detached);
  co_return co_await asio::co_spawn(asio::make_strand(ex), wait_for_flight(flight, Clock::now() + wait),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<UdpEndpoint>> discover_stun_mapped_addr(std::chrono::milliseconds bound,
                                                                     std::uint16_t local_port) {
  const auto profile = net_profile::active_network_profile();
  if (!profile.enable_stun_discovery) co_return std::nullopt;
  if (execute_udp_preflight().state != UdpPreflightState::Ready) co_return std::nullopt;
  const std::chrono::milliseconds s(std::clamp<std::uint32_t>(profile.stun_timeout_ms, 60, 1500));
  const auto wait = bound.count() == 0 ? s : std::min(bound, std::max(s, std::chrono::milliseconds(120)));
  const auto probe_timeout = std::max(s, std::chrono::milliseconds(140));
  if (local_port != 0) co_return co_await run_stun_probe_once(profile.stun_servers, wait, local_port);
  {
    std::shared_lock lock(g_stun_lock);
    if (g_stun) {
      const auto age = cache_now() - g_stun->at;
      if (g_stun->addr && age < kAddressCacheFor) co_return g_stun->addr;
      if (!g_stun->addr && age < kNegativeCacheFor) co_return std::nullopt;
    }
  }
  co_return co_await execute_stun_singleflight_with(wait, [servers = profile.stun_servers, probe_timeout]() {
    return run_stun_probe_once(servers, probe_timeout, 0);
  });
}

asio::awaitable<std::optional<UdpEndpoint>> discover_stun_on_udp_socket(udp::socket& socket,
                                                                       std::vector<std::string> servers,
                                                                       std::chrono::milliseconds timeout) {
  const auto addrs = co_await resolve_stun_server_addrs(std::move(servers));
  if (addrs.empty()) co_return std::nullopt;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const auto tid = new_transaction_id();
  if (!tid || !co_await send_requests(socket, addrs, *tid)) co_return std::nullopt;
  const auto wait = std::clamp(timeout, std::chrono::milliseconds(55), std::chrono::milliseconds(350));
  const auto mapped = co_await await_response(socket, *tid, Clock::now() + wait);
  if (mapped && mapped->address().is_v4() && portmap::is_routable_wan_ipv4(mapped->address().to_v4())) {
    store_stun_result(mapped);
  }
  co_return mapped;
}

std::optional<ip::address_v4> cached_stun_public_ipv4() {
  std::shared_lock lock(g_stun_lock);
  if (!g_stun || !g_stun->addr || cache_now() - g_stun->at >= kPublicIpv4CacheFor) return std::nullopt;
  const ip::address a = g_stun->addr->address();
  if (!a.is_v4() || !portmap::is_routable_wan_ipv4(a.to_v4())) return std::nullopt;
  return a.to_v4();
}

void invalidate_udp_preflight_cache() {
  detail::clear_preflight_cache();
  {
    std::unique_lock lock(g_stun_lock);
    g_stun.reset();
  }
  {
    std::unique_lock lock(g_dns_lock);
    g_dns.reset();
  }
  std::lock_guard lock(g_slot_lock);
  g_slot.reset();
}

namespace detail {
void advance_stun_cache_clock(std::chrono::steady_clock::duration by) {
  g_clock_shift_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(),
                             std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace tavo::remote::preflight
