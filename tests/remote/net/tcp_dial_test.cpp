#include "remote/net/tcp_dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>

#include "remote/net/net_test_support.hpp"

namespace tavo::remote::net::net_test {
namespace {

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

/// Interface choices for a test: a fixed physical bind and a record of the warnings.
struct FakeNetwork {
  std::optional<InterfaceBind> physical;
  std::mutex lock;
  std::vector<std::string> warnings;

  DialNetwork net() {
    return DialNetwork{
        [this](const asio::ip::address_v4&) { return physical; },
        [] { return std::optional<InterfaceBind>(); },
        [](const asio::ip::address_v4&) { return std::optional<InterfaceBind>(); },
        [this](std::string_view target, std::string_view message) {
          std::lock_guard g(lock);
          warnings.push_back(std::string(target) + " " + std::string(message));
        }};
  }
};

// What configure_low_latency_tcp leaves on a socket, in a form to compare.
std::vector<int> low_latency_options(int fd) {
  return std::vector<int>{int_option(fd, IPPROTO_TCP, TCP_NODELAY) != 0,
                          int_option(fd, SOL_SOCKET, SO_KEEPALIVE) != 0,
                          int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                          int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                          int_option(fd, IPPROTO_IP, IP_TOS),
                          int_option(fd, SOL_SOCKET, SO_SNDBUF) > 65536,
                          int_option(fd, SOL_SOCKET, SO_RCVBUF) > 65536};
}
const std::vector<int> kLowLatency{1, 1, 15, 5, 0x88, 1, 1};

class TcpDial : public NetTest {};

TEST_F(TcpDial, LoopbackDialGetsATunedSocket) {
  const auto fd_options = run([]() -> asio::awaitable<std::vector<int>> {
    auto listener = co_await listen_loopback();
    auto r = co_await connect_single_tuned_tcp_addr(listener.local_endpoint());
    if (!r) co_return std::vector<int>{};
    co_return low_latency_options(r->native_handle());
  }());
  EXPECT_EQ(fd_options, kLowLatency);
}

// The host sets the options on its listener only, for every connection it accepts.
TEST_F(TcpDial, ListenerOptionsReachTheSocketsItAccepts) {
  const auto options = run([]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
    tcp::acceptor a(co_await asio::this_coro::executor, tcp::v4());
    configure_low_latency_tcp(a.native_handle());
    const unsigned user_timeout_ms = 20'000;
    ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.listen();
    auto [accepted, dialled] = co_await (accept_one(a) && connect_to(a.local_endpoint().port()));
    const int fd = accepted.native_handle();
    co_return std::pair{low_latency_options(fd), int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
  }());
  EXPECT_EQ(options.first, kLowLatency);
  EXPECT_EQ(options.second, 20'000);
}

TEST_F(TcpDial, PhysicalBindIsUsedAndAFailedBindFallsBack) {
  struct Case {
    std::string bind;
    std::string seen_from;
  };
  const Case kCases[] = {
      {"127.0.0.2", "127.0.0.2"},   // the bound physical address is the source
      {"192.0.2.1", "127.0.0.1"},   // not an address of this host: the bind fails, the OS routes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bind);
    FakeNetwork fake;
    fake.physical = InterfaceBind{asio::ip::make_address_v4(c.bind), std::nullopt};
    const auto source = run([](DialNetwork net) -> asio::awaitable<std::string> {
      auto listener = co_await listen_loopback();
      auto [peer, dialled] = co_await (accept_one(listener) &&
                                       connect_single_tuned_tcp_addr(listener.local_endpoint(), net));
      if (!dialled) co_return dialled.error().message;
      co_return peer.remote_endpoint().address().to_string();
    }(fake.net()));
    EXPECT_EQ(source, c.seen_from);
    EXPECT_TRUE(fake.warnings.empty());
  }
}

TEST_F(TcpDial, RefusedPhysicalAttemptWarnsOnceAndFallsBack) {
  FakeNetwork fake;
  fake.physical = InterfaceBind{asio::ip::make_address_v4("127.0.0.2"), 1};  // index 1: lo
  std::uint16_t port = 0;
  const auto r = run([](DialNetwork net, std::uint16_t& port) -> asio::awaitable<IoResult<TcpSocket>> {
    {
      auto listener = co_await listen_loopback();
      port = listener.local_endpoint().port();
    }
    co_return co_await connect_single_tuned_tcp_addr(TcpEndpoint(asio::ip::address_v4::loopback(), port), net);
  }(fake.net(), port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::connection_refused);
  EXPECT_EQ(fake.warnings,
            std::vector<std::string>{"net.tun_bypass phys_sock connect to 127.0.0.1:" + std::to_string(port) +
                                     " via (127.0.0.2, Some(1)) failed (Connection refused); falling back to OS/VPN"});
}

TEST_F(TcpDial, LowLatencyOptionsOnIpv6StillSetKeepAlive) {
  const auto keepalive = run([]() -> asio::awaitable<int> {
    tcp::acceptor a(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    a.open(tcp::v6(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec) co_return -1;
    a.listen();
    auto [peer, s] = co_await (accept_one(a) && connect_to_v6(a.local_endpoint().port()));
    configure_low_latency_tcp(s);
    co_return int_option(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE);
  }());
  if (keepalive == -1) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(keepalive, 1);
}

}  // namespace
}  // namespace tavo::remote::net::net_test
