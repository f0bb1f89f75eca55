#include "remote/net/connect_race.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"
#include "base/blocking_for.hpp"
#include "base/runtime.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/endpoint.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/task_group.hpp"

namespace tavo::remote::net {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr std::size_t kMaxAddresses = 6;
constexpr Millis kFirstAddressHeadStart{25};
constexpr Millis kLoserDrainLimit{500};
constexpr Millis kPhysicalDnsWait{90};
// The system resolver's longest own retry: 5 s per try, two tries, up to three servers.
constexpr std::chrono::seconds kSystemResolveLimit{30};

Millis elapsed_since(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<Millis>(SteadyClock::now() - t0);
}

bool same_endpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
  if (a != b) return false;
  if (a.address().is_v6()) return a.address().to_v6().scope_id() == b.address().to_v6().scope_id();
  return true;
}

IoResult<std::vector<TcpEndpoint>> getaddrinfo_blocking(const std::string& host,
                                                        const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return io_fail(IoErrorKind::other, name_lookup_failure(host, rc));
  std::vector<TcpEndpoint> out;
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
    TcpEndpoint ep;
    std::memcpy(ep.data(), it->ai_addr, it->ai_addrlen);
    ep.resize(it->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

// ---- one address, several parallel dials ---------------------------------------------

asio::awaitable<IoResult<RacedTcp>> timed_dial(TcpDialer dialer, TcpEndpoint addr) {
  const auto t0 = SteadyClock::now();
  auto r = co_await dialer(addr);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return RacedTcp{RacedSocketGuard<TcpSocket>(std::move(*r), &abort_losing_tcp_stream),
                     elapsed_since(t0)};
}

// Ends the dials that lost before the winner goes on: a connection that lost is reset now,
// not whenever its task next runs, so the host has seen it go before the winner (or a
// second race) reaches its door, which holds only so many connections at once.
asio::awaitable<void> end_losers(TaskGroup<IoResult<RacedTcp>>& group) {
  using namespace asio::experimental::awaitable_operators;
  group.cancel_all();
  asio::steady_timer limit(co_await asio::this_coro::executor, kLoserDrainLimit);
  while (group.running() > 0) {
    auto next = co_await (group.next() || limit.async_wait(use_nothrow));
    if (next.index() == 1 || std::get<0>(next).cancelled) co_return;
    // A connection that arrives now is dropped here, and its guard resets it.
  }
}

asio::awaitable<IoResult<RacedTcp>> ecmp_race_on_strand(TcpEndpoint addr, int width,
                                                        TcpDialer dialer) {
  TaskGroup<IoResult<RacedTcp>> group(co_await asio::this_coro::executor);
  for (int i = 0; i < width; ++i) group.spawn(timed_dial(dialer, addr));
  std::optional<IoError> last;
  while (group.running() > 0) {
    auto next = co_await group.next();
    if (next.cancelled) co_return io_fail(IoErrorKind::other, "operation cancelled");
    if (!next.msg) continue;
    if (*next.msg) {
      auto winner = std::move(*next.msg);
      co_await end_losers(group);
      co_return winner;
    }
    last = std::move(next.msg->error());
  }
  co_return std::unexpected(last.value_or(IoError{IoErrorKind::connection_refused,
                                                  "ECMP TCP race failed"}));
}

// ---- the address race -------------------------------------------------------------------

struct AddressArrival {
  bool head_start = false;  // the 25 ms timer, not an address
  TcpEndpoint addr;
  IoResult<RacedTcp> result = io_fail(IoErrorKind::other, "head start");
};

asio::awaitable<AddressArrival> address_task(TcpEndpoint addr, DialNetwork net, std::shared_ptr<NetCaches> caches) {
  auto result = co_await connect_tuned_tcp_addr(addr, std::move(net), std::move(caches));
  co_return AddressArrival{false, addr, std::move(result)};
}

asio::awaitable<AddressArrival> first_address_head_start() {
  asio::steady_timer t(co_await asio::this_coro::executor, kFirstAddressHeadStart);
  (void)co_await t.async_wait(use_nothrow);
  co_return AddressArrival{};
}

asio::awaitable<IoResult<TcpSocket>> address_race(std::string target,
                                                  std::vector<TcpEndpoint> list,
                                                  DialOptions options) {
  TaskGroup<AddressArrival> group(co_await asio::this_coro::executor);
  if (list.size() > kMaxAddresses) list.resize(kMaxAddresses);
  group.spawn(address_task(list[0], options.net, options.caches));
  std::size_t dialling = 1;
  bool rest_started = list.size() == 1;
  if (!rest_started) group.spawn(first_address_head_start());
  auto start_rest = [&] {
    for (std::size_t i = 1; i < list.size(); ++i) group.spawn(address_task(list[i], options.net, options.caches));
    dialling += list.size() - 1;
    rest_started = true;
  };
  for (;;) {
    auto next = co_await group.next();
    if (next.cancelled) co_return io_fail(IoErrorKind::other, "operation cancelled");
    if (next.msg && next.msg->head_start) {
      if (!rest_started) start_rest();
      continue;
    }
    --dialling;
    if (next.msg && next.msg->result) {
      options.caches->dns().promote(target, next.msg->addr);
      co_return next.msg->result->guard.take();
    }
    if (list.size() == 1) co_return io_fail(IoErrorKind::connection_refused, "TCP connect failed");
    if (!rest_started) {
      start_rest();
    } else if (dialling == 0) {
      co_return io_fail(IoErrorKind::connection_refused, "all resolved endpoints unreachable");
    }
  }
}

asio::awaitable<IoResult<TcpSocket>> connect_literal(TcpEndpoint addr, DialNetwork net,
                                                     std::shared_ptr<NetCaches> caches) {
  auto r = co_await connect_tuned_tcp_addr(addr, std::move(net), std::move(caches));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->guard.take();
}

}  // namespace

// ---- DNS cache -------------------------------------------------------------------------

std::optional<std::vector<TcpEndpoint>> DnsCache::lookup(std::string_view target,
                                                         SteadyClock::time_point now) const {
  std::shared_lock lock(lock_);
  const auto it = entries_.find(target);
  if (it == entries_.end() ||
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored) >= kFreshFor) {
    return std::nullopt;
  }
  return it->second.list;
}

void DnsCache::store(const std::string& target, std::vector<TcpEndpoint> list,
                     SteadyClock::time_point now) {
  std::unique_lock lock(lock_);
  if (entries_.size() > kPurgeAbove) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.stored >= kFreshFor; });
  }
  entries_[target] = Entry{std::move(list), now};
}

void DnsCache::promote(std::string_view target, const TcpEndpoint& winner) {
  std::unique_lock lock(lock_);
  const auto it = entries_.find(target);
  if (it == entries_.end()) return;
  auto& list = it->second.list;
  const auto at = std::find_if(list.begin(), list.end(),
                               [&](const TcpEndpoint& e) { return same_endpoint(e, winner); });
  if (at == list.begin()) return;
  if (at == list.end()) {
    list.insert(list.begin(), winner);
  } else {
    std::rotate(list.begin(), at, at + 1);
  }
}

std::size_t DnsCache::size() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

std::string name_lookup_failure(std::string_view host, int gai_code) {
  const std::string system = ::gai_strerror(gai_code);
  const std::string named = is_valid_dns_name(host) ? " '" + std::string(host) + "'" : std::string();
  switch (gai_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "NAME_NOT_FOUND: no host is known by the name" + named +
             "; check how it is written, or type the host's IP address (the name service said: " + system + ")";
    case EAI_AGAIN:
    case EAI_FAIL:
      return "NAME_LOOKUP_FAILED: the name" + named +
             " could not be looked up: this device's name service did not answer; check the network, or type "
             "the host's IP address (the name service said: " + system + ")";
    default:
      return "failed to lookup address information: " + system;
  }
}

asio::awaitable<IoResult<std::vector<TcpEndpoint>>> system_resolve(std::string host,
                                                                   std::string port) {
  // A lookup the caller stopped waiting for (cancelled, or past the system resolver's own
  // longest retry) runs to its end on the pool and its answer is dropped: it is never
  // handed to a runtime that may be gone by then.
  auto answer = co_await run_blocking_for([host = std::move(host), port = std::move(port)] {
    return getaddrinfo_blocking(host, port);
  }, kSystemResolveLimit);
  if (!answer) co_return io_fail(IoErrorKind::timed_out, "name lookup timed out");
  co_return std::move(*answer);
}

std::optional<TcpEndpoint> parse_socket_addr(std::string_view text) {
  const auto split = split_host_port(text);
  if (!split) return std::nullopt;
  const std::string_view port_text = split->port;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  // IPv6 only in brackets, IPv4 only without.
  boost::system::error_code pec;
  const std::string host(split->host);
  const asio::ip::address a = text.starts_with('[') ? asio::ip::address(asio::ip::make_address_v6(host, pec))
                                                    : asio::ip::address(asio::ip::make_address_v4(host, pec));
  if (pec) return std::nullopt;
  return TcpEndpoint(a, static_cast<std::uint16_t>(port));
}

std::vector<TcpEndpoint> interleave_v4_first(const std::vector<TcpEndpoint>& addrs) {
  std::vector<TcpEndpoint> v4, v6, out;
  for (const auto& a : addrs) (a.address().is_v4() ? v4 : v6).push_back(a);
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size()) out.push_back(v6[i]);
  }
  return out;
}

std::optional<Millis> second_race_budget(Millis t) {
  if (t <= 15ms || t >= 180ms) return std::nullopt;
  return std::clamp(t - 3ms, Millis(15), Millis(75));
}

asio::awaitable<IoResult<RacedTcp>> ecmp_race_with_dialer(TcpEndpoint addr, int width,
                                                          TcpDialer dialer) {
  co_return co_await run_on_new_strand(ecmp_race_on_strand(addr, width, std::move(dialer)));
}

asio::awaitable<IoResult<RacedTcp>> connect_tuned_tcp_addr(TcpEndpoint addr, DialNetwork net,
                                                           std::shared_ptr<NetCaches> caches) {
  if (!caches) co_return io_fail(IoErrorKind::other, std::string(kNoNetCaches));
  const int width = ecmp_race_width_for_ip(addr.address(), caches->lan_prefixes);
  TcpDialer dialer = [net](TcpEndpoint a) { return connect_single_tuned_tcp_addr(a, net); };
  if (width == 1) co_return co_await no_throw(timed_dial(dialer, addr));
  auto first = co_await ecmp_race_with_dialer(addr, width, dialer);
  if (!first) co_return first;
  const auto budget = second_race_budget(first->connect_time);
  if (!budget) co_return first;
  auto second = co_await with_timeout(ecmp_race_with_dialer(addr, width, dialer), *budget,
                                      IoError{IoErrorKind::timed_out, "second race"});
  if (second && second->connect_time < first->connect_time) co_return second;  // resets the first
  co_return first;  // a slower second winner is reset with `second`
}

asio::awaitable<IoResult<TcpSocket>> fast_tcp_connect_opts(std::string target, Millis timeout,
                                                           bool public_relay, DialOptions options) {
  if (!options.caches) co_return io_fail(IoErrorKind::other, std::string(kNoNetCaches));
  DnsCache& cache = options.caches->dns();
  const IoError connect_timed_out{IoErrorKind::timed_out, "WebSocket TCP connect timed out"};
  if (auto literal = parse_socket_addr(target)) {
    co_return co_await with_timeout(no_throw(connect_literal(*literal, options.net, options.caches)), timeout,
                                    connect_timed_out);
  }
  const auto split = split_host_port(target);
  const std::string host(split ? split->host : std::string_view(target));
  const std::string port(split ? split->port : std::string_view());
  const bool guard_relay = public_relay && is_domain_hostname(host);

  std::optional<std::vector<TcpEndpoint>> cached = cache.lookup(target, SteadyClock::now());
  std::vector<TcpEndpoint> list;
  if (cached) {
    list = std::move(*cached);
  } else {
    if (port.empty()) co_return io_fail(IoErrorKind::invalid_input, "invalid socket address");
    const IoError lookup_timed_out{IoErrorKind::timed_out, "DNS lookup timed out"};
    auto answer = co_await with_timeout(no_throw(options.resolve(host, port)), timeout, lookup_timed_out);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->empty()) {
      co_return io_fail(IoErrorKind::addr_not_available, "no resolved addresses for " + target);
    }
    list = interleave_v4_first(*answer);
    // A tunnel-mode proxy answers with placeholders in 198.18.0.0/15: ask for the real
    // addresses past the tunnel and put them first.
    const bool placeholder = std::any_of(list.begin(), list.end(), [](const TcpEndpoint& e) {
      return e.address().is_v4() && (e.address().to_v4().to_uint() & 0xFFFE0000) == 0xC6120000;
    });
    unsigned port_num = 0;
    const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    if (placeholder && pec == std::errc{} && end == port.data() + port.size() && port_num <= 65535) {
      if (auto egress = options.net.egress_if_tun_active()) {
        auto real = co_await resolve_real_ipv4_via_physical_dns(
            host, static_cast<std::uint16_t>(port_num), *egress, kPhysicalDnsWait,
            options.physical_dns_resolvers);
        if (real && !real->empty()) {
          for (const auto& e : list) {
            if (std::find(real->begin(), real->end(), e) == real->end()) real->push_back(e);
          }
          list = std::move(*real);
        }
      }
    }
    cache.store(target, list, SteadyClock::now());
  }
  if (guard_relay) {
    std::erase_if(list, [](const TcpEndpoint& e) { return is_non_global_relay_ip(e.address()); });
    if (list.empty()) {
      co_return io_fail(IoErrorKind::permission_denied,
                        "blocked non-global DNS resolution for public relay " + target);
    }
  }
  co_return co_await with_timeout(
      run_on_new_strand(address_race(target, std::move(list), std::move(options))), timeout,
      connect_timed_out);
}

}  // namespace tavo::remote::net
