#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using test::display_target;

class ResolutionTest : public ::testing::Test {
 protected:
  ResolutionTest() : runtime_(*Runtime::create(2)) {}

  // "host target" of the resolution, or "CODE: message".
  std::string resolve(std::string_view arguments) {
    const auto r = runtime_->block_on(engine_->resolve_client_and_target(json::parse(arguments)));
    if (!r) return r.error().code + ": " + r.error().message + (r.error().retryable ? " (retryable)" : "");
    return r->client->host_id() + " " + r->target.id;
  }
  std::uint64_t epoch(std::string_view host) { return engine_->sessions().triad_for(host).epoch; }

  test::TempDir dir_{"tavo-mcp-resolution"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
  std::shared_ptr<McpAdapterEngine> engine_ = McpAdapterEngine::create(hosts_);
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(ResolutionTest, ChoosingTheHost) {
  EXPECT_EQ(resolve("{}"), "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  auto a = hosts_->add_connected("a", {display_target("d0"), display_target("d1")});
  EXPECT_EQ(resolve(R"({"host_id":"   ","target_id":" "})"), "a d0") << "blank ids count as absent";
  EXPECT_EQ(resolve(R"({"host_id":7,"target_id":" d1 "})"), "a d1");
  EXPECT_EQ(engine_->sessions().last_active_host(), "a");
  EXPECT_EQ(epoch("a"), 1u) << "a connected host is taken as it is";

  hosts_->add_connected("b", {display_target("d0")});
  EXPECT_EQ(resolve("{}"), "AMBIGUOUS_HOST: multiple hosts are connected; specify 'host_id' explicitly")
      << "even with a last active host";
  EXPECT_EQ(resolve(R"({"host_id":" b "})"), "b d0");
  EXPECT_EQ(engine_->sessions().last_active_host(), "b");

  // Nothing connected: the last bound host is connected again, once, with a new epoch.
  ASSERT_TRUE(hosts_->disconnect_device("a"));
  ASSERT_TRUE(hosts_->disconnect_device("b"));
  EXPECT_FALSE(a->is_connected());
  hosts_->allow_connect("b", {display_target("d0")});
  EXPECT_EQ(resolve("{}"), "b d0");
  EXPECT_EQ(hosts_->connects("b"), 1);
  EXPECT_EQ(epoch("b"), 2u);
  EXPECT_NE(test::slurp(dir_ / "mcp_audit.jsonl").find(R"("host_id":"b","idem_key":null,"ok":true,"op":"mcp_resolution_connect")"),
            std::string::npos)
      << "a connect the agent did not name is in the log";
  EXPECT_EQ(resolve(R"({"host_id":"b"})"), "b d0");
  EXPECT_EQ(epoch("b"), 2u);

  // A named host that dropped is reconnected; one that cannot be hides the connect's error.
  ASSERT_TRUE(hosts_->disconnect_device("b"));
  EXPECT_EQ(resolve(R"({"host_id":"b"})"), "b d0");
  EXPECT_EQ(epoch("b"), 3u);
  EXPECT_EQ(resolve(R"({"host_id":" a"})"), "HOST_NOT_CONNECTED: host 'a' is not connected; call tavo_connect first");
  EXPECT_EQ(hosts_->connects("a"), 1);
  EXPECT_EQ(engine_->sessions().last_active_host(), "b");

  // Unbound, nothing to reconnect.
  engine_->unmark_host_bound("b");
  ASSERT_TRUE(hosts_->disconnect_device("b"));
  EXPECT_EQ(resolve("{}"), "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  EXPECT_EQ(hosts_->connects("b"), 2);
}

TEST_F(ResolutionTest, ChoosingTheTarget) {
  auto empty = hosts_->add_connected("empty", {});
  EXPECT_EQ(resolve(R"({"host_id":"empty"})"), "TARGET_NOT_FOUND: host 'empty' exposed zero targets");
  EXPECT_TRUE(engine_->has_active_bound_session("empty")) << "bound before the target failed";
  auto h = hosts_->add_connected("h", {display_target("d0", 1920, 1080), display_target("d1")});
  EXPECT_EQ(resolve(R"({"host_id":"h","target_id":"D1"})"), "TARGET_NOT_FOUND: target 'D1' not found on host 'h'");

  // The same size twice: no bump; another size: one bump on the next resolution.
  EXPECT_EQ(resolve(R"({"host_id":"h"})"), "h d0");
  EXPECT_EQ(resolve(R"({"host_id":"h"})"), "h d0");
  EXPECT_EQ(epoch("h"), 1u);
  hosts_->push_targets(h, {display_target("d0", 1280, 720), display_target("d1")});
  EXPECT_EQ(resolve(R"({"host_id":"h"})"), "h d0");
  EXPECT_EQ(resolve(R"({"host_id":"h"})"), "h d0");
  EXPECT_EQ(epoch("h"), 2u);
  EXPECT_EQ(resolve(R"({"host_id":"h","target_id":"d1"})"), "h d1");
  EXPECT_EQ(epoch("h"), 2u) << "a target seen first is only recorded";

  // The sizes are forgotten with the sessions.
  engine_->reset_all_sessions();
  hosts_->push_targets(h, {display_target("d0", 800, 600)});
  EXPECT_EQ(resolve(R"({"host_id":"h"})"), "h d0");
  EXPECT_EQ(epoch("h"), 1u);
}

TEST_F(ResolutionTest, ScopesFailClosed) {
  proto::records::McpTargetCapabilities all{.mcp_allowed = true,
                                            .allow_terminal_exec = true,
                                            .allow_file_read = true,
                                            .allow_file_write = true,
                                            .allow_screen_capture = true,
                                            .allow_gui_input = true};
  auto off = all;
  off.mcp_allowed = false;
  auto no_write = all;
  no_write.allow_file_write = false;
  const std::string not_enabled = "controlled host has not enabled AI MCP control in Security Center";
  struct Case {
    std::optional<proto::records::McpTargetCapabilities> scopes;
    const char* permission;
    std::string error;  // empty: granted
  };
  const Case cases[] = {
      {std::nullopt, "file_read", not_enabled},
      {off, "file_read", not_enabled},
      {off, "anything", not_enabled},
      {all, "terminal_exec", ""},
      {all, "file_read", ""},
      {all, "file_write", ""},
      {all, "screen_capture", ""},
      {all, "gui_input", ""},
      {all, "anything", "controlled host has not granted MCP permission 'anything'"},
      {all, "Gui_input", "controlled host has not granted MCP permission 'Gui_input'"},
      {no_write, "file_write", "controlled host has not granted MCP permission 'file_write'"},
      {no_write, "file_read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permission);
    const auto r = check_target_mcp_scope(display_target("d", 1, 1, c.scopes), c.permission);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    if (!r) EXPECT_EQ(r.error().code, "MCP_SCOPE_DENIED");
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
