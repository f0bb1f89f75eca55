// The mesh roads of the commands with real peers: the test cloud lists our host (hosting on
// loopback, its mesh agent registered) with its loopback address, the test relay carries a
// relayed session to it. A relayed session is moved to the direct path by the silent
// upgrade only when the direct host presents the relayed host's key, and a launch link
// whose host is only known to the account's mesh reaches it by the smart connect.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

#include "app/commands/apps.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/connect.hpp"
#include "app/commands/relay_commands.hpp"
#include "app/connect/relay_connect.hpp"
#include "app/patient_probes.hpp"
#include "app/relay_road_fixture.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::test::mesh_connect_e2e_test {
namespace {

using app::ConnectedHostView;

class MeshRoads : public RelayRoadFixture {
 protected:
  void SetUp() override {
    RelayRoadFixture::SetUp();
    // The phone is the controller device the fixture signed in.
    std::filesystem::create_directories(dir_.path() / "phone" / "data");
    std::ofstream(dir_.path() / "phone" / "data" / std::string(app::kDeviceIdFile)) << kControllerDevice;
    state_ = isolated_state(dir_.path() / "phone");
    const auto login = sign_in(kControllerDevice);
    app::AccountSessionView a = state_->account.view();
    a.signed_in = true;
    a.email = kAccount;
    a.cloud_url = cloud_.base_url();
    a.device_id = kControllerDevice;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    state_->account.hold(a);
    patient_.emplace();
  }
  void TearDown() override {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
    if (impostor_) impostor_->stop_lan_listener();
    patient_.reset();  // while every data folder is still there
    RelayRoadFixture::TearDown();
  }

  /// The account's directory lists the host device at `addr` (what its registration says).
  void list_host_at(const std::string& addr) {
    pc::MeshDeviceRegistration r;
    r.device_id = kHostDevice;
    r.display_name = "Relay Host";
    r.os_platform = "ios";
    r.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
    r.trp_port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    r.lan_addrs = {addr};
    r.requires_pin = true;
    auto cloud = rc::CloudClient::create(&state_->cloud_caches->http_clients, cloud_.base_url());
    ASSERT_TRUE(cloud) << cloud.error();
    auto registered = on_controller(rc::register_mesh_device_http(*cloud, host_token_, r));
    ASSERT_TRUE(registered) << registered.error();
  }
  std::string host_addr() { return "127.0.0.1:" + std::to_string(host_->trp_port()); }

  /// The host reached through the relay, registered as the phone's session.
  std::shared_ptr<remote::client::TrpRemoteClient> relayed() {
    auto connected = on_controller(
        app::connect::connect_cloud_relay_node_inner(*state_, kHostDevice, std::string(kHostPin), std::nullopt));
    EXPECT_TRUE(connected) << connected.error();
    auto c = stored();
    EXPECT_TRUE(c && c->via_relay());
    return c;
  }
  std::shared_ptr<remote::client::TrpRemoteClient> stored() {
    return state_->clients->find(kHostDevice);
  }
  std::optional<ConnectedHostView> upgrade() {
    return on_controller(app::connect::try_silent_upgrade_connection_inner(*state_, kHostDevice,
                                                                             std::string(kHostPin), false, true));
  }

  std::shared_ptr<app::RemoteAppState> state_;
  std::shared_ptr<app::LocalAgentHostBackend> impostor_;
  std::optional<PatientProbes> patient_;
};

TEST_F(MeshRoads, ARelayedSessionMovesToTheDirectPathOfTheSameHost) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  list_host_at(host_addr());
  const auto old = relayed();
  ASSERT_TRUE(old);

  const auto view = upgrade();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->host_id, kHostDevice);
  EXPECT_EQ(view->transport_kind, pc::TransportPathKind::DirectP2p);
  const auto fresh = stored();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(fresh->via_relay());
  EXPECT_EQ(fresh->host_identity_key(), old->host_identity_key());
  EXPECT_TRUE(eventually([&] { return !old->is_connected(); }));
  EXPECT_FALSE(state_->silent_upgrade_backoff.get(kHostDevice).has_value());
  const auto lease = state_->session_leases.lookup_authorized_session_lease(kHostDevice);
  ASSERT_TRUE(lease && lease->mesh_node);
  EXPECT_EQ(pc::read_mesh_node_text(lease->mesh_node->listed.text())->lan_addrs,
            std::vector<std::string>{host_addr()});
}

TEST_F(MeshRoads, ADirectHostWithAnotherKeyLeavesTheRelayedSessionInPlace) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  // Another device claiming the host's id, with a key of its own, is what the directory lists.
  impostor_ = make_pin_host(kHostDevice, "Impostor", "impostor");
  const std::uint16_t port = host_runtime_.within([&] { return impostor_->start_lan_listener(0, "127.0.0.1"); });
  ASSERT_NE(port, 0);
  list_host_at("127.0.0.1:" + std::to_string(port));
  const auto old = relayed();
  ASSERT_TRUE(old);

  EXPECT_EQ(upgrade(), std::nullopt);
  EXPECT_EQ(stored(), old);
  EXPECT_TRUE(old->is_connected());
  const auto backoff = state_->silent_upgrade_backoff.get(kHostDevice);
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->failure_count, 1u);
}

TEST_F(MeshRoads, ALaunchLinkToAHostOnlyTheMeshKnowsIsReachedBySmartConnect) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  list_host_at(host_addr());
  {
    // The host's bookmark gives the PIN and no address: no quick attempt is made.
    auto list = state_->bookmarks.list();
    list.push_back(
        remote::vault::SavedHostBookmark{kHostDevice, "Relay Host", "relay-host-no-port", kHostPin, std::nullopt});
    state_->bookmarks.hold(std::move(list));
  }
  proto::url::RemoteAppLaunchUri launch;
  launch.host = kHostDevice;
  launch.target = "display-0";
  launch.package_name = "com.android.settings";
  auto ready = on_controller(app::commands::ensure_remote_app_ready_inner(state_, launch));
  // Our "ios" host starts no app; the session the mesh road made stays registered.
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().starts_with("ensure_app_failed: ")) << ready.error();
  const auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->via_relay());
  EXPECT_EQ(session->host_id(), kHostDevice);
  EXPECT_GE(cloud_.requests_to("GET /v1/mesh/nodes").size(), 1u);
}

TEST_F(MeshRoads, ALaunchLinkToAHostTheMeshDoesNotListFailsWithItsText) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  proto::url::RemoteAppLaunchUri launch;
  launch.host = "dev-not-listed";
  launch.target = "display-0";
  launch.package_name = "com.android.settings";
  auto ready = on_controller(app::commands::ensure_remote_app_ready_inner(state_, launch));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "host 'dev-not-listed' is unreachable directly and not found under your TaVo account mesh");
}

}  // namespace
}  // namespace tavo::test::mesh_connect_e2e_test
