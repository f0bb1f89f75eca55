#include "remote/net/connect_race.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include "remote/net/net_caches.hpp"
#include "remote/net/net_test_support.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::net::net_test {
namespace {

TcpEndpoint ep(std::string_view text) { return *parse_socket_addr(text); }

std::string text_of(const std::vector<TcpEndpoint>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ' ';
    out += e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                               : e.address().to_string() + ":" + std::to_string(e.port());
  }
  return out;
}

TEST(ConnectRace, ParsesOnlySocketAddressLiterals) {
  EXPECT_EQ(text_of({*parse_socket_addr("127.0.0.1:17582")}), "127.0.0.1:17582");
  EXPECT_EQ(text_of({*parse_socket_addr("[::1]:80")}), "[::1]:80");
  EXPECT_EQ(text_of({*parse_socket_addr("[2001:db8::1]:0")}), "[2001:db8::1]:0");
  for (std::string_view bad : {"relay.example:443", "127.0.0.1", "::1:80", "127.0.0.1:65536", "1.2.3:4",
                               "127.0.0.1:", "[::1]", "[::1]:", "[::1]x:80", "[1.2.3.4]:80", "x[::1]:80",
                               "[::1]:80:90", "127.0.0.1:+80", "127.0.0.1: 80", "[127.0.0.1]:80"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

TEST(ConnectRace, OrdersIpv4FirstAlternating) {
  const std::vector<TcpEndpoint> answer = {ep("[::1]:1"), ep("10.0.0.1:1"), ep("[::2]:1"), ep("10.0.0.2:1"),
                                           ep("10.0.0.3:1")};
  EXPECT_EQ(text_of(interleave_v4_first(answer)), "10.0.0.1:1 [::1]:1 10.0.0.2:1 [::2]:1 10.0.0.3:1");
}

TEST(ConnectRace, SecondRaceBudget) {
  struct Case {
    int t;
    std::optional<int> budget;
  };
  constexpr Case kCases[] = {{10, std::nullopt}, {15, std::nullopt}, {16, 15}, {40, 37},
                             {100, 75},          {179, 75},          {180, std::nullopt}, {200, std::nullopt}};
  for (const auto& c : kCases) {
    const auto b = second_race_budget(std::chrono::milliseconds(c.t));
    EXPECT_EQ(b ? std::optional<int>(static_cast<int>(b->count())) : std::nullopt, c.budget) << c.t;
  }
}

TEST(ConnectRace, DnsCacheFreshnessPromotionAndPurge) {
  DnsCache cache;
  const auto t0 = SteadyClock::time_point{} + 1000s;
  cache.store("r.example:443", {ep("10.0.0.1:443"), ep("10.0.0.2:443"), ep("10.0.0.3:443")}, t0);
  EXPECT_TRUE(cache.lookup("r.example:443", t0 + 119s));
  EXPECT_FALSE(cache.lookup("r.example:443", t0 + 120s));
  cache.promote("r.example:443", ep("10.0.0.3:443"));
  EXPECT_EQ(text_of(*cache.lookup("r.example:443", t0)), "10.0.0.3:443 10.0.0.1:443 10.0.0.2:443");
  cache.promote("r.example:443", ep("10.0.0.9:443"));
  EXPECT_EQ(text_of(*cache.lookup("r.example:443", t0)), "10.0.0.9:443 10.0.0.3:443 10.0.0.1:443 10.0.0.2:443");
  cache.promote("other:1", ep("10.0.0.9:1"));  // no entry: nothing happens
  EXPECT_FALSE(cache.lookup("other:1", t0));
  for (int i = 0; i < 257; ++i) cache.store("n" + std::to_string(i) + ":1", {}, t0);
  EXPECT_EQ(cache.size(), 258u);
  cache.store("late:1", {}, t0 + 120s);  // above 256: the stale ones go first
  EXPECT_EQ(cache.size(), 1u);
}

class ConnectRaceNet : public NetTest {};

/// How the peer ended the connection: "reset", "eof", or what else happened within 20 s
/// (a bound for a failing run only: a reset or close ends the wait at once).
asio::awaitable<std::string> end_of(tcp::socket& s) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, 20s);
  deadline.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.cancel();
  });
  char b;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), use_nothrow);
  deadline.cancel();
  if (!ec) co_return "data";
  co_return ec == asio::error::connection_reset ? "reset" : ec == asio::error::eof ? "eof" : ec.message();
}

/// A loopback address whose connects hang: a listener with a full backlog.
struct Blackhole {
  tcp::acceptor acceptor;
  tcp::socket filler;
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
};

asio::awaitable<Blackhole> blackhole() {
  auto a = co_await listen_loopback(0);
  auto filler = co_await connect_to(a.local_endpoint().port());
  co_return Blackhole{std::move(a), std::move(filler)};
}

/// A port on which nothing listens.
asio::awaitable<std::uint16_t> refusing_port() {
  auto a = co_await listen_loopback();
  co_return a.local_endpoint().port();  // closed when `a` goes
}

DialOptions resolving_to(std::vector<TcpEndpoint> answer,
                         std::shared_ptr<NetCaches> caches = std::make_shared<NetCaches>()) {
  DialOptions o;
  o.caches = std::move(caches);
  o.resolve = [answer](std::string, std::string) -> asio::awaitable<IoResult<std::vector<TcpEndpoint>>> {
    co_return answer;
  };
  return o;
}

TEST_F(ConnectRaceNet, FirstSuccessWinsOverRefusingAndBlackholedAddresses) {
  const auto outcome = run([]() -> asio::awaitable<std::string> {
    auto good = co_await listen_loopback();
    auto hole = co_await blackhole();
    const auto refused = co_await refusing_port();
    const auto good_ep = TcpEndpoint(asio::ip::address_v4::loopback(), good.local_endpoint().port());
    const auto caches = std::make_shared<NetCaches>();
    const std::vector<TcpEndpoint> answer = {
        TcpEndpoint(asio::ip::address_v4::loopback(), refused),
        TcpEndpoint(asio::ip::address_v4::loopback(), hole.port()), good_ep};
    auto accepted = [&]() -> asio::awaitable<tcp::socket> { co_return co_await accept_one(good); };
    auto dial = fast_tcp_connect_opts("relay.test:443", 5000ms, false, resolving_to(answer, caches));
    auto [peer, sock] = co_await (accepted() && std::move(dial));
    if (!sock) co_return "error " + sock.error().message;
    if (sock->remote_endpoint() != good_ep) co_return "wrong winner";
    // The winner moves to the front of the cached list.
    const auto cached = caches->dns().lookup("relay.test:443", SteadyClock::now());
    co_return cached && cached->front() == good_ep && cached->size() == 3 ? "promoted" : "not promoted";
  }());
  EXPECT_EQ(outcome, "promoted");
}

TEST_F(ConnectRaceNet, SummaryErrors) {
  struct Case {
    std::string name;
    int refusing;
    int blackholed;
    bool literal;
    std::string error;
  };
  const Case kCases[] = {
      {"only address refuses", 1, 0, false, "TCP connect failed"},
      {"all refuse", 3, 0, false, "all resolved endpoints unreachable"},
      {"all silent", 0, 2, false, "WebSocket TCP connect timed out"},
      {"literal refuses", 1, 0, true, "Connection refused"},
      {"literal silent", 0, 1, true, "WebSocket TCP connect timed out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = run([](Case c) -> asio::awaitable<IoResult<TcpSocket>> {
      std::vector<Blackhole> holes;
      std::vector<TcpEndpoint> answer;
      for (int i = 0; i < c.refusing; ++i)
        answer.emplace_back(asio::ip::address_v4::loopback(), co_await refusing_port());
      for (int i = 0; i < c.blackholed; ++i) {
        holes.push_back(co_await blackhole());
        answer.emplace_back(asio::ip::address_v4::loopback(), holes.back().port());
      }
      const std::string target = c.literal ? "127.0.0.1:" + std::to_string(answer[0].port()) : "relay.test:1";
      co_return co_await fast_tcp_connect_opts(target, 300ms, false, resolving_to(answer));
    }(c));
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST_F(ConnectRaceNet, ResolutionErrors) {
  DialOptions slow;
  slow.caches = std::make_shared<NetCaches>();
  slow.resolve = [](std::string, std::string) -> asio::awaitable<IoResult<std::vector<TcpEndpoint>>> {
    co_await sleep_for(10s);
    co_return std::vector<TcpEndpoint>{};
  };
  EXPECT_EQ(error_of(run(fast_tcp_connect_opts("slow.test:1", 100ms, false, slow))), "DNS lookup timed out");
  auto empty = run(fast_tcp_connect_opts("empty.test:1", 1s, false, resolving_to({})));
  EXPECT_EQ(empty.error().kind, IoErrorKind::addr_not_available);
  EXPECT_EQ(empty.error().message, "no resolved addresses for empty.test:1");
  // A relay announced as public must not lead into private space, whatever DNS says.
  auto blocked = run(fast_tcp_connect_opts("relay.test:443", 1s, true,
                                           resolving_to({ep("10.0.0.5:443"), ep("127.0.0.1:443")})));
  EXPECT_EQ(blocked.error().kind, IoErrorKind::permission_denied);
  EXPECT_EQ(blocked.error().message, "blocked non-global DNS resolution for public relay relay.test:443");
}

TEST_F(ConnectRaceNet, DialWithoutNetworkCachesFailsBeforeAnyLookup) {
  for (const std::string target : {"127.0.0.1:1", "[::1]:1", "relay.test:443"}) {
    SCOPED_TRACE(target);
    int lookups = 0;
    DialOptions none;
    none.resolve = [&lookups](std::string, std::string) -> asio::awaitable<IoResult<std::vector<TcpEndpoint>>> {
      ++lookups;
      co_return std::vector<TcpEndpoint>{};
    };
    const auto r = run(fast_tcp_connect_opts(target, 1s, false, none));
    EXPECT_EQ(error_of(r), kNoNetCaches);
    EXPECT_EQ(lookups, 0);
  }
}

TEST_F(ConnectRaceNet, NamesResolvedOnceForEachOwnerOfCaches) {
  // Each owner of caches (one device of a test, the program) remembers its own names:
  // a second dial with the same caches asks no resolver, other caches ask again.
  const auto asked = run([]() -> asio::awaitable<std::vector<int>> {
    auto listener = co_await listen_loopback();
    const TcpEndpoint good(asio::ip::address_v4::loopback(), listener.local_endpoint().port());
    int lookups = 0;
    auto counting = [&](std::shared_ptr<NetCaches> caches) {
      DialOptions o = resolving_to({good}, std::move(caches));
      o.resolve = [&lookups, good](std::string, std::string) -> asio::awaitable<IoResult<std::vector<TcpEndpoint>>> {
        ++lookups;
        co_return std::vector<TcpEndpoint>{good};
      };
      return o;
    };
    const auto first = std::make_shared<NetCaches>();
    const auto second = std::make_shared<NetCaches>();
    std::vector<int> out;
    for (const auto& caches : {first, first, second}) {
      auto dial = co_await fast_tcp_connect_opts("relay.test:443", 5000ms, false, counting(caches));
      if (dial) (void)co_await accept_one(listener);
      out.push_back(dial ? lookups : -1);
    }
    co_return out;
  }());
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 2}));
}

// A name that does not resolve is said in the program's words, not the resolver's alone.
TEST(NameLookupFailure, SaysInTheProgramsWordsThatANameDoesNotResolve) {
  const std::string unknown = name_lookup_failure("office-pc", EAI_NONAME);
  EXPECT_TRUE(unknown.starts_with("NAME_NOT_FOUND: no host is known by the name 'office-pc'; check how it is "
                                  "written, or type the host's IP address (the name service said: "))
      << unknown;
  const std::string unasked = name_lookup_failure("office-pc.lan", EAI_AGAIN);
  EXPECT_TRUE(unasked.starts_with("NAME_LOOKUP_FAILED: the name 'office-pc.lan' could not be looked up")) << unasked;
  EXPECT_NE(unasked.find(gai_strerror(EAI_AGAIN)), std::string::npos) << unasked;
  // Only a host name is named: a text that is none is not echoed.
  EXPECT_EQ(name_lookup_failure("bad\nname", EAI_NONAME).find("bad"), std::string::npos);
  EXPECT_EQ(name_lookup_failure("x", EAI_MEMORY), std::string("failed to lookup address information: ") +
                                                      gai_strerror(EAI_MEMORY));
}

TEST_F(ConnectRaceNet, SystemResolverFindsLocalhost) {
  auto r = run(system_resolve("localhost", "80"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().address().is_loopback());
}

TEST_F(ConnectRaceNet, ParallelDialsResetTheLosers) {
  const auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await listen_loopback();
    const auto port = listener.local_endpoint().port();
    auto r = co_await ecmp_race_with_dialer(
        TcpEndpoint(asio::ip::address_v4::loopback(), port), 4,
        [](TcpEndpoint e) -> asio::awaitable<IoResult<TcpSocket>> {
          TcpSocket s(co_await asio::this_coro::executor);
          auto [ec] = co_await s.async_connect(e, use_nothrow);
          if (ec) {
            // As the real dialer does: a loser cancelled after the kernel completed its
            // handshake (on loopback, most of them) is reset too.
            abort_losing_tcp_stream(s);
            co_return io_fail(ec);
          }
          co_return std::move(s);
        });
    std::vector<std::string> seen;
    if (!r) co_return std::vector<std::string>{r.error().message};
    TcpSocket winner = r->guard.take();
    const auto winner_port = winner.local_endpoint().port();
    // Every dial reached the listener (all four connect before the race looks at any
    // result). Looked at before anything else runs: each loser was already reset when the
    // race answered (a host that holds only so many connections at once has seen them
    // go), the winner stays open.
    for (int i = 0; i < 4; ++i) {
      pollfd ready{listener.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) {
        seen.push_back("missing");
        break;
      }
      const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        seen.push_back("missing");
        break;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      pollfd p{fd, POLLIN, 0};
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        seen.push_back("reset");  // reset before it was even accepted
      } else if (ntohs(peer.sin_port) == winner_port) {
        seen.push_back("winner");
      } else if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
        seen.push_back("reset");
      } else {
        seen.push_back("open or closed without a reset");
      }
      ::close(fd);
    }
    std::sort(seen.begin(), seen.end());
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"reset", "reset", "reset", "winner"}));
}

TEST_F(ConnectRaceNet, GuardResetsWhenArmedAndClosesWhenDisarmed) {
  const auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto listener = co_await listen_loopback();
    std::vector<std::string> seen;
    for (bool armed : {true, false}) {
      auto [client, server] = co_await (connect_to(listener.local_endpoint().port()) && accept_one(listener));
      {
        RacedSocketGuard<TcpSocket> guard(std::move(client), &abort_losing_tcp_stream);
        if (!armed) guard.disarm();
      }
      seen.push_back(co_await end_of(server));
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"reset", "eof"}));
}

}  // namespace
}  // namespace tavo::remote::net::net_test
