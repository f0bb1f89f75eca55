/*
 * Runs the input tools by name through the real tool executor against a fake connected host, then
 * checks both the answer the caller gets and the wire packets that were queued. The fixture builds
 * one engine, one client and one target in operate mode, which the tests then change by pushing
 * new targets, switching the mode or pausing. Since the packet queue is shared state that reading
 * empties, a test that sends setup input drains it before the step it wants to judge. The last
 * test goes below the tools and drives the drag primitive directly, because it has to pause the
 * drag while it is running.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

using ToolPacket = proto::wire::TrpInputPacket;
namespace records = proto::records;
using namespace std::chrono_literals;

// MCP access and screen capture stay on whatever the argument is, so a refusal after passing false
// can only come from the missing GUI grant.
records::McpTargetCapabilities gui_granted(bool gui) {
  records::McpTargetCapabilities m;
  m.mcp_allowed = true;
  m.allow_gui_input = gui;
  m.allow_screen_capture = true;
  return m;
}

class InputToolsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ and hosts_ already exist here. The policy is
  // written to the folder the fake hosts use before the engine is created.
  InputToolsTest() : runtime_(*Runtime::create(2)) {
    EXPECT_TRUE(vault::save_mcp_local_policy(dir_.path(), {false, true, false}));
    engine_ = McpAdapterEngine::create(hosts_);
    auto target = test::display_target("d0", 1920, 1080, gui_granted(true));
    // gui_granted fills in the MCP capabilities only; clipboard sync is a transfer capability and
    // is set on the target itself.
    target.capabilities.transfer.clipboard_sync = true;
    client_ = hosts_->add_connected("h", {target});
    EXPECT_TRUE(
        engine_->sessions().apply_control_mode_and_lease("h", McpControlMode::operate, std::nullopt, std::nullopt));
  }

  // Blocks until the tool's coroutine ends and folds both outcomes into one string: compact JSON
  // with sorted keys on success, "CODE: message" on failure. The arguments must be valid JSON,
  // since the parser throws on anything else.
  std::string run(std::string_view name, std::string_view arguments) {
    McpExecutorOptions options;
    options.session_is_end_to_end = [](const client::TrpRemoteClient&) { return true; };
    const auto r = runtime_->block_on(make_mcp_tool_executor(std::move(options))
                                          ->execute_tool_inner(*engine_, std::string(name),
                                                               boost::json::parse(arguments),
                                                               std::chrono::steady_clock::now()));
    return r ? compact_json(r->result) : r.error().code + ": " + r.error().message;
  }
  // Takes the packets out of the queue as well as returning them, so a second call shows only what
  // was sent in between.
  std::vector<ToolPacket> queued() {
    std::vector<ToolPacket> out;
    for (const auto& bytes : hosts_->take_queued_input(client_)) out.push_back(*ToolPacket::decode(bytes));
    return out;
  }

  test::TempDir dir_{"tavo-mcp-input-tools"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
  std::shared_ptr<McpAdapterEngine> engine_;
  // Declared after the engine and the hosts so that it is destroyed before them, while what its
  // coroutines refer to still exists.
  std::unique_ptr<Runtime> runtime_;
  McpClient client_;
};

TEST_F(InputToolsTest, BadArgumentsSendNothing) {
  // One byte over the cap: 16 * 1024 = 16384.
  const std::string big(16'385, 'a');
  struct Case {
    std::string_view tool;
    std::string arguments;
    // The full expected text, or a bare code without a colon when only the code is checked.
    std::string error;
  };
  // Several rows also pin the order of checks. An unknown action is reported although the token is
  // unknown too, whereas in a sequence the unknown token is reported before the bad step kind. "
  // ticks " passes with its spaces, but "Unicode" and "CTRL_V" fail on case. The sequence that
  // types and then clicks without a token must be refused as a whole, before its first step types
  // anything.
  const Case cases[] = {
      {"tavo_pointer_action", R"({"snapshot_token":"snap_9_x","x":1,"y":2,"action":"Click"})",
       "INVALID_ARGUMENT: unsupported pointer action 'Click'"},
      {"tavo_pointer_action", R"({"x":1,"y":2})", "INVALID_ARGUMENT: missing or empty required string argument "
                                                  "'snapshot_token'"},
      {"tavo_pointer_action", R"({"snapshot_token":"snap_9_x","x":1,"y":2})", "SNAPSHOT_TOKEN_UNKNOWN"},
      {"tavo_scroll", R"({"snapshot_token":"snap_9_x","x":1,"y":2,"unit":"lines"})",
       "INVALID_ARGUMENT: unit must be 'pixels' or 'ticks', got 'lines'"},
      {"tavo_scroll", R"({"snapshot_token":"snap_9_x","x":1,"y":2,"unit":" ticks ","dy":1e37})",
       "INVALID_ARGUMENT: dx and dy must be finite after unit scaling"},
      {"tavo_keyboard_type", R"({"text":")" + big + R"("})", "MESSAGE_TOO_LARGE: text input exceeds 16 KiB cap"},
      {"tavo_keyboard_type", R"({"method":"clipboard"})",
       "INVALID_ARGUMENT: missing or empty required string argument 'text'"},
      {"tavo_keyboard_type", R"({"text":"x","method":" Unicode "})",
       "INVALID_ARGUMENT: method must be 'unicode', 'clipboard_ctrl_v', 'clipboard_shift_insert', or "
       "'clipboard_ctrl_shift_v', got 'Unicode'"},
      {"tavo_keyboard_key", R"({"key":"a","modifiers":"ctrl"})",
       "INVALID_ARGUMENT: 'modifiers' must be an array of strings"},
      {"tavo_keyboard_key", R"({"key":"a","modifiers":["ctrl","ctrl","ctrl","ctrl","ctrl","ctrl","ctrl","ctrl","alt"]})",
       "INVALID_ARGUMENT"},
      {"tavo_clipboard_set", R"({"text":"a\u0000b"})",
       "INVALID_ARGUMENT: 'text' must not contain NUL characters: the clipboard holds plain text"},
      {"tavo_paste_text", R"({"text":"a\u0000b"})",
       "INVALID_ARGUMENT: 'text' must not contain NUL characters: the clipboard holds plain text"},
      {"tavo_paste_text", R"({"text":"x","shortcut":"CTRL_V"})",
       "INVALID_ARGUMENT: shortcut must be 'auto', 'ctrl_v', 'cmd_v', 'shift_insert', or 'ctrl_shift_v', got "
       "'CTRL_V'"},
      {"tavo_action_sequence", R"({"steps":{}})", "INVALID_ARGUMENT: steps must be an array of 1..=8 actions"},
      {"tavo_action_sequence", R"({"steps":[]})", "INVALID_ARGUMENT: tavo_action_sequence requires between 1 and 8 steps"},
      {"tavo_action_sequence",
       R"({"steps":[{"kind":"wait"},{"kind":"wait"},{"kind":"wait"},{"kind":"wait"},{"kind":"wait"},{"kind":"wait"},
                    {"kind":"wait"},{"kind":"wait"},{"kind":"wait"}]})",
       "INVALID_ARGUMENT: tavo_action_sequence requires between 1 and 8 steps"},
      {"tavo_action_sequence", R"({"steps":[{"kind":"type","text":"x"},{"kind":"click","x":1,"y":1}]})",
       "SNAPSHOT_REQUIRED: click steps inside tavo_action_sequence require snapshot_token"},
      {"tavo_action_sequence", R"({"snapshot_token":"snap_9_x","steps":[{"kind":"Click"}]})",
       "SNAPSHOT_TOKEN_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Cut short because one row carries more than 16 KiB of text.
    SCOPED_TRACE(c.arguments.substr(0, 100));
    const std::string got = run(c.tool, c.arguments);
    if (c.error.find(':') == std::string::npos) {
      EXPECT_TRUE(got.starts_with(c.error + ": ")) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // Checked once for the whole table: a packet from any row, including the valid first step of a
  // refused sequence, fails here.
  EXPECT_TRUE(queued().empty());
}

TEST_F(InputToolsTest, EveryInputToolNeedsOperateModeAndEveryPressTheGuiGrant) {
  // The token is unknown on purpose: getting the scope error rather than SNAPSHOT_TOKEN_UNKNOWN
  // shows that the grant is checked first. A sequence that only waits is refused as well, though
  // it would press nothing.
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"tavo_pointer_action", R"({"snapshot_token":"snap_9_x","x":1,"y":2})"},
      {"tavo_scroll", R"({"snapshot_token":"snap_9_x","x":1,"y":2})"},
      {"tavo_keyboard_type", R"({"text":"x"})"},
      {"tavo_keyboard_key", R"({"key":"enter"})"},
      {"tavo_paste_text", R"({"text":"x"})"},
      {"tavo_action_sequence", R"({"steps":[{"kind":"wait"}]})"},
  };
  // The agent held a button when the host's grant went off: the release still lifts it.
  ASSERT_TRUE(client_input_session(client_)->send({ToolPacket::Pointer{10, 20, 1, false}}));
  (void)queued();
  // Same target id with the grant off, so the push stands for the host withdrawing permission in
  // mid-session.
  auto target = test::display_target("d0", 1920, 1080, gui_granted(false));
  hosts_->push_targets(client_, {target});
  for (const auto& [tool, arguments] : calls) {
    EXPECT_EQ(run(tool, arguments), "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'gui_input'")
        << tool;
  }
  EXPECT_TRUE(queued().empty());
  // Release is exempt from the grant; otherwise a button pressed before the withdrawal would stay
  // down.
  EXPECT_EQ(run("tavo_release_inputs", "{}"), R"({"host_id":"h","ok":true,"released":true})");
  EXPECT_EQ(queued(), (std::vector<ToolPacket>{{ToolPacket::Pointer{0, 0, 0, true}}}));
  ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("h", McpControlMode::view, std::nullopt, std::nullopt));
  for (const auto& [tool, arguments] : calls) EXPECT_TRUE(run(tool, arguments).starts_with("MODE_VIEW_ONLY: ")) << tool;
  // The exemption covers the grant only: view mode refuses a release like the other calls.
  EXPECT_TRUE(run("tavo_release_inputs", "{}").starts_with("MODE_VIEW_ONLY: "));
  EXPECT_TRUE(queued().empty());
}

TEST_F(InputToolsTest, ReleaseInputsPutsAnAgentsButtonAndKeysUp) {
  // A "down" and a key held by the agent's own sends.
  auto session = client_input_session(client_);
  // Sent through the client's own input session, which records what is held; the release tool
  // later works from that record.
  ASSERT_TRUE(session->send({ToolPacket::Pointer{10, 20, 1, false}}));
  ASSERT_TRUE(session->send({ToolPacket::HidKey{0xE1, 0x02, 0, true}}));
  ASSERT_TRUE(session->send({ToolPacket::Multitouch{{{0, 101, 5, 6, 1000}}, true}}));
  (void)queued();
  EXPECT_EQ(run("tavo_release_inputs", "{}"), R"({"host_id":"h","ok":true,"released":true})");
  // One packet undoes each press. The touch contact keeps its position 5, 6 while 101 becomes -1
  // and 1000 becomes 0.
  EXPECT_EQ(queued(), (std::vector<ToolPacket>{{ToolPacket::Pointer{0, 0, 0, true}},
                                              {ToolPacket::HidKey{0xE1, 0, 0, false}},
                                              {ToolPacket::Multitouch{{{0, -1, 5, 6, 0}}, true}}}));
  EXPECT_EQ(run("tavo_release_inputs", "{}"), R"({"host_id":"h","ok":true,"released":true})");
  EXPECT_TRUE(queued().empty()) << "a second release has nothing left to send";

  auto server = test::display_target("d0", 1920, 1080, gui_granted(true));
  // The GUI grant is still on, so this refusal comes from the node kind alone.
  server.capabilities.node_kind = records::RemoteNodeKind::LinuxServer;
  hosts_->push_targets(client_, {server});
  EXPECT_EQ(run("tavo_release_inputs", "{}"),
            "CAPABILITY_UNSUPPORTED: headless server has no GUI input device to release");
}

TEST_F(InputToolsTest, TypingCommitsTextAndWaitsForTheAcknowledgement) {
  // The count is in characters, not bytes: "é" takes two bytes in UTF-8, so the text is 6 bytes
  // long but reports 5.
  EXPECT_EQ(run("tavo_keyboard_type", R"({"text":"h\u00e9llo"})"),
            R"({"chars_typed":5,"confirmation":"delivered","method":"unicode","ok":true})");
  EXPECT_EQ(queued(), (std::vector<ToolPacket>{{ToolPacket::Text{"h\xC3\xA9llo"}}}));
}

TEST_F(InputToolsTest, APauseReachesADragUnderWay) {
  // The engine's pacer: the human's pause wakes the drag's sleep and the button goes up.
  auto session = client_input_session(client_);
  const auto target = client_->cached_targets().front();
  std::promise<McpResult<std::uint64_t>> done;
  // The coroutine uses the test's locals by reference, so the test must wait for the result before
  // it returns.
  auto drag = [&]() -> boost::asio::awaitable<void> {
    auto pacer = session_input_pacer(engine_->sessions(), "h", co_await boost::asio::this_coro::executor);
    done.set_value(
        co_await dispatch_drag_or_swipe_primitive(*session, *pacer, target, {0, 0}, {60000, 0}, kButtonLeft, 3000));
  };
  runtime_->spawn(drag());
  // The move and the press went out (a 3 s drag: its first step is 107 ms away).
  std::vector<ToolPacket> sent;
  // Polls until the move and the press are both out. Pausing earlier could stop the drag before
  // the press, leaving no button to lift. The 20 s limit keeps a drag that never starts from
  // hanging the loop.
  for (const auto until = std::chrono::steady_clock::now() + 20s; sent.size() < 2 && std::chrono::steady_clock::now() < until;) {
    for (auto& p : queued()) sent.push_back(std::move(p));
    std::this_thread::yield();
  }
  engine_->ui_set_human_pause("h", true);
  auto outcome = done.get_future().get();
  EXPECT_EQ(outcome.error().code, "PAUSED_BY_HUMAN");
  // Dirty, because the press had already gone out when the drag was cut off.
  EXPECT_TRUE(outcome.error().dirty);
  for (auto& p : queued()) sent.push_back(std::move(p));
  // Move, press and release at least; drag steps sent before the pause may add more, so only the
  // second and the last packet are compared.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1], (ToolPacket{ToolPacket::Pointer{0, 0, 1, false}}));
  EXPECT_EQ(sent.back(), (ToolPacket{ToolPacket::Pointer{0, 0, 0, true}}));
}

}  // namespace
}  // namespace tavo::remote::mcp_core
