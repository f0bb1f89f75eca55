#include "remote/ws/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "remote/net/net_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tavo::remote::ws::ws_test {
namespace {

using namespace net;
using namespace net::net_test;

/// `openssl s_server` on an ephemeral loopback port, limited to one TLS version.
class OpensslServer {
 public:
  OpensslServer(const tavo::test::TempDir& dir, const tavo::test::TestCert& cert, std::string version_flag)
      : child_({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                write(dir / "cert.pem", cert.cert_pem), "-key", write(dir / "key.pem", cert.key_pem),
                version_flag, "-www"}) {
    for (int i = 0; i < 20 && port_ == 0; ++i) {
      auto line = child_.read_line(std::chrono::milliseconds(5000));
      if (!line) break;
      if (line->starts_with("ACCEPT ")) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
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
      if (std::getenv("CI") != nullptr) FAIL() << "openssl is installed by scripts/setup";
      GTEST_SKIP() << "openssl is not installed";
    }
  }

  /// The handshake of our client against the server, naming it `server_name`.
  IoResult<std::string> handshake(std::uint16_t port, const TlsClientConfig& config,
                                  std::string server_name) {
    return run([](std::uint16_t p, const TlsClientConfig& c, std::string name) -> asio::awaitable<IoResult<std::string>> {
      auto s = co_await connect_to(p);
      auto stream = co_await tls_client_handshake(std::move(s), c, name, 5000ms);
      if (!stream) co_return std::unexpected(stream.error());
      co_return std::string(tls_version_of(*stream));
    }(port, config, std::move(server_name)));
  }

  tavo::test::TempDir dir_{"tavo-tls"};
  tavo::test::TestCa ca_;
};

TEST_F(Tls, NegotiatesTls13AndTls12WithAVerifiedServer) {
  const auto cert = ca_.issue({"localhost"}, {"127.0.0.1"});
  auto config = TlsClientConfig::create(ca_.root_pem());
  ASSERT_TRUE(config);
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
  auto system_only = TlsClientConfig::create();
  tavo::test::TestCa other("Other Root");
  auto other_root = TlsClientConfig::create(other.root_pem());
  ASSERT_TRUE(trusting && system_only && other_root);
  struct Case {
    const TlsClientConfig* config;
    std::string name;
    std::string error_start;
  };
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

TEST_F(Tls, HttpsSettingsAreACopyOfTheSharedOnes) {
  auto https = tls_http_client_config();
  ASSERT_TRUE(https);
  auto shared = tls_client_config();
  ASSERT_TRUE(shared);
  EXPECT_NE(https->native_handle(), (*shared)->native_handle());
  EXPECT_EQ(tls_client_config()->get(), shared->get());  // built once per process
}

}  // namespace
}  // namespace tavo::remote::ws::ws_test
