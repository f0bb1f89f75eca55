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
