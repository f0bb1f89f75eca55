// The extra trust anchors of the cloud's trust configuration reach the WebSocket
// connections (signalling, relays) as well as the cloud's HTTPS clients: a cloud behind a
// private CA must not work for requests and fail for its signalling socket.
#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;

/// Dials the cloud's signalling socket and closes it again on the runtime; "connected" or
/// the error.
std::string dial(Runtime& rt, const std::string& url) {
  return rt.block_on([](std::string url) -> asio::awaitable<std::string> {
    ws::WsClientOptions options;
    options.dial.caches = std::make_shared<net::NetCaches>();
    auto connected = co_await ws::client_ws_connect(url, "/v1/signal", tavo::test::test_peer_role(), std::move(options));
    co_return connected ? std::string("connected") : connected.error().message;
  }(url));
}

TEST(CloudTrustAnchors, TheConfiguredCaFileIsTrustedByWebSocketConnections) {
  test::TempDir dir{"tavo-trust-anchors"};
  test::TestCloud cloud;
  test::put_file(dir.path() / "ca.pem", cloud.ca_pem());
  const auto saved = cloud_trust_settings();
  auto rt = Runtime::create(1, "trust-anchors-test");
  ASSERT_TRUE(rt) << rt.error();
  const std::string url = http_base_to_ws_signal(cloud.base_url());

  set_cloud_trust_settings({});
  const std::string unknown = dial(**rt, url);
  EXPECT_NE(unknown.find("TLS handshake failed"), std::string::npos) << unknown;

  CloudTrustSettings trust;
  trust.extra_ca_file = (dir.path() / "ca.pem").string();
  set_cloud_trust_settings(trust);
  EXPECT_EQ(dial(**rt, url), "connected");

  // Taken back: the next connection trusts the system store alone again.
  set_cloud_trust_settings({});
  EXPECT_NE(dial(**rt, url).find("TLS handshake failed"), std::string::npos);
  set_cloud_trust_settings(saved);
}

}  // namespace
}  // namespace tavo::remote::cloud
