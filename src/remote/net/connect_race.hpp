#pragma once
// From "host:port" to one connected TCP stream, as fast as the network allows: an IP
// literal is dialled directly; a name is resolved (cached for 120 s), its addresses are
// tried IPv4 first alternating with IPv6, the last winner first; the first address gets
// 25 ms to itself, then up to five more race it. Each address is itself dialled several
// times in parallel (1, 4 or 8 by address class). Connections that lose are reset.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "remote/net/physical_dns.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/tcp_dial.hpp"

namespace tavo::remote::net {

using SteadyClock = std::chrono::steady_clock;

class NetCaches;

/// Owner of a connection that may lose a race: dropped while armed and holding it, the
/// connection is aborted (a TCP reset); disarmed, it is closed normally.
template <class C>
class RacedSocketGuard {
 public:
  using AbortFn = void (*)(C&) noexcept;

  RacedSocketGuard(C value, AbortFn abort) : value_(std::move(value)), abort_(abort) {}
  RacedSocketGuard(RacedSocketGuard&& o) noexcept
      : value_(std::exchange(o.value_, std::nullopt)), abort_(std::exchange(o.abort_, nullptr)) {}
  RacedSocketGuard& operator=(RacedSocketGuard&& o) noexcept {
    if (this != &o) {
      release();
      value_ = std::exchange(o.value_, std::nullopt);
      abort_ = std::exchange(o.abort_, nullptr);
    }
    return *this;
  }
  ~RacedSocketGuard() { release(); }

  /// Disarms the guard and hands the connection out (once; a second take throws
  /// std::bad_optional_access, a programming error).
  C take() {
    abort_ = nullptr;
    C out = std::move(value_.value());
    value_.reset();
    return out;
  }
  void disarm() { abort_ = nullptr; }
  C& get() { return *value_; }

 private:
  void release() noexcept {
    if (value_ && abort_ != nullptr) abort_(*value_);
    value_.reset();
  }
  std::optional<C> value_;
  AbortFn abort_ = nullptr;
};

/// A connected socket that won a dial race, and how long its connect took.
struct RacedTcp {
  RacedSocketGuard<TcpSocket> guard;
  std::chrono::milliseconds connect_time{};
};

/// The resolution cache: target text to ordered address list, fresh for 120 s. The
/// program's lives in its network caches (net_caches.hpp).
class DnsCache {
 public:
  static constexpr std::chrono::seconds kFreshFor{120};
  static constexpr std::size_t kPurgeAbove = 256;

  std::optional<std::vector<TcpEndpoint>> lookup(std::string_view target,
                                                 SteadyClock::time_point now) const;
  void store(const std::string& target, std::vector<TcpEndpoint> list, SteadyClock::time_point now);
  /// Moves (or inserts) the winner to the front of the target's list; the entry's age is
  /// kept. Nothing happens without an entry.
  void promote(std::string_view target, const TcpEndpoint& winner);
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<TcpEndpoint> list;
    SteadyClock::time_point stored;
  };
  mutable std::shared_mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

/// Resolves "host" and "port" to addresses (the system resolver by default).
using Resolver = std::function<asio::awaitable<IoResult<std::vector<TcpEndpoint>>>(
    std::string host, std::string port)>;

/// The words of a failed system lookup of `host` (`gai_code` as getaddrinfo returned it):
/// a name the name service does not know, or could not ask about, is said in the
/// program's words with what to do, the system's own words after them; anything else as
/// the system says it. The host is named only when it is a host name.
std::string name_lookup_failure(std::string_view host, int gai_code);

/// The system resolver, run on the blocking pool; a wait that is cancelled returns at once
/// (the lookup finishes on its own and is dropped). Its failures: name_lookup_failure.
asio::awaitable<IoResult<std::vector<TcpEndpoint>>> system_resolve(std::string host,
                                                                   std::string port);

struct DialOptions {
  DialNetwork net = system_dial_network();
  Resolver resolve = system_resolve;
  /// The program's network caches (net_caches.hpp). Required: a dial without them fails
  /// at once (kNoNetCaches).
  std::shared_ptr<NetCaches> caches;
  std::vector<asio::ip::udp::endpoint> physical_dns_resolvers = default_physical_dns_resolvers();
};

/// "a.b.c.d:port" or "[v6]:port" as an address; none for anything else.
std::optional<TcpEndpoint> parse_socket_addr(std::string_view text);

/// Resolver answer order: IPv4 and IPv6 alternating, IPv4 first, each in resolver order.
std::vector<TcpEndpoint> interleave_v4_first(const std::vector<TcpEndpoint>& addrs);

/// The budget of the second race after a first winner that took `t`: none unless
/// 15 ms < t < 180 ms, else t - 3 ms clamped to 15..75 ms.
std::optional<std::chrono::milliseconds> second_race_budget(std::chrono::milliseconds t);

/// Dials `addr` `width` times at once with `dialer`; the first success wins, the others
/// are cancelled and reset. Error: the last dial's, or "ECMP TCP race failed".
using TcpDialer = std::function<asio::awaitable<IoResult<TcpSocket>>(TcpEndpoint)>;
asio::awaitable<IoResult<RacedTcp>> ecmp_race_with_dialer(TcpEndpoint addr, int width,
                                                          TcpDialer dialer);

/// One address: its class's width of parallel dials (the LAN prefixes of `caches` tell
/// the class), challenged by a second race when the winner took between 15 and 180 ms.
/// Without `caches`: kNoNetCaches.
asio::awaitable<IoResult<RacedTcp>> connect_tuned_tcp_addr(TcpEndpoint addr, DialNetwork net,
                                                           std::shared_ptr<NetCaches> caches);

/// The whole connect of a "host:port" target; `timeout` bounds the resolution and,
/// separately, the connect. With `public_relay`, a domain that resolves into non-global
/// space is refused. Without `options.caches`: kNoNetCaches, and nothing is dialled.
asio::awaitable<IoResult<TcpSocket>> fast_tcp_connect_opts(std::string target,
                                                           std::chrono::milliseconds timeout,
                                                           bool public_relay, DialOptions options);

}  // namespace tavo::remote::net
