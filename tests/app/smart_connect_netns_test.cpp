// Smart connect between devices of one account on a home LAN of network namespaces, with
// the test cloud and the test relay behind the LAN's router (smart_connect_lan_rig.hpp):
// the direct way wins on the LAN, the official relay wins when the LAN drops the
// controller's packets, a direct success inside the tiebreak beats a relay that came first
// and the relay's session is closed, a device answering at one of the node's addresses
// under another id is passed over for the node itself, and a node without an id is refused
// before anything is dialled.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/smart_connect_lan_rig.hpp"

namespace tavo::test::smart_connect_netns_test {
namespace {

namespace rc = remote::cloud;
using proto::cloud::TransportPathKind;
using Rig = SmartConnectLanRig;
using namespace std::chrono_literals;

class SmartConnectOnALan : public ::testing::Test {
 protected:
  void SetUp() override {
    bool skip = false;
    const std::string why = rig_.start(skip, patient_profile());
    if (skip) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }

  void TearDown() override {
    if (session_) session_->disconnect();
    session_.reset();
    rig_.stop();
  }

  Result<rc::SmartConnectWin> connect(rc::SmartConnectInputs in,
                                      rc::SmartConnectSeams seams = rc::SmartConnectSeams::system()) {
    return rig_.on_controller(rc::smart_connect_mesh_node(std::move(in), std::move(seams)));
  }

  /// Keeps the won session for the teardown and checks it is a live one with the node.
  void keep(const rc::SmartConnectWin& won) {
    session_ = won.client;
    ASSERT_TRUE(session_);
    EXPECT_TRUE(session_->is_connected());
    EXPECT_EQ(session_->host_id(), Rig::kHostDevice);
  }

  /// Every relay session the controller joined is over (lost races leave none open).
  void expect_relay_sessions_ended() {
    for (const auto& sid : rig_.controller_relay_sessions()) {
      EXPECT_TRUE(rig_.relay_session_ended(sid, 20s)) << sid;
    }
  }

  /// How many controllers `host` admitted, as its audit log says.
  static std::size_t sessions_admitted(app::LocalAgentHostBackend& host) {
    std::size_t n = 0;
    for (const auto& r : host.list_security_audit_logs(100)) n += r.event == "session_connected" ? 1 : 0;
    return n;
  }

  Rig rig_;
  std::shared_ptr<remote::client::TrpRemoteClient> session_;
};

TEST_F(SmartConnectOnALan, OnTheSameLanTheDirectWayWins) {
  auto won = connect(rig_.inputs(rig_.node({rig_.host_address()})));
  ASSERT_TRUE(won) << won.error();
  keep(*won);
  EXPECT_EQ(won->kind, TransportPathKind::DirectP2p);
  EXPECT_FALSE(session_->via_relay());
  EXPECT_EQ(session_->address(), rig_.host_address());
  EXPECT_TRUE(rc::agent_test::eventually([&] { return rig_.host().active_controller_count() == 1; }));
  expect_relay_sessions_ended();
}

TEST_F(SmartConnectOnALan, WhenTheLanDropsThePacketsTheOfficialRelayWins) {
  ASSERT_EQ(rig_.block_lan(), "");
  auto won = connect(rig_.inputs(rig_.node({rig_.host_address()})));
  ASSERT_TRUE(won) << won.error();
  keep(*won);
  EXPECT_EQ(won->kind, TransportPathKind::OfficialRelay);
  EXPECT_TRUE(session_->via_relay());
  ASSERT_EQ(rig_.controller_relay_sessions().size(), 1u);
  // The session runs through the relay: a request gets its answer.
  const proto::messages::TrpRpcRequest list = proto::messages::req::ListTargets{};
  auto targets = rig_.on_controller(session_->call_rpc(list, 10));
  EXPECT_TRUE(targets) << targets.error();
  EXPECT_TRUE(rc::agent_test::eventually([&] { return rig_.host().active_controller_count() == 1; }));
}

TEST_F(SmartConnectOnALan, ADirectSuccessInsideTheTiebreakBeatsTheRelayAndClosesIt) {
  // The relay reaches the host first; the direct session, already up, is handed over 150 ms
  // later, inside the profile's 400 ms tiebreak.
  auto gate = std::make_shared<RelayFirstGate>();
  auto won = connect(rig_.inputs(rig_.node({rig_.host_address()})), direct_after_relay(gate, 150ms));
  ASSERT_TRUE(won) << won.error();
  keep(*won);
  EXPECT_TRUE(gate->relay_reached);
  EXPECT_TRUE(gate->direct_held);
  EXPECT_EQ(won->kind, TransportPathKind::DirectP2p);
  EXPECT_FALSE(session_->via_relay());
  // The relay's session was opened and paired, and its controller leg is gone.
  const auto sids = rig_.controller_relay_sessions();
  ASSERT_EQ(sids.size(), 1u);
  EXPECT_TRUE(rig_.relay_session_ended(sids[0], 20s));
  // Only the direct session stays with the host.
  EXPECT_TRUE(rc::agent_test::eventually([&] { return rig_.host().active_controller_count() == 1; }));
}

TEST_F(SmartConnectOnALan, ADeviceAnsweringAtOneAddressUnderAnotherIdIsPassedOver) {
  // The second device hosts with the same PIN at the node's first address. Without a cloud
  // session no relay runs: the direct way alone must find the node.
  auto won = connect(rig_.inputs(rig_.node({rig_.second_address(), rig_.host_address()}), /*relay=*/false));
  ASSERT_TRUE(won) << won.error();
  keep(*won);
  EXPECT_EQ(won->kind, TransportPathKind::DirectP2p);
  EXPECT_EQ(session_->address(), rig_.host_address());
  // The second device was dialled and let the controller in with the PIN; the controller
  // left it on seeing its id.
  EXPECT_TRUE(rc::agent_test::eventually([&] { return sessions_admitted(rig_.second()) == 1; }));
  EXPECT_TRUE(rc::agent_test::eventually([&] { return rig_.second().active_controller_count() == 0; }));

  // With no other address left, the direct way ends unreached, not with the mismatch.
  auto lost = connect(rig_.inputs(rig_.node({rig_.second_address()}), /*relay=*/false));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), rc::kDirectUnreachable);
  EXPECT_TRUE(rc::agent_test::eventually([&] { return sessions_admitted(rig_.second()) == 2; }));
  EXPECT_TRUE(rc::agent_test::eventually([&] { return rig_.host().active_controller_count() == 1; }));
}

TEST_F(SmartConnectOnALan, ANodeWithoutDeviceIdIsRefusedBeforeAnythingIsDialled) {
  for (const char* id : {"", " \t "}) {
    SCOPED_TRACE(testing::PrintToString(id));
    auto node = rig_.node({rig_.host_address()});
    node.device_id = id;
    auto lost = connect(rig_.inputs(node));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), rc::kNodeWithoutDeviceId);
  }
  EXPECT_EQ(rig_.relay_session_asks(), 0u);
  EXPECT_TRUE(rig_.controller_relay_sessions().empty());
  EXPECT_EQ(rig_.host().active_controller_count(), 0u);
}

}  // namespace
}  // namespace tavo::test::smart_connect_netns_test
