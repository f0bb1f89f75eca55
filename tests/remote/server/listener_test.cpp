// The host's front door with plain sockets: what it refuses before any WebSocket exists,
// how long it waits, and how much a crowd of idle connections can hold.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host_server_fixture.hpp"
#include "base/use_nothrow.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "support/raw_conn.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::test {
namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Listener : public HostServerTest {};

TEST_F(Listener, RefusesOtherPathsAndBrowserOriginsBeforeAnyWebSocket) {
  ASSERT_TRUE(start());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {upgrade_request("/trp"), "HTTP/1.1 101"},
      {upgrade_request("/trp?x=1"), "HTTP/1.1 101"},
      {upgrade_request("/"), "HTTP/1.1 404"},
      {upgrade_request("/trp/"), "HTTP/1.1 404"},
      {upgrade_request("/stream"), "HTTP/1.1 404"},
      {upgrade_request("/trp", "Origin: http://evil.example\r\n"), "HTTP/1.1 403"},
      {upgrade_request("/trp", "Origin: null\r\n"), "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.send(c.request);
    EXPECT_TRUE(conn.head().starts_with(c.status));
    if (c.status != "HTTP/1.1 101") {
      EXPECT_EQ(conn.read(3s), RawConn::Read::closed);
    }
  }
}

TEST_F(Listener, AnUpgradeThatDoesNotFinishInTimeIsClosed) {
  options_.timings.upgrade = 300ms;
  ASSERT_TRUE(start());
  RawConn idle(port_);
  RawConn half(port_);
  ASSERT_TRUE(idle.ok() && half.ok());
  half.send("GET /trp HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_EQ(idle.read(5s), RawConn::Read::closed);
  EXPECT_EQ(half.read(5s), RawConn::Read::closed);
}

TEST_F(Listener, TheNinthConnectionInTheUpgradeStageIsClosedAtOnce) {
  options_.timings.upgrade = 20s;  // the first eight stay as long as the test needs
  ASSERT_TRUE(start());
  std::vector<RawConn> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back(port_);
    ASSERT_TRUE(waiting.back().ok());
  }
  // Accepted in the order they connected: the ninth finds the eight permits taken.
  RawConn ninth(port_);
  EXPECT_EQ(ninth.read(2s), RawConn::Read::closed);
  // One of the eight finishes its upgrade: a permit is free again.
  waiting.front().send(upgrade_request("/trp"));
  EXPECT_TRUE(waiting.front().head().starts_with("HTTP/1.1 101"));
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    RawConn next(port_);
    next.send(upgrade_request("/trp"));
    admitted = next.head(2s).starts_with("HTTP/1.1 101");
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Listener, ConnectionsResetInTheUpgradeStageFreeTheirPlacesForTheNext) {
  // One connect of a controller dials a public address eight times at once, and again when
  // the winner was slow, resetting every loser: those resets must not cost the winner its
  // place, whether or not their connections' tasks have run yet.
  options_.timings.upgrade = 20s;
  ASSERT_TRUE(start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<RawConn> losers;
    for (int i = 0; i < 8; ++i) {
      losers.emplace_back(port_);
      ASSERT_TRUE(losers.back().ok());
    }
    // Every one of them accepted and holding a place: a ninth is refused.
    bool full = false;
    for (int i = 0; i < 20 && !full; ++i) full = RawConn(port_).read(2s) == RawConn::Read::closed;
    ASSERT_TRUE(full);
    for (auto& c : losers) c.reset();
    RawConn winner(port_);
    winner.send(upgrade_request("/trp"));
    EXPECT_TRUE(winner.head().starts_with("HTTP/1.1 101"));
  }
}

TEST_F(Listener, ThreeHundredIdleConnectionsHoldNoMoreThanThePool) {
  options_.timings.upgrade = 400ms;
  ASSERT_TRUE(start());
  const std::size_t before = open_fds();
  std::vector<RawConn> crowd;
  for (int i = 0; i < 300; ++i) crowd.emplace_back(port_);
  // The host keeps at most eight of them (plus its own few descriptors), whatever they do.
  EXPECT_LE(open_fds(), before + 300 + 8 + 16);
  int closed = 0;
  for (auto& c : crowd)
    if (c.read(5s) == RawConn::Read::closed) ++closed;
  EXPECT_EQ(closed, 300);
  crowd.clear();
  EXPECT_LE(open_fds(), before + 16);
  // And the door still opens.
  RawConn late(port_);
  late.send(upgrade_request("/trp"));
  EXPECT_TRUE(late.head().starts_with("HTTP/1.1 101"));
}

TEST_F(Listener, AnOversizedFirstFrameClosesTheConnectionUnread) {
  ASSERT_TRUE(start());
  RawConn c(port_);
  c.send(upgrade_request("/trp"));
  ASSERT_TRUE(c.head().starts_with("HTTP/1.1 101"));
  // A masked binary frame announcing 1 MiB: more than anyone may send before the handshake.
  std::string header = {'\x82', static_cast<char>(0x80 | 127), 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4};
  c.send(header);
  c.send(std::string(1000, 'x'));
  EXPECT_EQ(c.read(5s), RawConn::Read::closed);
}

TEST_F(Listener, BindErrorsNameTheAddressAndNamesBindThroughTheResolver) {
  auto bad = srv::spawn_trp_host_server("not-an-address", 0, backend_, shutdown_, options_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to bind TRP server on not-an-address:0: ")) << bad.error();
  // An address that is not this machine's: the tuned bind and the resolver's both fail.
  auto foreign = srv::spawn_trp_host_server("::2", 0, backend_, shutdown_, options_);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("failed to bind TRP server on [::2]:0: ")) << foreign.error();
  Runtime::Enter enter(rt_.get());
  auto named = srv::spawn_trp_host_server("localhost", 0, backend_, shutdown_, options_);
  ASSERT_TRUE(named) << named.error();
  EXPECT_NE(*named, 0);
}

TEST_F(Listener, TheRouterIsAskedToForwardTheBoundPortOnlyOffLoopback) {
  // A port nobody holds now, found by binding port 0 once.
  const auto free_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  };
  struct Case {
    const char* host;
    bool any_port;
    bool asks;
  } cases[] = {
      {"0.0.0.0", false, true},
      {"0.0.0.0", true, true},  // the port the system chose is forwarded
      {"127.0.0.1", false, false},
      {"::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << (c.any_port ? " any port" : ""));
    std::vector<std::pair<std::uint16_t, std::shared_ptr<WatchFlag>>> asked;
    auto options = options_;
    options.start_port_mapper = [&](std::uint16_t port, std::shared_ptr<WatchFlag> stop) {
      asked.emplace_back(port, std::move(stop));
    };
    auto stop = std::make_shared<WatchFlag>();
    Runtime::Enter enter(rt_.get());
    auto port = srv::spawn_trp_host_server(c.host, c.any_port ? 0 : free_port(), backend_, stop, options);
    ASSERT_TRUE(port) << port.error();
    ASSERT_EQ(asked.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(asked[0].first, *port);
      EXPECT_EQ(asked[0].second, stop);  // the mapper ends with the listener
    }
    stop->set(true);
  }
}

TEST_F(Listener, ShutdownStopsTheDoorAndEndsAdmittedSessions) {
  backend_->pin = "1234";
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    HelloOptions o;
    o.pin = "1234";
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(o)));
    CO_ASSERT_TRUE((co_await c->next_event()).as<msg::evt::Welcome>());
    shutdown_->set(false);  // not a stop
    CO_ASSERT_TRUE(co_await c->send_request(list_targets(), 2));
    EXPECT_EQ((co_await c->next_event()).kind, HostSaid::Kind::event);
    shutdown_->set(true);
    EXPECT_TRUE(co_await c->closed_within());
  });
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    RawConn after(port_);
    refused = !after.ok() || after.read(1s) == RawConn::Read::closed;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(Listener, ARelayLegEndsWithTheServersStop) {
  std::optional<Result<void>> ended;
  run([&]() -> asio::awaitable<void> {
    // A relay that takes the leg's upgrade and then carries nothing: the leg waits for a
    // controller that never comes, and the server stops once the leg is through.
    asio::ip::tcp::acceptor relay(co_await asio::this_coro::executor,
                                  asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto held = std::make_shared<std::optional<remote::ws::AcceptedWsUpgrade>>();
    auto stop = std::make_shared<WatchFlag>();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](asio::ip::tcp::acceptor& a, std::shared_ptr<std::optional<remote::ws::AcceptedWsUpgrade>> out,
           std::shared_ptr<WatchFlag> stop) -> asio::awaitable<void> {
          auto [ec, socket] = co_await a.async_accept(use_nothrow);
          if (ec) co_return;
          auto up = co_await remote::ws::accept_ws_upgrade(std::move(socket), tavo::test::test_peer_role());
          if (up) out->emplace(std::move(*up));
          stop->set(true);
        }(relay, held, stop),
        asio::detached);
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.local_endpoint().port()) + "/v1/relay/leg-1";
    auto options = std::make_shared<const remote::server::HostServerOptions>(options_);
    ended = co_await with_timeout(remote::server::connect_host_to_relay_ws(url, backend_, std::nullopt, options, stop),
                                  20s, std::string("the leg outlived the stop"));
  });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error();
}

}  // namespace
}  // namespace tavo::test
