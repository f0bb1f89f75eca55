#include "remote/mcp_core/executor.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>

#include "base/runtime.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/tool_bodies.hpp"
#include "remote/mcp_core/tool_call.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using test::display_target;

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
  std::vector<std::string_view> built;
  for (const std::string_view name : mcp_tool_names()) {
    SCOPED_TRACE(name);
    const bool sensitive = is_sensitive_or_mutating_mcp_tool(name);
    gated += sensitive;
    if (find_tool_body(name)) {
      if (sensitive) {
        // A built body behind the gate is refused on a session without end-to-end encryption.
        end_to_end_ = false;
        EXPECT_EQ(run(std::string(name), R"({"x":{"bad":[1,2]},"path":7})"),
                  "E2EE_REQUIRED: tool '" + std::string(name) + "' requires an end-to-end encrypted TRP session");
      } else {
        built.push_back(name);  // run last: their bodies may let the host go
      }
      continue;
    }
    for (const bool flag : {true, false}) {
      end_to_end_ = flag;
      // An argument no body would take: the gate answers before any argument is read.
      const std::string got = run(std::string(name), R"({"x":{"bad":[1,2]},"path":7})");
      if (sensitive && !flag) {
        EXPECT_EQ(got, "E2EE_REQUIRED: tool '" + std::string(name) + "' requires an end-to-end encrypted TRP session");
      } else {
        EXPECT_EQ(got, "NOT_BUILT: tool '" + std::string(name) + "' is not built yet");
      }
    }
  }
  EXPECT_EQ(gated, 34);
  EXPECT_EQ(engine_->sessions().last_active_host(), "h") << "the gate's resolution binds the host";
  end_to_end_ = false;
  // Those behind the gate first, while the host is still connected.
  std::ranges::stable_partition(built, is_sensitive_or_mutating_mcp_tool);
  for (const std::string_view name : built) {
    SCOPED_TRACE(name);
    // A built body behind the gate is refused on a plain session all the same.
    EXPECT_EQ(run(std::string(name), R"({"mode":"view"})").starts_with("E2EE_REQUIRED"),
              is_sensitive_or_mutating_mcp_tool(name));
  }
}

TEST(ToolBodies, EveryCatalogueToolHasOne) {
  for (const std::string_view name : mcp_tool_names()) EXPECT_NE(find_tool_body(name), nullptr) << name;
  EXPECT_EQ(find_tool_body("tavo_unknown"), nullptr);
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

// A body works on the session the gate checked: it does not resolve (or connect) again.
TEST_F(ExecutorTest, ABodyGetsTheGatesSession) {
  auto checked = hosts_->add_connected("h", {display_target("d0")});
  McpToolCall call{*engine_, "tavo_fs_list", json::parse(R"({"host_id":"other"})"), {}, 0, {}};
  call.resolved = McpResolvedTarget{checked, display_target("d0")};
  const auto given = runtime_->block_on(call.resolve());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->client, checked);
  EXPECT_EQ(hosts_->connects("other"), 0);
  call.resolved.reset();
  const auto fresh = runtime_->block_on(call.resolve());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code, "HOST_NOT_CONNECTED");
  EXPECT_EQ(hosts_->connects("other"), 1);
}

}  // namespace
}  // namespace tavo::remote::mcp_core
