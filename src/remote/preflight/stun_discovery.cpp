#include "remote/preflight/stun_discovery.hpp"

#include <algorithm>
#include <atomic>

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
#include "remote/preflight/udp_path_caches.hpp"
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

}  // namespace

/// One flight's result channel: not finished, then finished with or without an address.
struct StunFlight {
  std::uint64_t seq = 0;
  std::atomic<bool> finished{false};
  std::optional<UdpEndpoint> result;  // written before `finished`, read after it
  Notifier notifier;
};

namespace {

/// Owned by the task that runs a flight: unregisters it (if it is still the one in
/// progress) and answers the subscribers, also when the task is dropped before its probe
/// ended. It holds the caches the flight was registered in.
class StunSingleflightGuard {
 public:
  StunSingleflightGuard(std::shared_ptr<UdpPathCaches> caches, std::shared_ptr<StunFlight> flight)
      : caches_(std::move(caches)), flight_(std::move(flight)) {}
  ~StunSingleflightGuard() {
    if (flight_) complete(std::nullopt);
  }
  StunSingleflightGuard(const StunSingleflightGuard&) = delete;
  StunSingleflightGuard& operator=(const StunSingleflightGuard&) = delete;

  void complete(std::optional<UdpEndpoint> result) {
    caches_->stun.end_flight(*flight_);
    flight_->result = result;
    flight_->finished.store(true, std::memory_order_release);
    flight_->notifier.notify();
    flight_.reset();
  }

 private:
  std::shared_ptr<UdpPathCaches> caches_;
  std::shared_ptr<StunFlight> flight_;
};

asio::awaitable<void> run_flight(std::shared_ptr<UdpPathCaches> caches, std::shared_ptr<StunFlight> flight,
                                 StunProbeFactory make_probe) {
  StunSingleflightGuard guard(caches, std::move(flight));
  const std::optional<UdpEndpoint> result = co_await make_probe();
  caches->stun.keep_result(result);
  guard.complete(result);
}

/// On its own strand: the waker lives there.
asio::awaitable<std::optional<UdpEndpoint>> wait_for_flight(std::shared_ptr<StunFlight> flight,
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

StunCaches::StunCaches(ClockSource now) : now_(std::move(now)) {}
StunCaches::~StunCaches() = default;

Clock::time_point StunCaches::now() const { return now_ ? now_() : Clock::now(); }

std::optional<std::vector<UdpEndpoint>> StunCaches::resolved(const std::vector<std::string>& servers) const {
  std::shared_lock lock(resolved_lock_);
  if (resolved_ && resolved_->servers == servers && now() - resolved_->at < kDnsCacheFor &&
      !resolved_->addrs.empty()) {
    return resolved_->addrs;
  }
  return std::nullopt;
}

void StunCaches::keep_resolved(std::vector<std::string> servers, std::vector<UdpEndpoint> addrs) {
  if (addrs.empty()) return;
  const auto at = now();
  std::unique_lock lock(resolved_lock_);
  resolved_ = Resolved{std::move(servers), std::move(addrs), at};
}

std::optional<std::optional<UdpEndpoint>> StunCaches::result() const {
  const auto at = now();
  std::shared_lock lock(result_lock_);
  if (!result_) return std::nullopt;
  const auto age = at - result_->at;
  if (result_->addr && age < kAddressCacheFor) return result_->addr;
  if (!result_->addr && age < kNegativeCacheFor) return std::optional<UdpEndpoint>{};
  return std::nullopt;
}

void StunCaches::keep_result(std::optional<UdpEndpoint> addr) {
  const auto at = now();
  std::unique_lock lock(result_lock_);
  result_ = Result{addr, at};
}

std::optional<ip::address_v4> StunCaches::public_ipv4() const {
  const auto at = now();
  std::shared_lock lock(result_lock_);
  if (!result_ || !result_->addr || at - result_->at >= kPublicIpv4CacheFor) return std::nullopt;
  const ip::address a = result_->addr->address();
  if (!a.is_v4() || !portmap::is_routable_wan_ipv4(a.to_v4())) return std::nullopt;
  return a.to_v4();
}

StunCaches::Joined StunCaches::join_flight() {
  std::lock_guard lock(flight_lock_);
  if (flight_) return {flight_, false};
  flight_ = std::make_shared<StunFlight>();
  flight_->seq = ++flight_seq_;
  return {flight_, true};
}

void StunCaches::end_flight(const StunFlight& flight) {
  std::lock_guard lock(flight_lock_);
  if (flight_ && flight_->seq == flight.seq) flight_.reset();
}

void StunCaches::clear() {
  {
    std::unique_lock lock(result_lock_);
    result_.reset();
  }
  {
    std::unique_lock lock(resolved_lock_);
    resolved_.reset();
  }
  std::lock_guard lock(flight_lock_);
  flight_.reset();
}

asio::awaitable<std::vector<UdpEndpoint>> resolve_stun_server_addrs(std::shared_ptr<UdpPathCaches> caches,
                                                                   std::vector<std::string> servers) {
  if (servers.size() > kMaxServers) servers.resize(kMaxServers);
  if (servers.empty()) co_return std::vector<UdpEndpoint>{};
  if (auto kept = caches->stun.resolved(servers)) co_return std::move(*kept);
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
  caches->stun.keep_resolved(std::move(servers), addrs);
  co_return addrs;
}

asio::awaitable<std::optional<UdpEndpoint>> run_stun_probe_once(std::shared_ptr<UdpPathCaches> caches,
                                                                std::vector<std::string> servers,
                                                                std::chrono::milliseconds timeout,
                                                                std::uint16_t local_port) {
  udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec && local_port != 0) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(udp::endpoint(ip::address_v4::any(), local_port), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  const auto addrs = co_await resolve_stun_server_addrs(std::move(caches), std::move(servers));
  if (addrs.empty()) co_return std::nullopt;
  const auto tid = new_transaction_id();
  if (!tid || !co_await send_requests(s, addrs, *tid)) co_return std::nullopt;
  co_return co_await await_response(s, *tid, Clock::now() + timeout);
}

asio::awaitable<std::optional<UdpEndpoint>> execute_stun_singleflight_with(std::shared_ptr<UdpPathCaches> caches,
                                                                          std::chrono::milliseconds wait,
                                                                          StunProbeFactory make_probe) {
  const auto ex = co_await asio::this_coro::executor;
  auto [flight, start] = caches->stun.join_flight();
  // Detached from the caller: a caller that gives up does not stop the flight.
  if (start) asio::co_spawn(ex, run_flight(std::move(caches), flight, std::move(make_probe)), asio::detached);
  co_return co_await asio::co_spawn(asio::make_strand(ex), wait_for_flight(flight, Clock::now() + wait),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<UdpEndpoint>> discover_stun_mapped_addr(std::shared_ptr<UdpPathCaches> caches,
                                                                     std::chrono::milliseconds bound,
                                                                     std::uint16_t local_port) {
  const auto profile = net_profile::active_network_profile();
  if (!profile.enable_stun_discovery) co_return std::nullopt;
  if (caches->preflight.execute().state != UdpPreflightState::Ready) co_return std::nullopt;
  const std::chrono::milliseconds s(std::clamp<std::uint32_t>(profile.stun_timeout_ms, 60, 1500));
  const auto wait = bound.count() == 0 ? s : std::min(bound, std::max(s, std::chrono::milliseconds(120)));
  const auto probe_timeout = std::max(s, std::chrono::milliseconds(140));
  if (local_port != 0) co_return co_await run_stun_probe_once(std::move(caches), profile.stun_servers, wait, local_port);
  if (auto kept = caches->stun.result()) co_return *kept;
  auto probe = [caches, servers = profile.stun_servers, probe_timeout]() {
    return run_stun_probe_once(caches, servers, probe_timeout, 0);
  };
  co_return co_await execute_stun_singleflight_with(std::move(caches), wait, std::move(probe));
}

asio::awaitable<std::optional<UdpEndpoint>> discover_stun_on_udp_socket(std::shared_ptr<UdpPathCaches> caches,
                                                                       udp::socket& socket,
                                                                       std::vector<std::string> servers,
                                                                       std::chrono::milliseconds timeout) {
  const auto addrs = co_await resolve_stun_server_addrs(caches, std::move(servers));
  if (addrs.empty()) co_return std::nullopt;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const auto tid = new_transaction_id();
  if (!tid || !co_await send_requests(socket, addrs, *tid)) co_return std::nullopt;
  const auto wait = std::clamp(timeout, std::chrono::milliseconds(55), std::chrono::milliseconds(350));
  const auto mapped = co_await await_response(socket, *tid, Clock::now() + wait);
  if (mapped && mapped->address().is_v4() && portmap::is_routable_wan_ipv4(mapped->address().to_v4())) {
    caches->stun.keep_result(mapped);
  }
  co_return mapped;
}

}  // namespace tavo::remote::preflight
