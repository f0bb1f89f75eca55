#include "remote/ws/connection.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "remote/net/net_test_support.hpp"
#include "remote/net/socket_stream.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

class WsConnectionStrand : public NetTest {};

// A connection belongs to the strand of its first read or write, or to the one it is
// handed to; anywhere else, checked builds stop the program at the first touch.
TEST_F(WsConnectionStrand, BelongsToTheStrandThatFirstUsesItOrTakesItOver) {
#ifndef TAVO_STRAND_CHECKS
  GTEST_SKIP() << "unchecked build";
#else
  auto conn = run([]() -> asio::awaitable<std::shared_ptr<WsConnection>> {
    auto listener = co_await listen_loopback();
    auto [peer, mine] = co_await (accept_one(listener) && connect_to(listener.local_endpoint().port()));
    auto conn = std::make_shared<WsConnection>(make_tcp_stream(std::move(mine), tavo::test::test_peer_role()), true);
    (void)co_await conn->write_text("hello");  // this strand's from here on
    (void)conn->try_pop_frame();
    co_return conn;
  }());
  EXPECT_DEATH((void)conn->try_pop_frame(), "a WebSocket connection touched off its strand");
  // run() makes a new strand for each call: the connection is handed over to it.
  const bool taken = run([](std::shared_ptr<WsConnection> c) -> asio::awaitable<bool> {
    c->hand_to(co_await asio::this_coro::executor);
    (void)c->try_pop_frame();
    co_return true;
  }(conn));
  EXPECT_TRUE(taken);
  EXPECT_DEATH((void)conn->try_pop_frame(), "a WebSocket connection touched off its strand");
#endif
}

}  // namespace
}  // namespace tavo::remote::ws::ws_test
