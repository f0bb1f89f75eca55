// Our WebSocket client and server against Debian's python3-websockets, over ws:// and
// wss:// on loopback: text, binary, fragmented messages, ping/pong and close codes.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>

#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/net/text_util.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

// The import probe and both peer scripts run under this one interpreter, so a probe that passes
// speaks for the peers too.
constexpr const char* kPython = "/usr/bin/python3";

std::string peer_script() { return tavo::test::source_dir() + "/tests/remote/ws/ws_peer.py"; }

// Flattens a read result into one string, so a whole conversation can be compared as a list. A
// binary frame is reduced to its size, 70,000 bytes giving "binary 70000". The other kinds append
// their payload after a space, which is why an empty close payload reads "close " with the space
// kept.
std::string describe(const IoResult<WsFrame>& f) {
  if (!f) return "error " + f.error().message;
  // Indexed by the numeric value of WsFrameKind, so the order here has to follow the enumerators.
  // A kind added there needs a name here, or the index runs past the array.
  static constexpr const char* kNames[] = {"text", "binary", "ping", "pong", "close"};
  std::string out = kNames[static_cast<int>(f->kind)];
  if (f->kind == WsFrameKind::binary) return out + " " + std::to_string(f->payload.size());
  return out + " " + f->payload;
}

class Interop : public NetTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The child exits with 0 only if the import works. No status within 20 seconds counts the same
    // as a failed import.
    tavo::test::ChildProcess probe({kPython, "-c", "import websockets"});
    const auto status = probe.wait(std::chrono::milliseconds(20000));
    if (!status || *status != 0) {
      // On CI a missing package is a failure, elsewhere a skip. Both macros return from SetUp, so
      // the body does not run and server_ctx_ stays null.
      if (std::getenv("CI") != nullptr) FAIL() << "python3-websockets is installed by scripts/setup";
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    // Names both loopback spellings. The files are written for the ws runs as well, because the
    // client peer gets its --ca argument under either scheme.
    const auto cert = ca_.issue({"localhost"}, {"127.0.0.1"});
    tavo::test::put_file(dir_ / "cert.pem", cert.cert_pem);
    tavo::test::put_file(dir_ / "key.pem", cert.key_pem);
    tavo::test::put_file(dir_ / "ca.pem", ca_.root_pem());
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(server_ctx_, (dir_ / "cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(server_ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM);
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp failed or skipped, and then no context was made.
    if (server_ctx_ != nullptr) SSL_CTX_free(server_ctx_);
  }
  bool secure() const { return GetParam(); }

  tavo::test::TempDir dir_{"tavo-interop"};
  tavo::test::TestCa ca_;
  // Owned by the fixture. The server coroutine borrows the raw pointer, which holds because run()
  // hands back its result before TearDown frees the context.
  ssl_ctx_st* server_ctx_ = nullptr;
};

TEST_P(Interop, OurClientAgainstItsServer) {
  std::vector<std::string> argv = {kPython, peer_script(), "server"};
  if (secure()) {
    argv.insert(argv.end(), {"--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()});
  }
  tavo::test::ChildProcess peer(argv);
  const auto port_line = peer.read_line(std::chrono::milliseconds(20000));
  ASSERT_TRUE(port_line && port_line->starts_with("PORT ")) << port_line.value_or("(no output)");
  const std::string url = std::string(secure() ? "wss://localhost:" : "ws://127.0.0.1:") +
                          port_line->substr(5) + "/";
  WsClientOptions options;
  auto tls = TlsClientConfig::create(ca_.root_pem());
  ASSERT_TRUE(tls);
  options.tls = std::make_shared<const TlsClientConfig>(std::move(*tls));
  options.dial.caches = std::make_shared<net::NetCaches>();

  // URL and options come in as parameters, which live in the coroutine frame, rather than as
  // captures, which live in the closure.
  const auto log = run([](std::string u, WsClientOptions o) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    auto c = co_await client_ws_connect(u, "/", tavo::test::test_peer_role(), std::move(o));
    // A failed connect becomes a one-entry log, so the comparison below prints the reason.
    if (!c) co_return std::vector<std::string>{"connect " + c.error().message};
    log.push_back(c->stream.kind() == WsStreamKind::tls ? "tls" : "tcp");
    // Bytes that arrived behind the upgrade response are handed over as leftover; dropped, they
    // would be missing from the start of the first frame.
    WsConnection conn(std::move(c->stream), true, {}, c->leftover);
    const IoError silent{IoErrorKind::timed_out, "silent"};
    // Bounds each read, so a peer that says nothing adds an error entry to the log instead of
    // hanging the test.
    auto next = [&]() -> asio::awaitable<std::string> {
      auto f = co_await with_timeout(conn.read_frame(), 10s, silent);
      co_return describe(f);
    };
    (void)co_await conn.write_text("hello");
    log.push_back(co_await next());
    // Above 65,535, so a single frame of this size needs the 64-bit length field.
    const std::string blob(70'000, 'z');
    (void)co_await conn.write_binary(as_bytes_span(blob));
    log.push_back(co_await next());
    (void)co_await conn.write_text("fragment-me");
    // The peer answers in fragments, yet one read takes one log entry: read_frame delivers the
    // joined message "Hello world".
    log.push_back(co_await next());
    (void)co_await conn.write_frame(opcode::ping, as_bytes_span("cli"));
    log.push_back(co_await next());
    (void)co_await conn.write_text("ping-me");
    // Here the peer sends a ping of its own, and read_frame passes it to the caller. The test has
    // to write the pong itself before the peer confirms with "pong-ok".
    std::string got = co_await next();
    log.push_back(got);
    if (got == "ping srv") (void)co_await conn.write_frame(opcode::pong, as_bytes_span("srv"));
    log.push_back(co_await next());
    (void)co_await conn.close(4000);
    log.push_back(co_await next());
    co_return log;
  }(url, std::move(options)));
  EXPECT_EQ(log, (std::vector<std::string>{secure() ? "tls" : "tcp", "text hello", "binary 70000",
                                           "text Hello world", "pong cli", "ping srv", "text pong-ok",
                                           "close "}));
  // The logged close frame does not show the code, so 4000 is checked through what the peer
  // prints.
  EXPECT_EQ(peer.read_line(std::chrono::milliseconds(10000)), "closed 4000");
}

TEST_P(Interop, ItsClientAgainstOurServer) {
  const auto result = run([](bool tls, ssl_ctx_st* ctx, std::filesystem::path ca) -> asio::awaitable<std::vector<std::string>> {
    // Listening starts before the child does, as its URL needs the port.
    auto acceptor = co_await listen_loopback();
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    const std::string url = std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + port + "/trp";
    tavo::test::ChildProcess peer({kPython, peer_script(), "client", url, "--ca", ca.string()});
    std::vector<std::string> frames;
    const IoError no_client{IoErrorKind::timed_out, "no client"};
    const IoError silent{IoErrorKind::timed_out, "silent"};
    // The 20 seconds cover Python's start, the connection, the TLS handshake and the upgrade
    // together. The closure is a temporary, but it lives until this whole co_await expression
    // ends, so its reference captures stay valid.
    auto accepted = co_await with_timeout(
        [&]() -> asio::awaitable<IoResult<AcceptedWsUpgrade>> {
          auto s = co_await accept_one(acceptor);
          // Plain sockets go straight to the upgrade; for wss the handshake comes first and the
          // upgrade runs over the resulting stream.
          if (!tls) co_return co_await accept_ws_upgrade(std::move(s), tavo::test::test_peer_role());
          auto stream = co_await tls_server_handshake(std::move(s), ctx, 10000ms, tavo::test::test_peer_role());
          if (!stream) co_return std::unexpected(stream.error());
          co_return co_await accept_ws_upgrade_stream(std::move(*stream));
        }(),
        20s, no_client);
    if (!accepted) co_return std::vector<std::string>{"accept " + accepted.error().message};
    frames.push_back("path " + accepted->request.path);
    {
      // Owns the stream inside this block, so it is gone before the peer's output is collected.
      WsConnection conn(std::move(accepted->stream), false, {}, accepted->leftover);
      // Five frames are expected and the close frame breaks out; the cap stops a peer that keeps
      // sending without closing.
      for (int i = 0; i < 10; ++i) {  // echo until the client closes
        auto f = co_await with_timeout(conn.read_frame(), 10s, silent);
        frames.push_back(describe(f));
        if (!f) break;
        if (f->kind == WsFrameKind::text) (void)co_await conn.write_text(f->payload);
        if (f->kind == WsFrameKind::binary) (void)co_await conn.write_binary(f->bytes());
        // The ping payload goes back unchanged, as the protocol asks of a pong.
        if (f->kind == WsFrameKind::ping) (void)co_await conn.write_frame(opcode::pong, f->bytes());
        if (f->kind == WsFrameKind::close) {
          (void)co_await conn.close(1000);
          (void)co_await conn.stream().shutdown();
          break;
        }
      }
    }  // the server ends the TCP connection after the closing handshake
    // Five lines are expected. The sixth turn lets a surplus line show up in the comparison.
    // read_line is not awaited and blocks this thread, so it has to wait until the socket work is
    // over.
    for (int i = 0; i < 6; ++i) {
      auto line = peer.read_line(std::chrono::milliseconds(10000));
      if (!line) break;
      frames.push_back("peer " + *line);
    }
    co_return frames;
  }(secure(), server_ctx_, dir_ / "ca.pem"));
  EXPECT_EQ(result, (std::vector<std::string>{
                        "path /trp", "text hello", "binary 76800", "text fragmented text", "ping cli",
                        "close ", "peer text hello", "peer binary 76800 True",
                        "peer fragmented fragmented text", "peer pong ok", "peer closed 1000"}));
}

// The parameter is secure(); the generator makes the test names end in ws or wss instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Schemes, Interop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace tavo::remote::ws::ws_test
