// The controller's official relay road with real peers: our controller asks the test
// cloud for relay sessions through the relay path (and through the command
// `connect_cloud_relay_node`), joins the test relay, and our host, told by the cloud over
// its mesh agent, joins the same session. Busy answers are retried, a node whose connect
// fails is excluded from the next ask, a wrong PIN ends the road at once, a connect given
// up leaves no meter behind, and a finished session sends exactly one closing receipt.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/connect.hpp"
#include "app/commands/relay_commands.hpp"
#include "app/connect/relay_connect.hpp"
#include "app/relay_road_fixture.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "remote/client/connect.hpp"
#include "remote/cloud/relay_path.hpp"

namespace tavo::test {
namespace {

constexpr const char* kSessionRoute = "POST /v1/mesh/relay/session";

class RelayPathEndToEnd : public RelayRoadFixture {
 protected:
  rc::RelayPathInputs path_inputs(std::string pin) {
    rc::RelayPathInputs in;
    in.controller = controller_;
    in.caches = controller_caches_;
    in.security_pin = std::move(pin);
    in.controller_device_id = kControllerDevice;
    in.controller_device_name = "Relay Controller";
    in.controller_os = "linux";
    in.target_device_id = kHostDevice;
    auto cloud = rc::CloudClient::create(&controller_caches_->http_clients, cloud_.base_url());
    EXPECT_TRUE(cloud) << cloud.error();
    if (cloud) in.cloud_client = *cloud;
    in.access_token = controller_token_;
    in.timings.first_event = 10s;
    return in;
  }

  /// The session the relay paired the controller's join of, from the relay's record.
  std::string controller_sid() const {
    for (const auto& join : relay_.record().joins)
      if (join.role == "controller" && join.status == 101) return join.sid;
    return {};
  }

  std::vector<boost::json::object> asks() const {
    std::vector<boost::json::object> out;
    for (const auto& r : cloud_.requests_to(kSessionRoute)) out.push_back(boost::json::parse(r.body).as_object());
    return out;
  }

  /// A ticket of the cloud's shape for a session the relay was not told of.
  static std::string unknown_ticket(const std::string& sid, const std::string& url, const std::string& node) {
    pc::RelaySessionTicket t;
    t.session_id = sid;
    t.target_device_id = kHostDevice;
    t.relay_ws_url = url;
    t.controller_token = "tok-" + sid;
    t.host_token = "host-" + sid;
    t.policy = *json::RawJson::parse("{}");
    t.relay_node_id = node;
    return pc::write_cloud_json(t);
  }
};

TEST_F(RelayPathEndToEnd, TwoBusyAnswersThenTheHostThroughTheRelayAndOneClosingReceipt) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  cloud_.script(kSessionRoute, {ScriptedReply::json(503, R"({"error":"busy"})"),
                                ScriptedReply::json(503, R"({"error":"busy"})")});
  auto won = on_controller(rc::connect_via_relay_paths_probe(path_inputs(kHostPin)));
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->kind, pc::TransportPathKind::OfficialRelay);
  EXPECT_EQ(won->stage.host_id(), kHostDevice);
  EXPECT_EQ(asks().size(), 3u);

  auto finished = on_controller(remote::client::TrpProbeStage::finish(won->stage.take()));
  ASSERT_TRUE(finished) << finished.error();
  session_ = *finished;
  EXPECT_TRUE(session_->via_relay());
  EXPECT_EQ(session_->host_id(), kHostDevice);
  const proto::messages::TrpRpcRequest list = proto::messages::req::ListTargets{};
  auto targets = on_controller(session_->call_rpc(list, 10));
  ASSERT_TRUE(targets) << targets.error();

  const std::string sid = controller_sid();
  ASSERT_FALSE(sid.empty());
  const auto meter = controller_caches_->net->relay_meters.lookup(sid, "controller");
  ASSERT_NE(meter, nullptr);
  EXPECT_GT(meter->rx_bytes.load(), 0u);

  // The controller leaves: its reporter sees no live stream at its next tick, drops the
  // meter and sends the closing receipt, once.
  session_->disconnect();
  const auto closing = [&] {
    std::vector<pc::RelayTrafficReceiptRequest> out;
    for (const auto& r : receipts_for(cloud_, sid))
      if (r.role == "controller" && r.closed) out.push_back(r);
    return out;
  };
  // The reporter ends with its closing receipt: once it is there, no other can follow.
  ASSERT_TRUE(eventually([&] { return !closing().empty(); }, 60s));
  EXPECT_EQ(controller_caches_->net->relay_meters.lookup(sid, "controller"), nullptr);
  const auto final_receipts = closing();
  ASSERT_EQ(final_receipts.size(), 1u);
  EXPECT_EQ(final_receipts[0].tx_bytes, meter->tx_bytes.load());
  EXPECT_EQ(final_receipts[0].rx_bytes, meter->rx_bytes.load());
  for (const auto& request : cloud_.requests_to(kReceiptRoute)) {
    if (request.body.find("\"controller\"") != std::string::npos)
      EXPECT_EQ(request.header("authorization"), "Bearer " + controller_token_);
  }
}

TEST_F(RelayPathEndToEnd, ANodeWhoseConnectFailsIsExcludedAndTheNextTicketReachesTheHost) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  // The relay refuses the join of a session it was never told of (403).
  cloud_.script(kSessionRoute, ScriptedReply::json(200, unknown_ticket("dead-1", relay_.session_url("dead-1"), "node-dead")));
  auto won = on_controller(rc::connect_via_relay_paths_probe(path_inputs(kHostPin)));
  ASSERT_TRUE(won) << won.error();
  EXPECT_EQ(won->stage.host_id(), kHostDevice);
  const auto sent = asks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("exclude_node_ids"));
  EXPECT_EQ(boost::json::serialize(sent[1].at("exclude_node_ids")), R"(["node-dead"])");
  EXPECT_EQ(controller_caches_->net->relay_meters.lookup("dead-1", "controller"), nullptr);
  // Dropping the win aborts its stage: the relay sees the controller's leg end.
  const std::string sid = controller_sid();
  ASSERT_FALSE(sid.empty());
  { const auto dropped = std::move(*won); }
  EXPECT_TRUE(relay_.wait_for(
      [&](const RelayRecord& r) {
        const auto* s = r.session(sid);
        return s != nullptr && s->ended;
      },
      20s));
}

TEST_F(RelayPathEndToEnd, AWrongPinEndsTheRoadWithoutFailingOver) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  auto lost = on_controller(rc::connect_via_relay_paths_probe(path_inputs("999999")));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(rc::is_terminal_host_auth_error(lost.error())) << lost.error();
  EXPECT_NE(lost.error().find("invalid_pin_or_token"), std::string::npos) << lost.error();
  EXPECT_EQ(asks().size(), 1u);
  const std::string sid = controller_sid();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(controller_caches_->net->relay_meters.lookup(sid, "controller"), nullptr);
  // No token of any relay URL shows in the text.
  EXPECT_EQ(lost.error().find("token="), std::string::npos) << lost.error();
}

TEST_F(RelayPathEndToEnd, AConnectGivenUpLeavesNoMeter) {
  // The relay takes the controller, but no host ever comes: the connect waits for the
  // host's handshake until the caller gives up.
  relay_.allow("lonely-1", "controller", "tok-lonely-1");
  cloud_.script(kSessionRoute,
                ScriptedReply::json(200, unknown_ticket("lonely-1", relay_.session_url("lonely-1"), "node-lonely")));
  auto in = path_inputs(kHostPin);
  auto given_up = asio::co_spawn(
      asio::make_strand(controller_rt_->executor()),
      with_timeout(rc::connect_via_relay_paths_probe(std::move(in)), 4s, std::string("GIVEN_UP: test")),
      asio::use_future);
  // While it waits the attempt is metered.
  const auto& meters = controller_caches_->net->relay_meters;
  EXPECT_TRUE(eventually([&] { return meters.lookup("lonely-1", "controller") != nullptr; }, 20s));
  ASSERT_EQ(given_up.wait_for(60s), std::future_status::ready);
  const auto got = given_up.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "GIVEN_UP: test");
  EXPECT_EQ(controller_caches_->net->relay_meters.lookup("lonely-1", "controller"), nullptr);
  EXPECT_TRUE(receipts_for(cloud_, "lonely-1").empty());
}

/// The command, through the dispatcher, on an application state signed in to the cloud.
class CloudRelayCommand : public RelayPathEndToEnd {
 protected:
  void SetUp() override {
    RelayPathEndToEnd::SetUp();
    handles_->set_state(state_);
  }
  void TearDown() override {
    // The sessions live on the controller's runtime: they go before it does.
    for (const auto& client : state_->clients->take_all()) client->disconnect();
    state_->agent_host->stop_lan_listener();
    RelayPathEndToEnd::TearDown();
  }

  void sign_in_state() {
    TestDevice device;
    device.device_id = state_->device_id;
    device.device_name = "Phone";
    const auto login = cloud_.sign_in_device(kAccount, device);
    app::AccountSessionView a = state_->account.view();
    a.signed_in = true;
    a.email = kAccount;
    a.cloud_url = cloud_.base_url();
    a.device_id = state_->device_id;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    state_->account.hold(a);
  }

  std::string call(std::string_view payload) {
    return answer_text(run_async_command(*dispatcher_, "connect_cloud_relay_node", payload, controller_rt_->executor()));
  }

  std::shared_ptr<app::RemoteAppState> state_ = isolated_state(dir_.path() / "phone");
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  std::shared_ptr<const app::commands::CommandDispatcher> dispatcher_ =
      std::make_shared<const app::commands::CommandDispatcher>(handles_, app::commands::built_sync_bodies(),
                                                               app::commands::built_async_bodies());
};

TEST_F(CloudRelayCommand, ConnectsTheDeviceByIdAndASecondConnectReplacesTheFirst) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  EXPECT_EQ(call(R"({"targetDeviceId":"dev-relay-host"})"),
            "ERR " + std::string(app::connect::kRelayNeedsCloudSignIn));
  EXPECT_EQ(call(R"({"targetDeviceId":"  )" + state_->device_id + R"( "})"),
            "ERR " + std::string(app::connect::kSelfConnectionRefused));
  EXPECT_TRUE(cloud_.requests_to(kSessionRoute).empty());

  sign_in_state();
  const std::string first = call(R"({"targetDeviceId":"dev-relay-host","securityPin":"  246810 "})");
  ASSERT_FALSE(first.starts_with("ERR")) << first;
  const auto view = boost::json::parse(first).as_object();
  EXPECT_EQ(view.at("host_id").as_string(), kHostDevice);
  EXPECT_EQ(view.at("addr").as_string(), "relay://dev-relay-host");
  EXPECT_EQ(view.at("transport_kind").as_string(), "official_relay");
  EXPECT_TRUE(view.at("connected").as_bool());
  ASSERT_TRUE(view.at("policy").is_object()) << first;
  // The controller asked as this device, as "ios", with no lists.
  const auto ask = asks().at(0);
  EXPECT_EQ(ask.at("controller_device_id").as_string(), state_->device_id);
  EXPECT_EQ(ask.at("controller_os").as_string(), "ios");
  EXPECT_FALSE(ask.contains("exclude_node_ids"));

  const std::shared_ptr<remote::client::TrpRemoteClient> old = state_->clients->find(kHostDevice);
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->is_connected());
  const std::string second = call(R"({"targetDeviceId":"dev-relay-host","securityPin":"246810"})");
  ASSERT_FALSE(second.starts_with("ERR")) << second;
  const auto now = state_->clients->find(kHostDevice);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_TRUE(eventually([&] { return !old->is_connected(); }, 20s));

  // A wrong PIN: the host's refusal, nothing stored in its place.
  const std::string refused = call(R"({"targetDeviceId":"dev-relay-host","securityPin":"000000"})");
  EXPECT_TRUE(refused.starts_with("ERR invalid_pin_or_token")) << refused;
}

}  // namespace
}  // namespace tavo::test
