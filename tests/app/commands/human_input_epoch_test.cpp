// The page's input reaches a host on two roads, the input commands and the frame socket;
// on both, an MCP agent operating that host sees its epoch raised, so that the agent's
// snapshot tokens from before the human's input are refused.
#include <gtest/gtest.h>

#include <atomic>

#include "app/agent/backend_host.hpp"
#include "app/startup/setup_services.hpp"
#include "live_command_fixture.hpp"
#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::app::commands {
namespace {

namespace fw = remote::frame_ws::testing;
using remote::mcp_core::McpControlMode;

class HumanInputEpoch : public test::LiveCommandFixture {
 protected:
  void SetUp() override {
    LiveCommandFixture::SetUp();
    connect_as("h1");
    // The engine's clock moves only when the test says, past the 500 ms between raises.
    engine_ = remote::mcp_core::McpAdapterEngine::create(
        agent::AppMcpBackendHost::app_bound(state_),
        {.monotonic_clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s_.load())); }});
    state_->mcp_engine.install(engine_);
  }
  void TearDown() override {
    state_->mcp_engine.clear();
    engine_.reset();
    LiveCommandFixture::TearDown();
  }
  std::uint64_t epoch() { return engine_->sessions().triad_for("h1").epoch; }
  void operate() {
    engine_->ui_set_allow_agent_operate(true);
    ASSERT_TRUE(
        engine_->sessions().apply_control_mode_and_lease("h1", McpControlMode::operate, std::nullopt, std::nullopt));
  }

  CommandDispatcher async_{handles_, built_sync_bodies(), built_async_bodies()};
  std::atomic<long long> now_s_{1000};
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_;
};

TEST_F(HumanInputEpoch, InputCommandsRaiseItWhileAnAgentOperates) {
  const auto start = epoch();
  EXPECT_EQ(call("send_remote_nav", R"({"hostId":"h1","nav":"home"})"), "null");
  EXPECT_EQ(epoch(), start) << "a host in view mode keeps its epoch";
  operate();
  const std::pair<const char*, const char*> inputs[] = {
      {"send_remote_pointer", R"({"hostId":"h1","relative":true,"buttons":0,"xOrDx":1,"yOrDy":1})"},
      {"send_remote_wheel", R"({"hostId":"h1","lineUnits":true,"dx":0,"dy":1})"},
      {"send_remote_gamepad", R"({"hostId":"h1","buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})"},
      {"send_remote_hid_key", R"({"hostId":"h1","usbHidUsage":4,"pressed":false})"},
      {"send_remote_nav", R"({"hostId":"h1","nav":"home"})"},
      {"send_remote_text", R"({"hostId":"h1","text":"a"})"},
      {"send_remote_multitouch", R"({"hostId":"h1","slots":[],"normalized":true})"},
      {"send_remote_domain_event",
       R"({"hostId":"h1","targetId":"t","event":{"kind":"tap","slot":0,"x_norm":0,"y_norm":0,"pressed":false}})"},
  };
  for (const auto& [name, payload] : inputs) {
    SCOPED_TRACE(name);
    now_s_ += 1;
    const auto before = epoch();
    (void)call(name, payload);
    EXPECT_EQ(epoch(), before + 1);
  }
  // The asynchronous ones: the epoch is raised before the host answers.
  for (const auto& [name, payload] : {std::pair{"send_remote_key_combo", R"({"hostId":"h1","targetId":"t","combo":"ctrl+c"})"},
                                      std::pair{"set_remote_clipboard", R"({"hostId":"h1","targetId":"t","text":"x"})"}}) {
    SCOPED_TRACE(name);
    now_s_ += 1;
    const auto before = epoch();
    (void)test::run_async_command(async_, name, payload, rt_->executor());
    EXPECT_EQ(epoch(), before + 1);
  }
}

TEST_F(HumanInputEpoch, FrameSocketInputRaisesItWhileAnAgentOperates) {
  const std::uint16_t port = startup::spawn_frame_ws_server_for(*rt_, state_, {});
  ASSERT_NE(port, 0);
  fw::RawClient page(port);
  ASSERT_TRUE(page.send(fw::upgrade_request(port) + fw::auth_message(state_->frame_ws_tickets->issue("h1"))));
  ASSERT_TRUE(page.read_head().starts_with("HTTP/1.1 101"));
  proto::wire::TrpInputPacket nav{proto::wire::TrpInputPacket::Nav{proto::wire::NavActionCode::Home}};
  std::vector<std::uint8_t> bytes(2);
  ASSERT_TRUE(proto::wire::TrpInputPacket::encode(nav, bytes));
  const std::string packet = fw::client_frame(2, std::string(bytes.begin(), bytes.end()));
  // A ping's answer comes after the packet before it was handled.
  const auto send_and_settle = [&] {
    ASSERT_TRUE(page.send(packet + fw::client_frame(9, "p")));
    for (int frames = 0; frames < 64; ++frames) {
      if (page.read_frame().first == 10) return;
    }
    FAIL() << "no pong";
  };
  const auto start = epoch();
  send_and_settle();
  EXPECT_EQ(epoch(), start);
  operate();
  now_s_ += 1;
  send_and_settle();
  EXPECT_EQ(epoch(), start + 1);
}

}  // namespace
}  // namespace tavo::app::commands
