// The records the front-end reads about connected hosts, controllers and key maps: their
// compact JSON (every key, in order, null for what is absent) and their readers.

#include <gtest/gtest.h>

#include <string>

#include "app/state/views.hpp"

namespace tavo::app::views_tests {
namespace {

ConnectedHostView relayed_host() {
  ConnectedHostView v;
  v.host_id = "host-1";
  v.host_name = "Office PC";
  v.host_platform = "windows";
  v.addr = "relay://relay.example.com/room";
  v.connected = true;
  v.transport_kind = TransportPathKind::OfficialRelay;
  v.rtt_ms = 4294967295u;
  return v;
}

ActiveControllerSessionView controller() {
  return {"s-1", "Ana's phone", "ios", "10.0.0.3:50000", true, 1700000000000, "input", std::nullopt, 1700000000500};
}

TEST(StateViews, WriteEveryKeyInOrder) {
  EXPECT_EQ(write_view_json(relayed_host()),
            R"({"host_id":"host-1","host_name":"Office PC","host_platform":"windows",)"
            R"("addr":"relay://relay.example.com/room","connected":true,"transport_kind":"official_relay",)"
            R"("rtt_ms":4294967295,"trusted_device_enrolled":false,"joined_live_session":false,"targets":[]})");
  EXPECT_EQ(write_view_json(PendingControlApprovalView{"req-1", "Ana \"A\"", "ios", "10.0.0.3:50000", false,
                                                       1700000060000}),
            R"({"request_id":"req-1","client_name":"Ana \"A\"","client_platform":"ios",)"
            R"("peer_addr":"10.0.0.3:50000","is_self_hosted":false,"expires_at_ms":1700000060000})");
  EXPECT_EQ(write_view_json(controller()),
            R"({"session_id":"s-1","client_name":"Ana's phone","client_platform":"ios","peer_addr":"10.0.0.3:50000",)"
            R"("is_relay":true,"connected_at_ms":1700000000000,"last_activity_kind":"input",)"
            R"("last_activity_detail":null,"last_activity_at_ms":1700000000500})");
  EXPECT_EQ(write_view_json(BuiltinKeymapSummary{"moba", "MOBA \u00e9", 18}),
            R"({"id":"moba","name":"MOBA )"
            "\u00e9"
            R"(","binding_count":18})");

  const std::string status = write_view_json(AgentHostStatusView{});
  EXPECT_NE(status.find(R"("active_controllers":[],)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("pending_approval":null,)"), std::string::npos) << status;
}

TEST(StateViews, TheAddressShownToThePageCarriesNoJoinToken) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://relay.example.com:443/v1/relay/s-1?role=controller&token=rct_secret",
       "wss://relay.example.com:443/v1/relay/s-1"},
      {"WSS://relay.example.com/v1/relay/s-1#token=x", "WSS://relay.example.com/v1/relay/s-1"},
      {"ws://user:key@127.0.0.1:7000/v1/relay/room?token=k", "ws://127.0.0.1:7000/v1/relay/room"},
      {"wss://relay.example.com?token=t", "wss://relay.example.com"},
      {"wss://[::1]:7000/v1/relay/a@b?x=1", "wss://[::1]:7000/v1/relay/a@b"},
      {"192.168.1.5:17582", "192.168.1.5:17582"},
      {"relay://tcremote-0011", "relay://tcremote-0011"},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(address_for_page(given), shown) << given;
}

TEST(StateViews, EveryTransportKindHasItsName) {
  const std::pair<TransportPathKind, std::string_view> kinds[] = {
      {TransportPathKind::DirectP2p, "direct_p2p"},
      {TransportPathKind::OfficialRelay, "official_relay"},
      {TransportPathKind::SelfHostedRelay, "self_hosted_relay"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    ConnectedHostView v = relayed_host();
    v.transport_kind = kind;
    const std::string text = write_view_json(v);
    EXPECT_NE(text.find("\"transport_kind\":\"" + std::string(name) + "\""), std::string::npos);
    EXPECT_EQ(read_connected_host_view(text), v);
  }
}

TEST(StateViews, ReadBackWhatIsWritten) {
  ConnectedHostView with_targets = relayed_host();
  with_targets.targets.resize(2);
  with_targets.targets[0].id = "display-0";
  with_targets.targets[1].id = "vm-1";
  with_targets.trusted_device_enrolled = true;
  with_targets.joined_live_session = true;
  EXPECT_EQ(read_connected_host_view(write_view_json(with_targets)), with_targets);
  EXPECT_EQ(read_active_controller_session_view(write_view_json(controller())), controller());
  const PendingControlApprovalView pending{"req-1", "n", "p", "a", true, 7};
  EXPECT_EQ(read_pending_control_approval_view(write_view_json(pending)), pending);
  EXPECT_EQ(read_builtin_keymap_summary(R"({"binding_count":3,"name":"FPS","id":"fps","later":null})"),
            (BuiltinKeymapSummary{"fps", "FPS", 3}));
  AgentHostStatusView status;
  status.host_id = "me";
  status.active_controllers.push_back(controller());
  status.pending_approval = pending;
  const auto read = read_agent_host_status_view(write_view_json(status));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->active_controllers, status.active_controllers);
  EXPECT_EQ(read->pending_approval, status.pending_approval);
}

TEST(StateViews, ReadersNameTheRecordTheyExpected) {
  struct Case {
    std::string error;
    std::string_view want;
  };
  const Case cases[] = {
      {read_pending_control_approval_view("7").error(),
       "invalid type: integer `7`, expected struct PendingControlApprovalView at line 1 column 1"},
      {read_active_controller_session_view(R"("x")").error(),
       "invalid type: string \"x\", expected struct ActiveControllerSessionView at line 1 column 3"},
      {read_agent_host_status_view("null").error(),
       "invalid type: null, expected struct AgentHostStatusView at line 1 column 4"},
      {read_connected_host_view("true").error(),
       "invalid type: boolean `true`, expected struct ConnectedHostView at line 1 column 4"},
      {read_agent_host_status_view(R"({"supported":true,"pending_approval":[1]})").error(),
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {read_connected_host_view(R"({"host_id":"h"})").error(), "missing field `host_name` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error, c.want);
  }
}

}  // namespace
}  // namespace tavo::app::views_tests
