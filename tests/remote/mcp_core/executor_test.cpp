#include "remote/mcp_core/executor.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>

#include "base/runtime.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/tool.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using test::display_target;
namespace records = proto::records;

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : runtime_(*Runtime::create(2)) {}

  // "CODE: message" of a failed call, else the result's compact text.
  std::string run(std::string name, std::string_view arguments) {
    const auto r = runtime_->block_on(
        executor_->execute_tool_inner(*engine_, std::move(name), json::parse(arguments), std::chrono::steady_clock::now()));
    return r ? compact_json(r->result) : r.error().code + ": " + r.error().message;
  }

  std::atomic<bool> end_to_end_{true};
  test::TempDir dir_{"tavo-mcp-executor"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
  std::shared_ptr<McpToolExecutor> executor_ = make_mcp_tool_executor(
      {.session_is_end_to_end = [this](const client::TrpRemoteClient&) { return end_to_end_.load(); }});
  std::shared_ptr<McpAdapterEngine> engine_ = McpAdapterEngine::create(hosts_, {.executor = executor_});
  std::unique_ptr<Runtime> runtime_;
};

// Every catalogue name, with the session end-to-end encrypted and not: the tools that
// expose or change remote state are refused on a plain session before their body runs;
// the others never look at it.
TEST_F(ExecutorTest, TheGateOverEveryTool) {
  hosts_->add_connected("h", {display_target("d0")});
  int gated = 0;
  std::vector<std::string_view> open;
  for (const std::string_view name : mcp_tool_names()) {
    SCOPED_TRACE(name);
    if (!is_sensitive_or_mutating_mcp_tool(name)) {
      open.push_back(name);  // run last: their bodies may let the host go
      continue;
    }
    ++gated;
    // An argument no body would take: the gate answers before any argument is read.
    end_to_end_ = false;
    EXPECT_EQ(run(std::string(name), R"({"x":{"bad":[1,2]},"path":7})"),
              "E2EE_REQUIRED: tool '" + std::string(name) + "' requires an end-to-end encrypted TRP session");
  }
  EXPECT_EQ(gated, 34);
  EXPECT_EQ(engine_->sessions().last_active_host(), "h") << "the gate's resolution binds the host";
  for (const std::string_view name : open) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(run(std::string(name), R"({"mode":"view"})").starts_with("E2EE_REQUIRED"));
  }
}

// What the executor checks before a body, in its order: the host's resolution, the tool's
// first argument check, the gate, the screen need and the scope; a bad argument only the
// body reads comes last.
TEST_F(ExecutorTest, ChecksComeBeforeTheBodyInTheirOrder) {
  records::McpTargetCapabilities all;
  all.mcp_allowed = all.allow_terminal_exec = all.allow_file_read = all.allow_file_write = true;
  all.allow_screen_capture = all.allow_gui_input = true;
  records::McpTargetCapabilities granted_nothing;
  granted_nothing.mcp_allowed = true;
  auto server = display_target("server", 1920, 1080, all);
  server.capabilities.node_kind = records::RemoteNodeKind::LinuxServer;
  hosts_->add_connected("h", {display_target("gui", 1920, 1080, all), display_target("headless", 0, 1080, all), server,
                              display_target("denied", 1920, 1080, granted_nothing), display_target("none")});
  ASSERT_TRUE(engine_->ui_set_allow_agent_operate(true));
  const std::string gui_headless =
      "CAPABILITY_UNSUPPORTED: headless Linux server does not support GUI pointer/keyboard injection; use tavo_term_* "
      "or tavo_exec_command";
  struct Case {
    const char* tool;
    McpControlMode mode;
    const char* arguments;
    std::string outcome;
  };
  using M = McpControlMode;
  const Case cases[] = {
      {"tavo_pointer_action", M::view, R"({"target_id":"headless"})",
       "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='operate' first"},
      {"tavo_pointer_action", M::operate, R"({"target_id":"headless"})", gui_headless},
      {"tavo_pointer_action", M::operate, R"({"target_id":"server"})", gui_headless},
      {"tavo_pointer_action", M::operate, R"({"target_id":"denied"})",
       "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'gui_input'"},
      {"tavo_pointer_action", M::operate, R"({"target_id":"gui"})",
       "INVALID_ARGUMENT: missing or empty required string argument 'snapshot_token'"},
      {"tavo_screen_capture", M::view, R"({"target_id":"headless","rect":7})",
       "CAPABILITY_UNSUPPORTED: target is a headless server with zero graphical display; use tavo_exec_command or "
       "tavo_term_*"},
      {"tavo_capture_displays", M::view, R"({"target_id":"server"})",
       "CAPABILITY_UNSUPPORTED: headless server has no graphical displays; use tavo_exec_command or tavo_term_*"},
      {"tavo_screen_capture", M::view, R"({"target_id":"denied","rect":7})",
       "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'screen_capture'"},
      {"tavo_tunnel_close", M::view, R"({"target_id":"gui"})",
       "INVALID_ARGUMENT: tavo_tunnel_close requires either 'tunnel_id' or 'all': true"},
      {"tavo_tunnel_close", M::view, R"({"target_id":"gui","all":true})",
       "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='background' (or "
       "mode='operate') first"},
      {"tavo_exec_command", M::view, R"({"target_id":"gui","lease_mode":"Operate"})",
       "INVALID_ARGUMENT: lease_mode must be 'background' or 'operate', got 'Operate'"},
      {"tavo_exec_command", M::view, R"({"target_id":"denied","lease_mode":"operate"})",
       "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'terminal_exec'"},
      {"tavo_exec_command", M::view, R"({"target_id":"gui","lease_mode":"operate"})",
       "INVALID_ARGUMENT: command must be a non-empty string"},
      {"tavo_fs_read_text", M::view, R"({"target_id":"none"})",
       "MCP_SCOPE_DENIED: controlled host has not enabled AI MCP control in Security Center"},
      {"tavo_fs_read_text", M::view, R"({"target_id":"gui","path":5})",
       "INVALID_ARGUMENT: missing or empty required string argument 'path'"},
      {"tavo_release_inputs", M::operate, R"({"target_id":"server"})",
       "CAPABILITY_UNSUPPORTED: headless server has no GUI input device to release"},
      {"tavo_clipboard_set", M::background, R"({"target_id":"gui"})",
       "MODE_BACKGROUND_NO_GUI: session is in 'background' mode to avoid disturbing the human user's mouse, "
       "keyboard, clipboard, or screen; call tavo_set_mode(mode='operate') if GUI control is intended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("h", c.mode, std::nullopt, std::nullopt));
    EXPECT_EQ(run(c.tool, c.arguments), c.outcome);
  }
  ASSERT_TRUE(engine_->ui_set_human_pause("h", true));
  EXPECT_EQ(run("tavo_term_list", R"({"target_id":"gui"})"), "PAUSED_BY_HUMAN: human user paused AI access on this host");
}

TEST_F(ExecutorTest, GateResolutionErrorsComeFirst) {
  EXPECT_EQ(run("tavo_system_state", "{}"),
            "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  hosts_->add_connected("a", {display_target("d0")});
  hosts_->add_connected("b", {});
  end_to_end_ = false;
  EXPECT_EQ(run("tavo_fs_list", R"({"path":5})"), "AMBIGUOUS_HOST: multiple hosts are connected; specify 'host_id' explicitly");
  EXPECT_EQ(run("tavo_fs_list", R"({"host_id":"b"})"), "TARGET_NOT_FOUND: host 'b' exposed zero targets");
  EXPECT_EQ(run("tavo_fs_list", R"({"host_id":" a ","target_id":"zz"})"), "TARGET_NOT_FOUND: target 'zz' not found on host 'a'");
}

TEST_F(ExecutorTest, NamesMatchExactly) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  const Case cases[] = {
      {"tavo_conect", "UNKNOWN_TOOL: unknown MCP tool 'tavo_conect'; did you mean 'tavo_connect'?"},
      {"TAVO_CONNECT", "UNKNOWN_TOOL: unknown MCP tool 'TAVO_CONNECT'; did you mean 'tavo_connect'?"},
      {" tavo_connect", "UNKNOWN_TOOL: unknown MCP tool ' tavo_connect'; did you mean 'tavo_connect'?"},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "UNKNOWN_TOOL: unknown MCP tool 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz'"},
      {"", "UNKNOWN_TOOL: unknown MCP tool ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.name, "{}"), c.outcome);
  }
  const auto r = runtime_->block_on(executor_->execute_tool_inner(*engine_, "tavo_conect", json::object{}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(compact_json(*r.error().details), R"({"did_you_mean":"tavo_connect"})");
  const auto none = runtime_->block_on(executor_->execute_tool_inner(*engine_, "zzzzzzzzzzzzzzzzzzzz", json::object{}, {}));
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().details);
  EXPECT_EQ(hosts_->connects(""), 0);
}

}  // namespace
}  // namespace tavo::remote::mcp_core
