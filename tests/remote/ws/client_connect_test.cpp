#include "remote/ws/client_connect.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "remote/ws/accept_key.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/text_util.hpp"
#include "remote/net/net_test_support.hpp"
#include "base/use_nothrow.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

/// The answer a scripted server gives to an upgrade request carrying `key`.
using Script = std::function<std::string(const std::string& key)>;

struct Dial {
  IoResult<WsConnectResult> client = io_fail(IoErrorKind::other, "not run");
  std::string request;  // what the server received
};

std::string key_of(const std::string& request) {
  const auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return {};
  return request.substr(at + 19, request.find("\r\n", at) - at - 19);
}

/// `o` with network caches of its own.
WsClientOptions own_caches(WsClientOptions o = {}) {
  if (!o.dial.caches) o.dial.caches = std::make_shared<NetCaches>();
  return o;
}

std::string ok_101(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + compute_ws_accept_key(key) + "\r\n";
}

/// Our client against a server that reads the request head, answers with `script` and,
/// unless `keep_open`, closes.
asio::awaitable<Dial> dial_scripted(Script script, std::string path_suffix = "",
                                    WsClientOptions options = {}, bool keep_open = false) {
  auto acceptor = co_await listen_loopback();
  const auto port = acceptor.local_endpoint().port();
  std::string seen;
  std::optional<tcp::socket> held;
  auto server = [&]() -> asio::awaitable<void> {
    auto s = co_await accept_one(acceptor);
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos && seen.size() < 65536) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return;
      seen.append(buf, n);
    }
    const std::string answer = script(key_of(seen));
    if (!answer.empty()) co_await send_text(s, answer);
    if (keep_open) held.emplace(std::move(s));
  };
  auto client = [&]() -> asio::awaitable<IoResult<WsConnectResult>> {
    co_return co_await client_ws_connect_with_caps("ws://127.0.0.1:" + std::to_string(port) + path_suffix, "/trp",
                                                   tavo::test::test_peer_role(), own_caches(std::move(options)));
  };
  auto got = co_await (server() && client());
  co_return Dial{std::move(got), std::move(seen)};
}

class ClientConnect : public NetTest {};

TEST_F(ClientConnect, SendsTheUpgradeRequestAndKeepsTheBytesBehindTheAnswer) {
  const std::string frame = encode_ws_frame(opcode::text, as_bytes_span("early"), std::nullopt);
  auto d = run(dial_scripted([&](const std::string& key) { return ok_101(key) + "\r\n" + frame; }));
  ASSERT_TRUE(d.client) << error_of(d.client);
  const std::string key = key_of(d.request);
  EXPECT_EQ(key.size(), 24u);
  const std::string host = d.request.substr(d.request.find("Host: ") + 6,
                                            d.request.find("\r\nUser-Agent") - d.request.find("Host: ") - 6);
  EXPECT_EQ(d.request, "GET /trp HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: TaVoRemote/0.1.8\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                           key + "\r\n\r\n");
  EXPECT_TRUE(host.starts_with("127.0.0.1:"));
  EXPECT_EQ(d.client->stream.kind(), WsStreamKind::tcp);
  EXPECT_EQ(as_text(d.client->leftover), frame);
  EXPECT_FALSE(d.client->relay_caps);
}

TEST_F(ClientConnect, ChecksTheAnswer) {
  struct Case {
    std::string name;
    Script script;
    std::string outcome;
  };
  const std::string caps = R"({"protocol_version":3,"max_parallel_lanes":2,"supports_raw_stream":true,)"
                           R"("supports_udp_fast":true,"supports_diag_speedtest":false,"socket_buf_mb":4})";
  std::string many;
  for (int i = 0; i < 63; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const Case kCases[] = {
      {"forbidden", [](auto&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
       "WebSocket upgrade rejected: HTTP/1.1 403 Forbidden"},
      {"101 elsewhere", [](auto& k) { return "HTTP/1.1 200 101 OK\r\n" + ok_101(k).substr(34) + "\r\n"; },
       "WebSocket upgrade rejected: HTTP/1.1 200 101 OK"},
      {"closed at once", [](auto&) { return std::string(); }, "WebSocket upgrade rejected: "},
      {"wrong accept", [](auto&) { return std::string("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: x\r\n\r\n"); },
       "Sec-WebSocket-Accept mismatch"},
      {"no accept", [](auto&) { return std::string("HTTP/1.1 101 OK\r\n\r\n"); },
       "Sec-WebSocket-Accept mismatch"},
      {"last accept decides", [](auto& k) { return ok_101(k) + "Sec-WebSocket-Accept: x\r\n\r\n"; },
       "Sec-WebSocket-Accept mismatch"},
      {"HTTP/1.0 and capitals", [](auto& k) {
         return "HTTP/1.0 101 OK\r\nSEC-WEBSOCKET-ACCEPT: " + compute_ws_accept_key(k) + "\r\n\r\n";
       }, "ok"},
      {"head ended by the stream", [](auto& k) { return ok_101(k); }, "ok"},
      {"64 header lines", [&](auto& k) { return ok_101(k).substr(0, 34) + many + "Sec-WebSocket-Accept: " +
                                          compute_ws_accept_key(k) + "\r\n\r\n"; },
       "WebSocket response header count exceeds limit"},
      {"caps", [&](auto& k) { return ok_101(k) + "X-Tavo-Relay-Caps: " + caps + "\r\n\r\n"; }, "ok caps"},
      {"invalid caps", [&](auto& k) {
         return ok_101(k) + "x-tavo-relay-caps: " + caps + "\r\nx-tavo-relay-caps: {\r\n\r\n";
       }, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = run(dial_scripted(c.script));
    std::string got = error_of(d.client);
    if (d.client) got = d.client->relay_caps ? "ok caps" : "ok";
    EXPECT_EQ(got, c.outcome);
  }
}

TEST_F(ClientConnect, BoundsTheStatusLineAndEachHeaderLine) {
  WsClientOptions fast;
  fast.line_timeout = 200ms;
  auto silent = run(dial_scripted([](auto&) { return std::string(); }, "", fast, true));
  EXPECT_EQ(error_of(silent.client), "WebSocket upgrade response timeout");
  auto stalled = run(dial_scripted([](auto&) { return std::string("HTTP/1.1 101 OK\r\nX-Partial: "); }, "",
                                   fast, true));
  EXPECT_EQ(error_of(stalled.client), "WebSocket header timeout");
}

TEST_F(ClientConnect, MetersRelayStreams) {
  WsClientOptions options = own_caches();
  auto meter = options.dial.caches->relay_meters.get_or_create("sess-meter", "controller");
  const std::string frame = encode_ws_frame(opcode::binary, as_bytes_span("12345"), std::nullopt);
  auto d = run(dial_scripted([&](const std::string& k) { return ok_101(k) + "\r\n" + frame; },
                             "/v1/relay/sess-meter__media_1?role=controller", options, true));
  ASSERT_TRUE(d.client) << error_of(d.client);
  EXPECT_TRUE(d.request.starts_with("GET /v1/relay/sess-meter__media_1?role=controller HTTP/1.1\r\n"));
  EXPECT_EQ(d.client->stream.kind(), WsStreamKind::metered);
  EXPECT_EQ(meter->rx_bytes.load(), frame.size());
  EXPECT_EQ(meter->active_streams.load(), 1u);
  const std::string msg = "hello relay";
  auto written = run(d.client->stream.write_all(as_bytes_span(msg)));
  ASSERT_TRUE(written);
  EXPECT_EQ(meter->tx_bytes.load(), msg.size());
  d.client->stream = WsStream();
  EXPECT_EQ(meter->active_streams.load(), 0u);
  // A dial with other caches (another device) finds no meter of this one's.
  auto other = run(dial_scripted([&](const std::string& k) { return ok_101(k) + "\r\n"; },
                                 "/v1/relay/sess-meter?role=controller", {}, true));
  ASSERT_TRUE(other.client) << error_of(other.client);
  EXPECT_NE(other.client->stream.kind(), WsStreamKind::metered);
}

TEST_F(ClientConnect, DialWithoutNetworkCachesFailsBeforeAnyConnection) {
  auto acceptor = run(listen_loopback());
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (const std::string& url : std::vector<std::string>{"ws://127.0.0.1:" + port, "wss://127.0.0.1:" + port,
                                                         "udp://127.0.0.1:" + port, "127.0.0.1:" + port,
                                                         "ws://relay.test/v1/relay/s?role=host"}) {
    SCOPED_TRACE(url);
    auto r = run(client_ws_connect(url, "/trp", tavo::test::test_peer_role()));
    EXPECT_EQ(error_of(r), kNoNetCaches);
  }
  // Nothing reached the listener: its queue is still empty.
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  (void)acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(ClientConnect, RefusesUdpEndpointsThatAreNotAddresses) {
  auto r = run(client_ws_connect("udp://example.com:5000", "/trp", tavo::test::test_peer_role(), own_caches()));
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
  EXPECT_EQ(r.error().message, "invalid UDP endpoint example.com:5000: invalid socket address syntax");
}

TEST_F(ClientConnect, OwnClientAndServerExchangeFrames) {
  auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto acceptor = co_await listen_loopback();
    const auto port = acceptor.local_endpoint().port();
    std::vector<std::string> log;
    const std::string big(300'000, 'B');  // past the single-write size: header and payload apart
    // Masked in slices: a length that is no multiple of the slice or of the key.
    std::string varied(600'003, '\0');
    for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>(i * 131 + i / 251);
    auto server = [&]() -> asio::awaitable<void> {
      auto up = co_await accept_ws_upgrade(co_await accept_one(acceptor), tavo::test::test_peer_role());
      if (!up) co_return;
      WsConnection conn(std::move(up->stream), false, {}, up->leftover);
      for (int i = 0; i < 5; ++i) {
        auto f = co_await conn.read_frame();
        if (!f) co_return;
        if (f->kind == WsFrameKind::ping) (void)co_await conn.write_frame(opcode::pong, f->bytes());
        if (f->kind == WsFrameKind::text) (void)co_await conn.write_binary(as_bytes_span(big));
        if (f->kind == WsFrameKind::binary) (void)co_await conn.write_text(f->payload == varied ? "same" : "differs");
        if (f->kind == WsFrameKind::close) (void)co_await conn.close(1000);
      }
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto c = co_await client_ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/x", "/trp",
                                          tavo::test::test_peer_role(), own_caches());
      if (!c) co_return log.push_back(c.error().message);
      WsConnection conn(std::move(c->stream), true, {}, c->leftover);
      (void)co_await conn.write_frame(opcode::ping, as_bytes_span("p"));
      (void)co_await conn.write_text("send big");
      (void)co_await conn.write_binary(as_bytes_span(varied));
      for (int i = 0; i < 3; ++i) {
        auto f = co_await conn.read_frame();
        if (f && f->kind == WsFrameKind::text)
          log.push_back("text:" + f->payload);
        else
          log.push_back(f ? std::to_string(static_cast<int>(f->kind)) + ":" + std::to_string(f->payload.size())
                          : f.error().message);
      }
      (void)co_await conn.close(1000);
      auto f = co_await conn.read_frame();
      log.push_back(f && f->kind == WsFrameKind::close ? "close" : error_of(f));
    };
    co_await (server() && client());
    co_return log;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"3:1", "1:300000", "text:same", "close"}));
}

}  // namespace
}  // namespace tavo::remote::ws::ws_test
