// The UI-tree tools through our real session to our host: listing, waiting and acting on
// what the host's accessibility tree shows.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "remote/mcp_tools/agent_host_fixture.hpp"

namespace tavo::test {
namespace {

namespace json = boost::json;
namespace wire = proto::wire;
using mcp::McpControlMode;
using namespace std::chrono_literals;

rec::UiNodeSummary ui_node(std::string id, std::string role, std::string title, std::array<std::int32_t, 4> bounds,
                           std::string value = "") {
  rec::UiNodeSummary n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.title = std::move(title);
  n.value = std::move(value);
  n.bounds = bounds;
  n.enabled = true;
  n.clickable = true;
  n.depth = 2;
  return n;
}

// A login form: the password field's value must never reach an agent.
srv::UiTreeOutcome login_form() {
  return srv::UiTreeOutcome{"Sign in",
                            0,
                            0,
                            {ui_node("user", "AXTextField", "User name", {100, 200, 51, 20}, "alice"),
                             ui_node("pw", "AXSecureTextField", "Password", {-30, 5, 10, 10}, "hunter2"),
                             ui_node("com.app:id/ok", "AXButton", "OK", {1900, 1070, 400, 400})},
                            true};
}

class UiToolsTest : public AgentToolTest {
 protected:
  /// The packets the host dispatched once there are `n` (bounded wait).
  std::vector<wire::TrpInputPacket> inputs(std::size_t n) { return host_->wait_inputs(n, 10s); }
};

TEST_F(UiToolsTest, ATreeListsSafeNodesWithCentresAndIssuesAToken) {
  host_->trees = {login_form()};
  start_with({agent_target()});
  const auto r = call("tavo_ui_tree");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->delivery, mcp::IdemDeliveryState::Acked);
  const auto& o = r->result.as_object();
  EXPECT_EQ(o.at("root_window"), json::value("Sign in"));
  EXPECT_EQ(o.at("monitor_width"), json::value(1920));  // the reply said 0: the target's size
  EXPECT_EQ(o.at("monitor_height"), json::value(1080));
  EXPECT_EQ(o.at("count"), json::value(3));
  EXPECT_EQ(o.at("truncated"), json::value(true));
  const auto& nodes = o.at("nodes").as_array();
  EXPECT_EQ(mcp::compact_json(nodes.at(0).at("center")), "[125,210]");
  EXPECT_EQ(mcp::compact_json(nodes.at(1)),
            R"({"bounds":[-30,5,10,10],"center":[0,10],"clickable":true,"depth":2,"enabled":true,"focused":false,)"
            R"("id":"pw","role":"AXSecureTextField","title":"Password","value":"[REDACTED]"})");
  EXPECT_EQ(mcp::compact_json(nodes.at(2).at("center")), "[1919,1079]");
  EXPECT_EQ(mcp::compact_json(r->result).find("hunter2"), std::string::npos);

  // The token stands for the whole monitor under the host's current epoch.
  const std::string token(o.at("snapshot_token").as_string());
  EXPECT_TRUE(token.starts_with("snap_1_")) << token;
  EXPECT_EQ(token.size(), std::string("snap_1_").size() + 12);
  const auto epoch = engine_->sessions().triad_for(host_id()).epoch;
  EXPECT_EQ(o.at("epoch"), json::value(epoch));
  const auto meta = engine_->snapshots().store.get_by_token(token, host_id(), "screen", epoch);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->monitor_width, 1920u);
  EXPECT_EQ(meta->snapshot_height, 1080u);
  EXPECT_EQ(meta->crop_rect.width, 1920u);
  EXPECT_EQ(meta->frame_seq, 1u);       // no video frame yet
  EXPECT_EQ(meta->refresh_rate, 60u);
  EXPECT_FALSE(meta->dhash64);

  // A query keeps the nodes whose title, value or role holds it; the host's flag stays.
  const auto ok = call("tavo_ui_tree", R"({"query": "  ok "})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result.at("count"), json::value(1));
  EXPECT_EQ(ok->result.at("nodes").at(0).at("id"), json::value("com.app:id/ok"));
  EXPECT_EQ(ok->result.at("truncated"), json::value(true));
  EXPECT_EQ(call("tavo_ui_tree", R"({"query": "hunter"})")->result.at("count"), json::value(0));
  EXPECT_EQ(call("tavo_ui_tree", R"({"query": "com.app"})")->result.at("count"), json::value(0));  // not the id
  EXPECT_EQ(call("tavo_ui_tree", R"({"query": "   "})")->result.at("count"), json::value(3));
}

TEST_F(UiToolsTest, TreeRequestLimitsAreHeldToTheirRanges) {
  host_->trees = {login_form()};
  start_with({agent_target()});
  struct Case {
    const char* arguments;
    const char* asked;  // as the host read the request
  };
  const Case cases[] = {
      {"{}", "8 128 0"},
      {R"({"max_depth": 0, "max_nodes": 1000, "clickable_only": true})", "1 256 1"},
      {R"({"max_depth": 40, "max_nodes": 12.5, "clickable_only": "yes"})", "12 128 0"},
      {R"({"max_depth": -1, "max_nodes": 0})", "8 8 0"},
      {R"({"max_depth": "4", "max_nodes": 3})", "8 8 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ASSERT_TRUE(call("tavo_ui_tree", c.arguments));
    EXPECT_EQ(host_->locked([&] { return host_->tree_asks.back(); }), c.asked);
  }
}

TEST_F(UiToolsTest, TargetChecksComeInOrderBeforeTheHostIsAsked) {
  host_->trees = {login_form()};
  auto headless = agent_target();
  headless.id = "headless";
  headless.resolution = {0, 1080};
  headless.capabilities.mcp->allow_screen_capture = false;
  auto no_capture = agent_target();
  no_capture.id = "no-capture";
  no_capture.capabilities.mcp = mcp_grants(false, true);
  auto no_tree = agent_target();
  no_tree.id = "no-tree";
  no_tree.capabilities.mcp->supports_a11y_tree = false;
  auto no_record = agent_target();
  no_record.id = "no-record";
  no_record.capabilities.mcp.reset();
  start_with({agent_target(), headless, no_capture, no_tree, no_record});
  set_mode(McpControlMode::operate);
  const std::string no_tree_text = "target does not expose semantic accessibility tree (supports_a11y_tree=false)";
  struct Case {
    std::string tool, target, expected;
  };
  const Case cases[] = {
      {"tavo_ui_tree", "headless",
       "CAPABILITY_UNSUPPORTED: headless server has no GUI semantic tree; use tavo_exec_command or tavo_term_*"},
      {"tavo_wait_ui", "headless", "CAPABILITY_UNSUPPORTED: headless server has no GUI semantic tree"},
      {"tavo_semantic_act", "headless", "CAPABILITY_UNSUPPORTED: headless server has no GUI semantic tree"},
      {"tavo_ui_tree", "no-capture", "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'screen_capture'"},
      {"tavo_wait_ui", "no-capture", "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'screen_capture'"},
      {"tavo_ui_tree", "no-tree",
       "CAPABILITY_UNSUPPORTED: " + no_tree_text + "; use tavo_screen_capture or terminal tools"},
      {"tavo_wait_ui", "no-tree", "CAPABILITY_UNSUPPORTED: " + no_tree_text},
      {"tavo_semantic_act", "no-tree", "CAPABILITY_UNSUPPORTED: " + no_tree_text},
      {"tavo_semantic_act", "no-record", "CAPABILITY_UNSUPPORTED: " + no_tree_text},
      {"tavo_wait_ui", "screen",
       "INVALID_ARGUMENT: tavo_wait_ui requires at least one selector: 'text', 'resource_id', or 'content_desc'"},
      {"tavo_semantic_act", "screen",
       "INVALID_ARGUMENT: tavo_semantic_act requires at least one selector: 'text', 'resource_id', or 'content_desc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.target);
    EXPECT_EQ(run(c.tool, R"({"target_id": ")" + c.target + R"(", "text": "  "})"), c.expected);
  }
  EXPECT_EQ(host_->tree_reads(), 0u);
  EXPECT_TRUE(host_->locked([&] { return host_->inputs.empty(); }));
}

TEST_F(UiToolsTest, AWaitEndsWhenTheNodeComesOrGoesOrTimeRunsOut) {
  auto later = login_form();
  later.nodes.push_back(ui_node("done", "AXStaticText", "", {10, 10, 100, 20}, "Upload complete"));
  host_->trees = {login_form(), login_form(), later};
  start_with({agent_target()});

  // Present on the third look; the found node and a token.
  const auto present = call("tavo_wait_ui", R"({"text": "COMPLETE", "poll_interval_ms": 10})");
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_EQ(host_->tree_reads(), 3u);
  EXPECT_EQ(host_->locked([&] { return host_->tree_asks.back(); }), "8 192 0");
  const auto& p = present->result.as_object();
  EXPECT_EQ(p.at("state"), json::value("present"));
  EXPECT_EQ(mcp::compact_json(p.at("node")),
            R"({"bounds":[10,10,100,20],"center":[60,20],"clickable":true,"id":"done","role":"AXStaticText",)"
            R"("title":"","value":"Upload complete"})");
  EXPECT_TRUE(p.at("snapshot_token").as_string().starts_with("snap_"));
  EXPECT_TRUE(p.at("elapsed_ms").is_number());

  // Already absent: at once, without a token; "ABSENT" in capitals counts.
  const auto absent = call("tavo_wait_ui", R"({"resource_id": "spinner", "state": "ABSENT"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->result.at("state"), json::value("absent"));
  EXPECT_FALSE(absent->result.as_object().contains("snapshot_token"));
  EXPECT_EQ(host_->tree_reads(), 4u);

  // " absent" is no absent mode: the node is there, so it is found.
  const auto found = call("tavo_wait_ui", R"({"content_desc": "securetext", "state": " absent"})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result.at("node").at("value"), json::value("[REDACTED]"));

  // A node that never comes: the floor of 200 ms, reported as such.
  const auto timed_out = call("tavo_wait_ui", R"({"text": "never", "timeout_ms": 50, "poll_interval_ms": 100})");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "TIMEOUT");
  EXPECT_EQ(timed_out.error().message, "tavo_wait_ui timed out after 200ms");
  EXPECT_TRUE(timed_out.error().retryable);
  // Nor does a wait find a secret by its value.
  EXPECT_EQ(call("tavo_wait_ui", R"({"text": "hunter2", "timeout_ms": 200})").error().code, "TIMEOUT");
}

TEST_F(UiToolsTest, TheHumansPauseEndsAWaitAtOnce) {
  host_->trees = {login_form()};
  start_with({agent_target()});
  const auto executor = mcp::make_mcp_tool_executor();
  auto waiting = asio::co_spawn(
      asio::make_strand(rt_->executor()),
      executor->execute_tool_inner(
          *engine_, "tavo_wait_ui", json::parse(R"({"text": "never", "timeout_ms": 30000, "poll_interval_ms": 2000})"),
          std::chrono::steady_clock::now()),
      asio::use_future);
  ASSERT_TRUE(host_->wait_tree_reads(1, 10s));
  engine_->ui_set_human_pause(host_id(), true);
  // Before the poll's 2 s sleep would have ended by itself: the pause woke it.
  ASSERT_EQ(waiting.wait_for(1500ms), std::future_status::ready);
  const auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "PAUSED_BY_HUMAN");
}

TEST_F(UiToolsTest, SemanticTapsTouchOrClickAtTheNodesCentre) {
  host_->trees = {login_form()};
  auto phone = agent_target(rec::RemoteNodeKind::AndroidDevice);
  phone.id = "phone";
  start_with({agent_target(), phone});
  set_mode(McpControlMode::operate);

  // A touch target: one contact down (id 1, pressure 512) and up (id -1), flag byte 1.
  const auto tap = call("tavo_semantic_act", R"({"target_id": "phone", "resource_id": "USER", "action": " Click "})");
  ASSERT_TRUE(tap) << tap.error().message;
  EXPECT_EQ(tap->delivery, mcp::IdemDeliveryState::Delivered);
  EXPECT_EQ(mcp::compact_json(tap->result),
            R"({"action":"click","center":[125,210],"node_id":"user","node_title":"User name","ok":true})");
  const auto touch = inputs(2);
  ASSERT_EQ(touch.size(), 2u);
  using Packet = wire::TrpInputPacket;
  EXPECT_EQ(touch[0], (Packet{Packet::Multitouch{{wire::TouchSlotCommand{0, 1, 4267, 12743, 512}}, true}}));
  EXPECT_EQ(touch[1], (Packet{Packet::Multitouch{{wire::TouchSlotCommand{0, -1, 4267, 12743, 0}}, true}}));

  // A pointer target: the left button at the clamped centre; 1919 of 1920 is 65501.
  const auto click = call("tavo_semantic_act", R"({"text": "ok"})");
  ASSERT_TRUE(click) << click.error().message;
  EXPECT_EQ(click->result.at("center"), json::parse("[1919, 1079]"));
  const auto pointer = inputs(4);
  ASSERT_EQ(pointer.size(), 4u);
  EXPECT_EQ(pointer[2], (Packet{Packet::Pointer{65501, 65474, 1, false}}));
  EXPECT_EQ(pointer[3], (Packet{Packet::Pointer{65501, 65474, 0, false}}));

  // Typing taps, then commits the text.
  ASSERT_TRUE(call("tavo_semantic_act", R"({"text": "user name", "action": "type", "input_text": "bob ✓"})"));
  const auto typed = inputs(7);
  ASSERT_EQ(typed.size(), 7u);
  EXPECT_EQ(typed[4], (Packet{Packet::Pointer{4267, 12743, 1, false}}));
  EXPECT_EQ(typed[6], (Packet{Packet::Text{"bob ✓"}}));
}

TEST_F(UiToolsTest, SemanticRefusalsSendNothing) {
  host_->trees = {login_form()};
  start_with({agent_target()});
  set_mode(McpControlMode::operate);
  const std::string too_long(16'385, 'x');
  struct Case {
    json::value arguments;
    std::string expected;
  };
  const Case cases[] = {
      {json::object{{"text", "ok"}, {"action", "swipe"}},
       "INVALID_ARGUMENT: unsupported semantic action 'swipe'; expected tap|click|long_press|type"},
      {json::object{{"text", "ok"}, {"action", "   "}},
       "INVALID_ARGUMENT: unsupported semantic action ''; expected tap|click|long_press|type"},
      {json::object{{"text", "nothing like it"}, {"action", "swipe"}},
       "UI_NODE_NOT_FOUND: no UI node matched the provided selector"},
      {json::object{{"text", "ok"}, {"action", "type"}},
       "INVALID_ARGUMENT: missing or empty required string argument 'input_text'"},
      {json::object{{"text", "ok"}, {"action", "type"}, {"input_text", too_long}},
       "MESSAGE_TOO_LARGE: input_text exceeds maximum allowed length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto r = call("tavo_semantic_act", c.arguments);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + ": " + r.error().message, c.expected);
    EXPECT_FALSE(r.error().dirty);
  }
  set_mode(McpControlMode::view);
  EXPECT_EQ(call("tavo_semantic_act", R"({"text": "ok"})").error().code, "MODE_VIEW_ONLY");
  EXPECT_TRUE(host_->locked([&] { return host_->inputs.empty(); }));
}

}  // namespace
}  // namespace tavo::test
