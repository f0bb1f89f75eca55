/*
 * Exercises the TLS client over loopback against two independent servers: `openssl s_server` for
 * version negotiation and certificate checks, and a Python echo peer for bulk data. The fixture
 * issues certificates from its own test authority, and each client config decides whether that
 * authority is trusted. Server processes choose their port and print it, so a test has to read
 * that line before it connects. The last test needs no peer and compares the two ways of obtaining
 * client settings.
 */
#include "remote/ws/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

/// `openssl s_server` on an ephemeral loopback port, limited to one TLS version.
class OpensslServer {
 public:
  // The certificate and key are written while the argument list is being built, so both files
  // exist before the child starts. write() is static, so it can run before the members are
  // initialised.
  OpensslServer(const tavo::test::TempDir& dir, const tavo::test::TestCert& cert, std::string version_flag)
      : child_({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                write(dir / "cert.pem", cert.cert_pem), "-key", write(dir / "key.pem", cert.key_pem),
                version_flag, "-www"}) {
    // Skips other startup output until the port is known. Should the child end, stay silent or
    // print 20 other lines, port_ remains 0, which the tests check before connecting.
    for (int i = 0; i < 20 && port_ == 0; ++i) {
      auto line = child_.read_line(std::chrono::milliseconds(5000));
      if (!line) break;
      if (line->starts_with("ACCEPT ")) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  // Returns the path it wrote to, so the call can stand directly in the argument list.
  static std::string write(const std::filesystem::path& p, const std::string& content) {
    tavo::test::put_file(p, content);
    return p.string();
  }
  tavo::test::ChildProcess child_;
  std::uint16_t port_ = 0;
};

bool have_openssl() { return ::access("/usr/bin/openssl", X_OK) == 0; }

class Tls : public NetTest {
 protected:
  void SetUp() override {
    if (!have_openssl()) {
      // A missing binary fails on CI and skips elsewhere; either way the test body does not run.
      if (std::getenv("CI") != nullptr) FAIL() << "openssl is installed by scripts/setup";
      GTEST_SKIP() << "openssl is not installed";
    }
  }

  /// The handshake of our client against the server, naming it `server_name`.
  IoResult<std::string> handshake(std::uint16_t port, const TlsClientConfig& config,
                                  std::string server_name) {
    // The config is taken by reference, which holds because run() returns only after the coroutine
    // has its result.
    return run([](std::uint16_t p, const TlsClientConfig& c, std::string name) -> asio::awaitable<IoResult<std::string>> {
      auto s = co_await connect_to(p);
      // The socket goes to the port whatever the name is, so a wrong name affects nothing but the
      // TLS checks.
      auto stream = co_await tls_client_handshake(std::move(s), c, name, 5000ms, tavo::test::test_peer_role());
      if (!stream) co_return std::unexpected(stream.error());
      // Success is reported as the negotiated version, letting one comparison cover both the
      // handshake and the version.
      co_return std::string(tls_version_of(*stream));
    }(port, config, std::move(server_name)));
  }

  tavo::test::TempDir dir_{"tavo-tls"};
  tavo::test::TestCa ca_;
};

TEST_F(Tls, NegotiatesTls13AndTls12WithAVerifiedServer) {
  // Both the DNS name and the IP address are in the certificate, since each is used as the server
  // name below.
  const auto cert = ca_.issue({"localhost"}, {"127.0.0.1"});
  auto config = TlsClientConfig::create(ca_.root_pem());
  ASSERT_TRUE(config);
  // Each server speaks a single version, so the client has to settle on that one or fail.
  for (const auto& [flag, version] : {std::pair{"-tls1_3", "TLSv1.3"}, std::pair{"-tls1_2", "TLSv1.2"}}) {
    SCOPED_TRACE(flag);
    OpensslServer server(dir_, cert, flag);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(handshake(server.port(), *config, "localhost"), IoResult<std::string>(version));
    EXPECT_EQ(handshake(server.port(), *config, "127.0.0.1"), IoResult<std::string>(version));
  }
}

TEST_F(Tls, RefusesWrongNamesAndUnknownAuthorities) {
  OpensslServer server(dir_, ca_.issue({"localhost"}), "-tls1_3");
  ASSERT_NE(server.port(), 0);
  auto trusting = TlsClientConfig::create(ca_.root_pem());
  // Created without the test root, so the server's issuer is unknown to it.
  auto system_only = TlsClientConfig::create();
  // A second authority: its root is trusted by other_root but did not sign this certificate.
  tavo::test::TestCa other("Other Root");
  auto other_root = TlsClientConfig::create(other.root_pem());
  ASSERT_TRUE(trusting && system_only && other_root);
  struct Case {
    const TlsClientConfig* config;
    std::string name;
    std::string error_start;
  };
  // The first four fail during the handshake and only the start of their message is compared, as
  // the rest depends on the library. "bad name" contains a space and is turned down as a name,
  // hence its different message.
  const Case kCases[] = {
      {&*trusting, "wrong.example", "TLS handshake failed: "},
      {&*trusting, "127.0.0.1", "TLS handshake failed: "},  // no IP address in the certificate
      {&*system_only, "localhost", "TLS handshake failed: "},
      {&*other_root, "localhost", "TLS handshake failed: "},
      {&*trusting, "bad name", "invalid TLS host: invalid dns name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = handshake(server.port(), *c.config, c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
  }
}

// Writes of every size, from a byte to several gathered sends, through Python's TLS echo
// server and back: the peer reads every record we seal, and what comes back is the same
// bytes in the same order, read into buffers smaller and larger than a record.
TEST_F(Tls, GatheredRecordsKeepOrderThroughAnEchoPeer) {
  const auto cert = ca_.issue({"localhost"});
  tavo::test::put_file(dir_ / "cert.pem", cert.cert_pem);
  tavo::test::put_file(dir_ / "key.pem", cert.key_pem);
  auto config = TlsClientConfig::create(ca_.root_pem());
  ASSERT_TRUE(config);
  std::vector<std::size_t> writes;  // many small writes, then ones that span gathered sends
  // Sizes run from 1 to 900 in a scattered order: 1, 38, 75 and so on. As 37 shares no factor with
  // 900, the first 900 writes use each size once.
  for (std::size_t i = 0; i < 2000; ++i) writes.push_back(1 + (i * 37) % 900);
  // A TLS record holds at most 16,384 bytes of plaintext, so 16,385 needs a second one. 262,144 is
  // exactly sixteen full records, and the next size goes one byte beyond.
  for (std::size_t size : {16'384u, 16'385u, 262'144u, 262'145u, 1'000'003u}) writes.push_back(size);
  std::size_t total = 0;
  for (std::size_t w : writes) total += w;
  // The byte depends on its position in the whole stream. i * 131 alone would repeat every 256
  // bytes; the i / 251 term shifts it, so byte 0 is 0 but byte 256 is 1, and a misplaced block
  // shows.
  const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 251); };
  // The two versions protect records differently, so the whole transfer runs once under each.
  for (const char* version : {"TLSv1_3", "TLSv1_2"}) {
    SCOPED_TRACE(version);
    tavo::test::ChildProcess peer({"/usr/bin/python3", tavo::test::source_dir() + "/tests/remote/ws/tls_echo_peer.py",
                                   (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), version});
    const auto port_line = peer.read_line(10s);
    ASSERT_TRUE(port_line && port_line->starts_with("PORT ")) << port_line.value_or("(no line)");
    const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
    const std::string result = run([](std::uint16_t p, const TlsClientConfig& c, const std::vector<std::size_t>& sizes,
                                      std::size_t expected, auto pattern) -> asio::awaitable<std::string> {
      auto stream =
          co_await tls_client_handshake(co_await connect_to(p), c, "localhost", 5000ms, tavo::test::test_peer_role());
      if (!stream) co_return "handshake: " + stream.error().message;
      // A stalled peer then ends in a reported error instead of a hang.
      stream->set_timeouts({20s, 20s}, co_await asio::this_coro::executor);
      auto write_side = [&]() -> asio::awaitable<std::string> {
        std::vector<std::uint8_t> bytes;
        std::size_t at = 0;
        for (std::size_t size : sizes) {
          bytes.resize(size);
          // `at` runs on across writes, in step with `got` on the reading side.
          for (auto& b : bytes) b = pattern(at++);
          // Every third write comes as two parts, split unevenly.
          const std::size_t cut = size % 3 == 0 ? size / 3 : size;
          // A size of 900 goes out as 300 and 600 bytes. Sizes not divisible by 3, including the
          // five large ones, pass an empty second part.
          auto w = co_await stream->write_all(std::span(bytes).first(cut), std::span(bytes).subspan(cut));
          if (!w) co_return "write: " + w.error().message;
        }
        co_return "";
      };
      auto read_side = [&]() -> asio::awaitable<std::string> {
        // The reads cycle through these sizes. The buffer matches the largest, so a bigger entry
        // needs a bigger buffer.
        constexpr std::size_t kReadSizes[] = {1, 100, 5000, 16'384, 70'000, 300'000};
        std::vector<std::uint8_t> buf(300'000);
        std::size_t got = 0;
        for (std::size_t turn = 0; got < expected; ++turn) {
          auto n = co_await stream->read_some(std::span(buf).first(kReadSizes[turn % std::size(kReadSizes)]));
          if (!n) co_return "read: " + n.error().message;
          // Zero bytes means the end of the stream, which is too early while bytes are still
          // expected.
          if (*n == 0) co_return "read: the peer ended at " + std::to_string(got);
          // Each byte is checked against its position, so a lost, repeated or swapped piece is
          // reported at the first offset that differs.
          for (std::size_t i = 0; i < *n; ++i, ++got)
            if (buf[i] != pattern(got)) co_return "read: byte " + std::to_string(got) + " differs";
        }
        co_return "";
      };
      // Writing and reading have to overlap: the peer echoes as it receives, and with about 2.5
      // million bytes unread echoes would fill the socket buffers and block both ends.
      auto [written, read] = co_await (write_side() && read_side());
      if (!written.empty() || !read.empty()) co_return written + read;
      (void)co_await stream->shutdown();
      co_return "";
    }(port, *config, writes, total, byte_at));
    EXPECT_EQ(result, "");
    // The peer's own count, read after the shutdown, confirms that it received everything.
    EXPECT_EQ(peer.read_line(10s), "ECHOED " + std::to_string(total));
  }
}

TEST_F(Tls, HttpsSettingsAreACopyOfTheSharedOnes) {
  auto https = tls_http_client_config();
  ASSERT_TRUE(https);
  auto shared = tls_client_config();
  ASSERT_TRUE(shared);
  // Separate native handles mean a setting changed for HTTPS does not reach the WebSocket client's
  // context.
  EXPECT_NE(https->native_handle(), (*shared)->native_handle());
  EXPECT_EQ(tls_client_config()->get(), shared->get());  // built once per process
}

}  // namespace
}  // namespace tavo::remote::ws::ws_test
