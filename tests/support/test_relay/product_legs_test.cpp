// Our host's relay leg and our controller's relay connect, paired through the test relay:
// the controller is welcomed over the relay, asks for the targets, both sides open the
// media lanes as relay sub-streams, and the end of the session reaches the host's leg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "remote/road/real_client_fixture.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/ws/tls.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

namespace pm = proto::messages;

class ProductLegs : public RealClientTest {
 protected:
  void SetUp() override {
    RealClientTest::SetUp();
    // The host dials the relay with the process-wide TLS settings (the system trust
    // store): this process trusts only the relay's CA.
    put_file(dir_.path() / "relay-ca.pem", relay_.ca_pem());
    ::setenv("SSL_CERT_FILE", (dir_.path() / "relay-ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);
  }

  client::ConnectRequest relay_request(const std::string& url) {
    auto r = request("246810");
    r.address = url;
    auto tls = remote::ws::TlsClientConfig::create(relay_.ca_pem());
    if (tls) r.ws.tls = std::make_shared<const remote::ws::TlsClientConfig>(std::move(*tls));
    return r;
  }

  // One CA for the process: the process-wide TLS settings are built once.
  static TestRelayOptions relay_options() {
    static const auto ca = std::make_shared<const TestCa>("TaVo Test Relay Root");
    TestRelayOptions o;
    o.ca = ca;
    return o;
  }

  TestRelay relay_{relay_options()};
};

TEST_F(ProductLegs, OurControllerReachesOurHostThroughTheRelay) {
  relay_.allow("r1", "host", "host-token");
  relay_.allow("r1", "controller", "controller-token");
  const std::string base = relay_.session_url("r1");
  const std::string host_url = proto::cloud::relay_join_url(base, "host", "host-token");

  // The host's lanes are derived from its own join URL (the query, and so its token, kept).
  auto host_leg = asio::co_spawn(
      asio::make_strand(rt_->executor()),
      remote::server::connect_host_to_relay_ws(host_url, backend_, remote::server::RelayContext{host_url, std::nullopt},
                                               std::make_shared<const remote::server::HostServerOptions>(options_),
                                               shutdown_),
      asio::use_future);
  ASSERT_TRUE(relay_.wait_for([](const RelayRecord& r) { return r.accepted() == 1; }, 20s))
      << ::testing::PrintToString(relay_.record().joins.size());

  auto s = on_runtime(TrpRemoteClient::connect_via_relay_with_account(
      relay_request(proto::cloud::relay_join_url(base, "controller", "controller-token")), 1));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->via_relay());
  EXPECT_TRUE((*s)->is_e2ee());
  EXPECT_EQ((*s)->host_id(), backend_->identity.host_id);
  const pm::TrpRpcRequest list = pm::req::ListTargets{};
  auto targets = on_runtime((*s)->call_rpc(list, 10));
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_TRUE(std::holds_alternative<pm::evt::TargetsSnapshot>(*targets));
  // The media lanes open beside the session; the leave waits until each carried bytes
  // both ways (a leave before a lane's first bytes would leave nothing to count).
  const std::vector<std::string> sids{"r1", "r1__media", "r1__media_1", "r1__media_2", "r1__media_3"};
  EXPECT_TRUE(relay_.wait_for(
      [&](const RelayRecord& r) {
        for (const auto& sid : sids) {
          const auto* session = r.session(sid);
          if (!session || session->controller_to_host == 0 || session->host_to_controller == 0) return false;
        }
        return true;
      },
      20s));
  (*s)->disconnect();

  ASSERT_EQ(host_leg.wait_for(30s), std::future_status::ready);
  const auto ended = host_leg.get();
  EXPECT_TRUE(ended) << ended.error();  // the controller's leave ends the host's leg cleanly

  // The session and its four media lanes (the capabilities allow 4), each joined once by
  // each side with its own token, each paired, each carrying bytes both ways.
  const auto rec = relay_.record();
  EXPECT_EQ(rec.refused(), 0u);
  EXPECT_EQ(rec.accepted(), 10u);
  for (const auto& sid : sids) {
    const auto* session = rec.session(sid);
    ASSERT_NE(session, nullptr) << sid;
    EXPECT_TRUE(session->paired) << sid;
    EXPECT_FALSE(session->unpaired_closed) << sid;
    EXPECT_GT(session->controller_to_host, 0u) << sid;
    EXPECT_GT(session->host_to_controller, 0u) << sid;
  }
}

}  // namespace
}  // namespace tavo::test
