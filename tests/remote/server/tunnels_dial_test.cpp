/*
 * Dials tunnel targets against real sockets on loopback, with resolvers that return fixed
 * addresses, fail or hang. Each test goes through dial, which builds the target and runs
 * dial_tcp_tunnel_target to its end, giving either a connected socket with its peer or an error
 * code and message. The tests follow the order of the work: resolve the name, check the resulting
 * addresses against the policy, then try them in turn within time limits. Silent ports are made
 * from full listen queues, and the numbered 127.0.0.x addresses rely on Linux treating the whole
 * 127 network as loopback.
 */
#include "remote/server/tunnels_dial.hpp"

#include <gtest/gtest.h>

#include "remote/net/net_test_support.hpp"

namespace tavo::remote::server {
namespace {

using net::net_test::listen_loopback;
using net::net_test::NetTest;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

using DialResult = std::expected<TunnelDialed, TunnelDialError>;

// A loopback port whose connection attempts hang: a listener with no room in its
// backlog, filled by one connection that is never accepted.
struct Blackhole {
  // The acceptor must stay open as long as the silence is needed: once it closes, the port refuses
  // connections instead of leaving them hanging.
  tcp::acceptor acceptor;
  tcp::socket filler;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Port 0 lets the kernel choose; a fixed port lets several addresses share one number.
asio::awaitable<tcp::acceptor> listen_at(std::string_view addr, std::uint16_t port, int backlog) {
  tcp::acceptor a(co_await asio::this_coro::executor);
  a.open(tcp::v4());
  a.bind(tcp::endpoint(ip::make_address(std::string(addr)), port));
  a.listen(backlog);
  co_return a;
}

// With a backlog of 0, Linux still queues one connection. The filler takes that place and is
// connected before the function returns, so the port is silent from the first attempt on.
asio::awaitable<Blackhole> make_blackhole(std::string_view addr = "127.0.0.1", std::uint16_t port = 0) {
  auto a = co_await listen_at(addr, port, 0);
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(a.local_endpoint(), asio::use_awaitable);
  co_return Blackhole{std::move(a), std::move(s)};
}

net::Resolver answers(std::vector<tcp::endpoint> eps) {
  // The coroutine reads eps from the lambda object itself, so the Resolver has to stay alive until
  // it has answered. The name asked for is ignored.
  return [eps](std::string, std::string) -> asio::awaitable<net::IoResult<std::vector<tcp::endpoint>>> {
    co_return eps;
  };
}

tcp::endpoint v4(std::string_view a, std::uint16_t port) { return {ip::make_address(std::string(a)), port}; }

class TunnelDial : public NetTest {
 protected:
  // The limits are, in order, for the name lookup, for one connection attempt and for all attempts
  // together.
  static constexpr TunnelDialLimits kFast{1000ms, 300ms, 1000ms};

  DialResult dial(std::string host, std::uint16_t port, net::Resolver resolve, std::string* blocked = nullptr,
                  std::string scope = "routable", TunnelDialLimits limits = kFast) {
    // The host is passed in two forms, normalised and merely trimmed. The trimmed one keeps any
    // brackets.
    TunnelDialTarget target{normalize_tunnel_host(host), std::string(trim(host)), port, scope};
    TunnelBlockedReport report = [blocked](std::string_view d) {
      // The text is copied because the view need not outlive the call. A null pointer means the
      // test does not want the report.
      if (blocked) *blocked = std::string(d);
    };
    return run([](TunnelDialTarget t, TunnelBlockedReport r, net::Resolver res,
                  TunnelDialLimits l) -> asio::awaitable<DialResult> {
      co_return co_await dial_tcp_tunnel_target(std::move(t), std::move(r), std::move(res), l);
    }(std::move(target), std::move(report), std::move(resolve), limits));
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
};

TEST_F(TunnelDial, ConnectsToLiteralsAndReportsThePeer) {
  auto listener = run(listen_loopback());
  const auto port = listener.local_endpoint().port();
  auto ok = dial("127.0.0.1", port, net::system_resolve);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->resolved, v4("127.0.0.1", port));
  tcp::no_delay nd;
  ok->socket.get_option(nd);
  EXPECT_TRUE(nd.value());

  // Nested brackets are all removed, and brackets with nothing inside give an empty host.
  EXPECT_EQ(normalize_tunnel_host(" [[::1]] "), "::1");
  EXPECT_EQ(normalize_tunnel_host(" [] "), "");
  // A name goes through the resolver.
  auto named = dial("svc.internal", port, answers({v4("127.0.0.1", 1)}));
  ASSERT_TRUE(named.has_value()) << named.error().message;
  // The resolver answered with port 1, yet the connection went to the port asked for: only the
  // address is taken from the answer.
  EXPECT_EQ(named->resolved.port(), port);
}

TEST_F(TunnelDial, OneRefusedCandidateRefusesTheNameBeforeAnyConnection) {
  auto listener = run(listen_loopback());
  const auto port = listener.local_endpoint().port();
  std::string blocked;
  // The permitted address comes first on purpose. Checking and connecting one candidate at a time
  // would reach it before the forbidden one was seen.
  auto r = dial("meta.example", port, answers({v4("127.0.0.1", 0), v4("169.254.169.254", 0)}), &blocked);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "PERM_TUNNEL_TARGET_BLOCKED");
  EXPECT_EQ(r.error().message,
            "PERM_TUNNEL_TARGET_BLOCKED: link-local / cloud metadata SSRF target 169.254.169.254 "
            "(169.254.0.0/16) is blocked");
  EXPECT_EQ(blocked, "target=meta.example:" + std::to_string(port) +
                         " ip=169.254.169.254 reason=link-local / cloud metadata SSRF target 169.254.169.254 "
                         "(169.254.0.0/16) is blocked");
  // Nothing reached the allowed address either.
  listener.non_blocking(true);
  // The accept does not block, so would_block shows that no connection is waiting in the queue.
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // The scope is checked for a literal loopback address too, although a listener is ready there.
  auto scoped = dial("127.0.0.1", port, net::system_resolve, nullptr, "disabled");
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(scoped.error().message, "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled by host policy");
}

TEST_F(TunnelDial, ResolutionFailures) {
  auto failing = [](std::string, std::string) -> asio::awaitable<net::IoResult<std::vector<tcp::endpoint>>> {
    co_return net::io_fail(net::IoErrorKind::other, "Name or service not known");
  };
  auto slow = [](std::string, std::string) -> asio::awaitable<net::IoResult<std::vector<tcp::endpoint>>> {
    // The sleep is far longer than the 200 ms allowed for the lookup below, so the dial has to
    // give up on the resolver by itself.
    co_await sleep_for(30s);
    co_return std::vector<tcp::endpoint>{};
  };
  struct Case {
    net::Resolver resolve;
    std::string message;
  };
  const Case cases[] = {
      {failing, "DNS lookup failed for nowhere.invalid:80: Name or service not known"},
      {answers({}), "no addresses resolved for nowhere.invalid:80"},
      {slow, "DNS lookup timed out for nowhere.invalid:80"},
  };
  // All three failures share one code and differ in the message, which names the host and port
  // asked for.
  for (const auto& c : cases) {
    auto r = dial("nowhere.invalid", 80, c.resolve, nullptr, "routable", {200ms, 300ms, 1000ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "TUNNEL_RESOLVE_FAILED");
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(TunnelDial, CandidatesAreTriedInOrderWithinTheirBounds) {
  // A refused port: bound, never listening.
  tcp::socket closed_port(rt_->executor());
  closed_port.open(tcp::v4());
  closed_port.bind(v4("127.0.0.1", 0));
  const auto refused_port = closed_port.local_endpoint().port();
  auto refused = dial("127.0.0.1", refused_port, net::system_resolve);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "TUNNEL_CONNECT_FAILED");
  // Only the start is compared, as the rest is the system's own error text.
  EXPECT_TRUE(refused.error().message.starts_with("unable to connect to 127.0.0.1:" +
                                                  std::to_string(refused_port) + ": "))
      << refused.error().message;

  // One port on several loopback addresses: silent ones and one that answers.
  auto hole1 = run(make_blackhole("127.0.0.1"));
  // The kernel picks the port for the first address, and the others bind the same number, because
  // a dial uses one port for all its candidates.
  const auto port = hole1.port();
  auto hole2 = run(make_blackhole("127.0.0.2", port));
  auto hole3 = run(make_blackhole("127.0.0.3", port));
  auto hole4 = run(make_blackhole("127.0.0.4", port));
  auto listener = run(listen_at("127.0.0.5", port, 16));
  // Port 0 is enough here, since the dial puts in its own port.
  const auto silent = [&](std::string_view a) { return v4(a, 0); };
  const std::string p = std::to_string(port);

  // The first hangs past its attempt bound; the next one answers.
  auto second = dial("svc", port, answers({silent("127.0.0.1"), silent("127.0.0.5")}));
  // The silent address uses up 300 ms of the 1000, which leaves time for the second attempt.
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->resolved, v4("127.0.0.5", port));

  // Two silent candidates: the last attempt's time-out is the answer.
  auto two = dial("svc", port, answers({silent("127.0.0.1"), silent("127.0.0.2")}));
  // Two attempts take 600 ms, below the limit for the whole step, so the error is that of the last
  // attempt and names its address.
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code, "TUNNEL_CONNECT_FAILED");
  EXPECT_EQ(two.error().message, "unable to connect to svc:" + p + ": connect to 127.0.0.2:" + p +
                                     " timed out after 300ms");

  // More silent candidates than the whole step allows: its own time-out.
  auto four = dial("svc", port,
                   answers({silent("127.0.0.1"), silent("127.0.0.2"), silent("127.0.0.3"), silent("127.0.0.4")}));
  // Four attempts would take 1200 ms, so the limit of 1000 ms strikes during the fourth. Three
  // would end at 900 ms and give the other error.
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().code, "TUNNEL_CONNECT_TIMEOUT");
  EXPECT_EQ(four.error().message, "connection to svc:" + p + " timed out after 1s");
}

}  // namespace
}  // namespace tavo::remote::server
