// The MCP commands of the page over the program's engine (made as start-up makes it), and
// over a state without one: the pause and the allow switch reach the engine, or are
// stored as the local policy; the gateway switch starts the real loopback gateway once.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>

#include "app/commands/command_test_support.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/startup/setup_services.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "remote/cloud/http_client.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::agent {
namespace {

class EngineSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::isolated_state(dir_.path());
    handles_->set_state(state_);
  }

  void fill() {
    state_->mcp_engine.install(create_gui_mcp_engine(AppMcpBackendHost::app_bound(state_)));
  }
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine() { return state_->mcp_engine.current(); }
  boost::json::value call(std::string_view name, std::string_view payload) {
    return boost::json::parse(test::call_command(dispatcher_, name, payload));
  }
  remote::vault::PersistedMcpLocalPolicy policy() { return remote::vault::load_mcp_local_policy(state_->data_dir); }
  /// The status the gateway on `port` answers a ping with, the token shown; 0 for none.
  unsigned ping_status(std::uint16_t port) {
    auto rt = Runtime::create(1, "engine-slot-test");
    auto client = remote::cloud::HttpClient::build({});
    if (!rt || !client) return 0;
    remote::cloud::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    request.headers.push_back({"Authorization", "Bearer " + mcp::resolve_or_create_mcp_token(state_->data_dir), true});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const auto reply = (*rt)->block_on((*client)->send(std::move(request)));
    return reply ? reply->status : 0;
  }

  test::TempDir dir_{"tavo-mcp-slot"};
  std::shared_ptr<RemoteAppState> state_;
  std::shared_ptr<commands::CommandHandles> handles_ = std::make_shared<commands::CommandHandles>();
  commands::CommandDispatcher dispatcher_{handles_, commands::built_sync_bodies()};
};

TEST_F(EngineSlot, ThePauseAndTheAllowSwitchReachTheEngine) {
  fill();
  EXPECT_EQ(boost::json::serialize(call("set_mcp_human_pause", R"({"hostId":"  host-a ","paused":true})")),
            R"({"mode":"view","paused":true,"holder":"human","epoch":2})");
  const auto states = call("get_mcp_control_states", "{}");
  ASSERT_TRUE(states.is_array());
  ASSERT_EQ(states.as_array().size(), 1u);
  EXPECT_EQ(states.as_array()[0].at("host_id"), "host-a");  // trimmed
  EXPECT_EQ(states.as_array()[0].at("paused"), true);

  EXPECT_EQ(call("set_mcp_human_pause", R"({"hostId":"","paused":true})").at("paused"), true);
  EXPECT_TRUE(engine()->ui_global_human_paused());
  EXPECT_TRUE(policy().global_paused);

  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":true})").at("allow_agent_operate"), true);
  EXPECT_TRUE(engine()->ui_allow_agent_operate());
  EXPECT_EQ(call("get_mcp_gateway_status", "{}").at("allow_agent_operate"), true);
}

TEST_F(EngineSlot, WithoutAnEngineOnlyWhatCanBeStoredIsSaidToBe) {
  struct Case {
    std::string_view payload;
    bool paused;
    bool stored_global;
  };
  const Case cases[] = {
      {R"({"hostId":" host-a ","paused":true})", false, false},
      {R"({"hostId":"  ","paused":true})", true, true},
      {R"({"hostId":"*","paused":false})", false, false},
      {R"({"hostId":"__global__","paused":true})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto reply = call("set_mcp_human_pause", c.payload);
    EXPECT_EQ(boost::json::serialize(reply), std::string(R"({"mode":"view","paused":)") +
                                                 (c.paused ? "true" : "false") +
                                                 R"(,"holder":"none","epoch":1})");
    EXPECT_EQ(policy().global_paused, c.stored_global);
  }
  EXPECT_EQ(boost::json::serialize(call("get_mcp_control_states", "{}")), "[]");
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":true})").at("allow_agent_operate"), true);
  EXPECT_TRUE(policy().allow_agent_operate);
  // The engine made next takes the stored switches.
  fill();
  EXPECT_TRUE(engine()->ui_allow_agent_operate());
  EXPECT_TRUE(engine()->ui_global_human_paused());
}

TEST_F(EngineSlot, TurningTheGatewayOnStartsItOnceAndOffStopsItsService) {
  fill();
  std::atomic<int> starts{0};
  handles_->set_mcp_gateway_starter([&](const std::shared_ptr<RemoteAppState>& state) {
    starts.fetch_add(1);
    return startup::spawn_mcp_gateway_for(state, {});
  });
  const auto on = call("set_mcp_gateway_enabled", R"({"enabled":true})");
  EXPECT_EQ(on.at("running"), true);
  const auto port = static_cast<std::uint16_t>(on.at("port").as_int64());
  EXPECT_NE(port, 0);
  EXPECT_NE(port, kPreferredHostPort);
  EXPECT_EQ(state_->mcp_gateway_port.load(), port);
  EXPECT_EQ(on.at("http_url").as_string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(test::slurp(state_->data_dir / mcp::kMcpPortFile), std::to_string(port));

  EXPECT_EQ(ping_status(port), 200u);

  // The gateway answers by the state's switch: turned off, it serves no more.
  EXPECT_EQ(call("set_mcp_gateway_enabled", R"({"enabled":false})").at("running"), false);
  EXPECT_FALSE(policy().gateway_enabled);
  EXPECT_EQ(ping_status(port), 503u);
  EXPECT_EQ(call("set_mcp_gateway_enabled", R"({"enabled":true})").at("port"), port);
  EXPECT_EQ(ping_status(port), 200u);
  EXPECT_EQ(starts.load(), 1);
}

}  // namespace
}  // namespace tavo::app::agent
