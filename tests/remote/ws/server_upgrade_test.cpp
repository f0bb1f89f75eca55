/*
 * Drives the server half of the WebSocket upgrade with raw bytes from a loopback client, then
 * reads the first frame through WsConnection. exchange() runs both halves concurrently and returns
 * the server's result along with what the client received. A frame sent behind the request may
 * already have been read with it, so the tests pass leftover on to the connection. The two tests
 * about timing and limits build their own socket pair, because their client has to send slowly or
 * stay connected.
 */
#include "remote/ws/server_upgrade.hpp"

#include <gtest/gtest.h>

#include "remote/ws/connection.hpp"
#include "remote/net/text_util.hpp"
#include "remote/net/net_test_support.hpp"
#include "base/use_nothrow.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

// The Sec-WebSocket-Accept value expected below is derived from this key, so the two can only
// change together.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
// A fixed mask keeps the frames identical from run to run.
constexpr std::array<std::uint8_t, 4> kKey{1, 2, 3, 4};

// `extra` lands directly before the key header, so it must be empty or end in CRLF; otherwise the
// key would become part of the previous line.
std::string request(std::string_view path = "/trp", std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "Sec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n\r\n";
}

// Builds a masked frame with a freely chosen first byte. The encoder gets only the opcode, the low
// four bits, and the byte is then overwritten: 0xC1 encodes as opcode 1 and ends up with a
// reserved bit set. Masking covers the payload alone, so the overwrite leaves the rest valid.
std::string masked(std::uint8_t first, std::string_view payload) {
  std::string f = encode_ws_frame(first & 0x0F, as_bytes_span(payload), kKey);
  f[0] = static_cast<char>(first);
  return f;
}

struct Exchange {
  // Starts as an error, so an Exchange without a server result cannot pass for an accepted
  // upgrade.
  IoResult<AcceptedWsUpgrade> server = io_fail(IoErrorKind::other, "not run");
  std::string client_got;  // what the client read until the server closed
};

/// Runs the upgrade against a client that sends `bytes` and reads until the end.
asio::awaitable<Exchange> exchange(std::string bytes, std::chrono::milliseconds line_timeout = 10s) {
  auto acceptor = co_await listen_loopback();
  const auto port = acceptor.local_endpoint().port();
  auto server = [&]() -> asio::awaitable<IoResult<AcceptedWsUpgrade>> {
    auto s = co_await accept_one(acceptor);
    auto r = co_await accept_ws_upgrade_stream(make_tcp_stream(std::move(s), tavo::test::test_peer_role()), line_timeout);
    // Ends the stream after a successful upgrade so that the client's read finishes. The result is
    // still returned with its leftover bytes, which need no open connection.
    if (r) (void)co_await r->stream.shutdown();
    co_return r;
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    auto s = co_await connect_to(port);
    co_await send_text(s, bytes);
    co_return co_await read_until_close(s, 5s);
  };
  // Both halves run at once and both are awaited. A refused upgrade is a value and not an
  // exception, so it does not cancel the client, which goes on to read whatever the server sent.
  auto [srv, got] = co_await (server() && client());
  co_return Exchange{std::move(srv), std::move(got)};
}

class ServerUpgrade : public NetTest {};

TEST_F(ServerUpgrade, HandsOnPathOriginAndTheFramesSentBehindTheRequest) {
  // 0x81 is a final text frame. It travels in the same send as the request.
  const std::string frame = masked(0x81, "first");
  auto ex = run(exchange(request("/trp", "Origin: http://evil.example\r\n") + frame));
  ASSERT_TRUE(ex.server) << error_of(ex.server);
  EXPECT_EQ(ex.server->request.path, "/trp");
  EXPECT_EQ(ex.server->request.origin, "http://evil.example");
  // Compares the complete response, so header order and the closing blank line count too.
  EXPECT_EQ(ex.client_got,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The frame that came with the request is parsed without another read.
  WsConnection conn(std::move(ex.server->stream), false, {}, ex.server->leftover);
  auto f = run(conn.read_frame());
  ASSERT_TRUE(f) << error_of(f);
  EXPECT_EQ(f->payload, "first");
}

TEST_F(ServerUpgrade, AnswersAMissingKeyWith400) {
  auto ex = run(exchange("GET /trp HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(error_of(ex.server), "missing Sec-WebSocket-Key");
  EXPECT_EQ(ex.client_got, kUpgrade400);
  // Pins the length of the constant itself; the comparison above would follow an edit to
  // kUpgrade400.
  EXPECT_EQ(ex.client_got.size(), 47u);
}

TEST_F(ServerUpgrade, RefusesOversizedAndMalformedHeadsWithoutAnswering) {
  // Seventy headers, well over the limit, each one short enough to pass the line limit.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 70; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    std::string bytes, error;
  };
  // The first case has no line end at all, so the line limit must act while the line is still
  // growing.
  const Case kCases[] = {
      {std::string(9000, 'G'), "HTTP upgrade header line exceeds limit"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP upgrade header line exceeds limit"},
      {many + "\r\n", "HTTP upgrade header count exceeds limit"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "invalid UTF-8 in HTTP header"},
      {"", "empty HTTP request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto ex = run(exchange(c.bytes));
    EXPECT_EQ(error_of(ex.server), c.error);
    // Unlike the missing key, these heads get no response at all.
    EXPECT_EQ(ex.client_got, "");
  }
}

TEST_F(ServerUpgrade, SlowLorisIsCutByTheLineBound) {
  auto result = run([]() -> asio::awaitable<IoResult<AcceptedWsUpgrade>> {
    auto acceptor = co_await listen_loopback();
    const auto port = acceptor.local_endpoint().port();
    auto server = [&]() -> asio::awaitable<IoResult<AcceptedWsUpgrade>> {
      auto s = co_await accept_one(acceptor);
      co_return co_await accept_ws_upgrade_stream(make_tcp_stream(std::move(s), tavo::test::test_peer_role()), 200ms);
    };
    // One byte every 20 ms keeps the line growing, but it never ends: the line's own
    // clock runs from its start.
    auto dribbler = [&]() -> asio::awaitable<void> {
      auto s = co_await connect_to(port);
      co_await send_text(s, "GET / HTTP/1.1\r\nX-Slow: ");
      // The loop can run for 200 times 20 ms, about 4 seconds, against a bound of 200 ms. The line
      // stays near 200 bytes, far below the size limit, so only the clock can end it.
      for (int i = 0; i < 200; ++i) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer("a", 1), use_nothrow);
        // A write error comes back as a value. Once the server has gone it just ends the loop;
        // thrown, it would replace the server's result.
        if (ec) break;
        co_await sleep_for(20ms);
      }
    };
    auto srv = co_await (server() && dribbler());
    co_return std::move(srv);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out);
  EXPECT_EQ(result.error().message, "WebSocket handshake timed out");
}

TEST_F(ServerUpgrade, HostileFramesAfterTheUpgrade) {
  struct Case {
    std::string frame;
    // Either the error text or, for a frame that gets through, its description.
    std::string outcome;
  };
  // The first header announces a length of 0x8000000000000000 and is refused with just the mask
  // key behind it. Then 0xC1 sets a reserved bit, 0x83 uses the undefined opcode 3, and C3 28 is a
  // broken UTF-8 pair.
  const Case kCases[] = {
      {std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10) + "abcd", "WebSocket frame too large"},
      {masked(0xC1, "x"), "WebSocket non-zero RSV bits without negotiated extension"},
      {masked(0x83, "x"), "unsupported WebSocket opcode 0x3"},
      {masked(0x81, "\xc3\x28"), "invalid UTF-8 in WebSocket text frame"},
      {masked(0x88, "\x03"), "close"},  // a one-byte close body: a close all the same
      {encode_ws_frame(opcode::binary, as_bytes_span("plain"), std::nullopt), "binary plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    auto ex = run(exchange(request() + c.frame));
    ASSERT_TRUE(ex.server) << error_of(ex.server);
    WsConnection conn(std::move(ex.server->stream), false, {}, ex.server->leftover);
    auto f = run(conn.read_frame());
    std::string got = error_of(f);
    if (f) got = f->kind == WsFrameKind::close ? "close" : "binary " + f->payload;
    EXPECT_EQ(got, c.outcome);
  }
}

TEST_F(ServerUpgrade, SmallLimitRefusesAFrameBeforeItsPayloadArrives) {
  auto outcome = run([]() -> asio::awaitable<IoResult<WsFrame>> {
    auto acceptor = co_await listen_loopback();
    const auto port = acceptor.local_endpoint().port();
    // Declared outside both coroutines so the socket stays open after the sender returns. Closed
    // early, it could make the server report an end of stream instead of the size.
    std::optional<tcp::socket> client;
    auto server = [&]() -> asio::awaitable<IoResult<WsFrame>> {
      auto s = co_await accept_one(acceptor);
      auto up = co_await accept_ws_upgrade_stream(make_tcp_stream(std::move(s), tavo::test::test_peer_role()));
      if (!up) co_return std::unexpected(up.error());
      WsConnection conn(std::move(up->stream), false, WsLimits{.max_frame = 1024, .max_message = 1024},
                        up->leftover);
      const IoError waited{IoErrorKind::timed_out, "waited"};
      // A connection that waited for the payload would end in "waited" after 5 seconds, so the
      // size error shows that the header was enough. The announced 0x100000 is 1,048,576 bytes
      // against a limit of 1024.
      co_return co_await with_timeout(conn.read_frame(), 5s, waited);
    };
    auto sender = [&]() -> asio::awaitable<void> {
      client.emplace(co_await connect_to(port));
      // The header announces 1 MiB; only 1 KiB of it is ever sent.
      co_await send_text(*client, request() + std::string("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x00", 10) +
                                      "abcd" + std::string(1024, 'p'));
    };
    auto r = co_await (server() && sender());
    co_return std::move(r);
  }());
  EXPECT_EQ(error_of(outcome), "WebSocket frame too large");
}

}  // namespace
}  // namespace tavo::remote::ws::ws_test
