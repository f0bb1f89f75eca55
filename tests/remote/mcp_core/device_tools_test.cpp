#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <future>
#include <set>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using test::display_target;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

proto::records::RemoteTargetSummary terminal_target(std::string id, std::string home) {
  auto t = display_target(std::move(id));
  proto::records::TerminalTargetCapabilities terminal;
  terminal.known_paths = proto::records::KnownUserPaths{home, home + "/Desktop", home + "/Downloads", std::nullopt, "/tmp"};
  t.capabilities.terminal = std::move(terminal);
  return t;
}

class DeviceToolsTest : public ::testing::Test {
 protected:
  DeviceToolsTest() : runtime_(*Runtime::create(2)) {
    EXPECT_TRUE(vault::save_mcp_local_policy(dir_.path(), {false, true, false}));
    McpEngineOptions options;
    options.monotonic_clock = [this] { return now_.load(); };
    engine_ = McpAdapterEngine::create(hosts_, std::move(options));
  }

  McpToolOutcome call(std::string_view name, std::string_view arguments) {
    return runtime_->block_on(make_mcp_tool_executor()->execute_tool_inner(*engine_, std::string(name),
                                                                             json::parse(arguments), Clock::now()));
  }
  // "CODE: message" of a failure, else the result's compact text.
  std::string run(std::string_view name, std::string_view arguments) {
    const auto r = call(name, arguments);
    if (r) EXPECT_EQ(r->delivery, IdemDeliveryState::Acked);
    return r ? compact_json(r->result) : r.error().code + ": " + r.error().message;
  }
  json::value result(std::string_view name, std::string_view arguments) {
    auto r = call(name, arguments);
    EXPECT_TRUE(r) << r.error().code << ": " << r.error().message;
    return r ? r->result : json::value();
  }
  // The mode and lease of a connect or set_mode result, or its failure.
  std::string mode_and_lease(std::string_view name, std::string_view arguments) {
    const auto r = call(name, arguments);
    if (!r) return r.error().code + ": " + r.error().message;
    return std::string(r->result.at("mode").as_string()) + " " + compact_json(r->result.at("mode_lease_remaining_ms"));
  }

  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
  test::TempDir dir_{"tavo-mcp-device-tools"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
  std::shared_ptr<McpAdapterEngine> engine_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(DeviceToolsTest, ConnectArguments) {
  hosts_->allow_connect("h", {display_target("d0")});
  struct Case {
    const char* arguments;
    std::string outcome;
  };
  const std::string no_host = "INVALID_ARGUMENT: tavo_connect requires 'host_id'";
  const Case cases[] = {
      {R"({})", no_host},
      {R"({"host_id":7,"addr":"h"})", no_host},
      {R"({"host_id":"  ","addr":"h"})", no_host},
      {R"({"addr":" h "})", "view null"},
      {R"({"host_id":"h","mode":"Operate"})", "INVALID_ARGUMENT: mode must be 'view', 'background', or 'operate'"},
      {R"({"host_id":"h","fallback_mode":"operate"})",
       "INVALID_ARGUMENT: fallback_mode must be 'view' or 'background', got 'operate'"},
      {R"({"host_id":"h","mode":"background","ttl_ms":50})", "background 100"},
      {R"({"host_id":"h","mode":"background","ttl_ms":100000000})", "background 86400000"},
      {R"({"host_id":"h"})", "background 86400000"},
      {R"({"host_id":"h","mode":"","ttl_ms":5})", "background 86400000"},
      {R"({"host_id":"h","mode":" operate ","ttl_ms":0})", "operate null"},
      {R"({"host_id":"h","mode":"operate","ttl_ms":-5})", "operate null"},
      {R"({"host_id":"h","mode":"operate","ttl_ms":1.5})", "operate null"},
      {R"({"host_id":"h","mode":"view","ttl_ms":500})", "view null"},
      {R"({"host_id":"nobody"})", "CREDENTIAL_REQUIRED: no saved credential for 'nobody'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(mode_and_lease("tavo_connect", c.arguments), c.outcome);
  }
  EXPECT_EQ(hosts_->connects("h"), 9);
  EXPECT_EQ(engine_->sessions().triad_for("h").epoch, 10u) << "every connect raises the epoch";
  EXPECT_EQ(engine_->sessions().last_active_host(), "h");
}

TEST_F(DeviceToolsTest, ConnectRecordAndRefusals) {
  hosts_->allow_connect("h", {display_target("plain"), terminal_target("term", "/home/u")});
  const auto record = result("tavo_connect", R"({"host_id":"h","mode":"operate","ttl_ms":2000,"fallback_mode":"background"})");
  EXPECT_EQ(compact_json(record.at("session_state")),
            R"({"epoch":2,"fallback_mode":"background","holder":"agent","mode":"operate","mode_lease_remaining_ms":2000,"paused":false})");
  EXPECT_EQ(record.at("host_name"), "name of h");
  EXPECT_EQ(record.at("host_platform"), "linux");
  EXPECT_EQ(record.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(record.at("rtt_ms"), 7);
  EXPECT_EQ(record.at("host_identity_pubkey_hex").as_string(), std::string(64, 'a').c_str());
  EXPECT_EQ(record.at("known_paths").at("home"), "/home/u");
  ASSERT_EQ(record.at("targets").as_array().size(), 2u);
  EXPECT_EQ(record.at("targets").at(1).at("id"), "term");
  EXPECT_TRUE(compact_json(record).starts_with(R"({"host_id":"h","host_identity_pubkey_hex")")) << "keys in byte order";

  // Connecting again without a mode keeps the mode and its lease.
  now_.store(now_.load() + 500ms);
  EXPECT_EQ(mode_and_lease("tavo_connect", R"({"host_id":"h"})"), "operate 1500");

  // Refusals before any connection attempt.
  engine_->ui_set_allow_agent_operate(false);
  EXPECT_EQ(run("tavo_connect", R"({"host_id":"g","mode":"background"})"),
            "PERM_VIEW_ONLY: human user locked this controller to View-Only mode in TaVo Remote settings; agent "
            "cannot connect in background or operate mode");
  engine_->ui_set_human_pause("g", true);
  EXPECT_EQ(run("tavo_connect", R"({"host_id":"g"})"), "PAUSED_BY_HUMAN: human user paused AI access on this host");
  EXPECT_EQ(hosts_->connects("g"), 0);
  EXPECT_EQ(mode_and_lease("tavo_connect", R"({"host_id":"h","mode":"view"})"), "view null");
}

TEST_F(DeviceToolsTest, ListDevices) {
  hosts_->add_connected("live", {display_target("plain"), terminal_target("term", "/home/live")});
  auto dropped = hosts_->add_connected("dropped", {terminal_target("term", "/home/dropped")});
  dropped->disconnect();
  ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("live", McpControlMode::background, 3000, std::nullopt));
  hosts_->set_devices({
      json::parse(R"({"host_id":" live ","connected":false,"known_paths":{"home":"stale"}})").as_object(),
      json::parse(R"({"host_id":"   ","connected":false})").as_object(),
      json::parse(R"({"host_id":"dropped","connected":false,"known_paths":{"home":"own"}})").as_object(),
      json::parse(R"({"host_id":5,"targets":[{"capabilities":{"terminal":{"known_paths":{"home":"t"}}}}]})").as_object(),
      json::parse(R"({"source":"bookmark"})").as_object(),
  });
  const auto listed = result("tavo_list_devices", R"({"ignored":true})");
  EXPECT_EQ(hosts_->refreshes(), 1);
  const auto& devices = listed.at("devices").as_array();
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[0].at("connected"), true);
  EXPECT_EQ(devices[0].at("known_paths").at("home"), "/home/live") << "a live client's paths win";
  EXPECT_EQ(devices[0].at("mode"), "background");
  EXPECT_EQ(devices[0].at("mode_lease_remaining_ms"), 3000);
  const std::string fresh = R"("mode":"view","mode_lease_remaining_ms":null,"session_state":{"epoch":1,"holder":"none","mode":"view","paused":false})";
  EXPECT_EQ(compact_json(devices[1]), R"({"connected":false,"host_id":"   ","known_paths":null,)" + fresh + "}");
  EXPECT_EQ(devices[2].at("connected"), false) << "a dropped client is not connected";
  EXPECT_EQ(devices[2].at("known_paths").at("home"), "own");
  EXPECT_EQ(devices[3].at("known_paths").at("home"), "t");
  EXPECT_EQ(compact_json(devices[4]), R"({"known_paths":null,)" + fresh + R"(,"source":"bookmark"})");
  EXPECT_EQ(engine_->sessions().triad_for("live").mode_lease_remaining_ms, 3000u) << "listing does not slide";
}

TEST_F(DeviceToolsTest, DisconnectNeverConnects) {
  hosts_->allow_connect("a", {display_target("d0")});
  hosts_->allow_connect("b", {display_target("d0")});
  EXPECT_EQ(run("tavo_disconnect", "{}"),
            "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  ASSERT_TRUE(call("tavo_connect", R"({"host_id":"a","mode":"operate","ttl_ms":1000})"));
  ASSERT_TRUE(call("tavo_connect", R"({"host_id":"b"})"));
  EXPECT_EQ(run("tavo_disconnect", "{}"), "AMBIGUOUS_HOST: multiple hosts are connected; specify 'host_id' explicitly");
  EXPECT_EQ(run("tavo_disconnect", R"({"host_id":" a "})"), R"({"host_id":"a","ok":true})");
  const auto a = engine_->sessions().triad_for("a");
  EXPECT_EQ(std::tuple(a.mode, a.epoch, a.mode_lease_remaining_ms),
            std::tuple(McpControlMode::view, 3u, std::optional<std::uint64_t>()));
  EXPECT_EQ(run("tavo_disconnect", "{}"), R"({"host_id":"b","ok":true})") << "the only connected host";
  EXPECT_EQ(run("tavo_set_mode", R"({"mode":"view"})"),
            "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect")
      << "the last bound host is forgotten";
  // A bound host whose connection dropped is let go without reconnecting it.
  ASSERT_TRUE(call("tavo_connect", R"({"host_id":"a"})"));
  ASSERT_TRUE(hosts_->disconnect_device("a"));
  EXPECT_EQ(run("tavo_disconnect", "{}"), R"({"host_id":"a","ok":true})") << "the last bound host";
  EXPECT_FALSE(engine_->has_active_bound_session("a"));
  EXPECT_EQ(run("tavo_disconnect", R"({"host_id":"never"})"), R"({"host_id":"never","ok":true})");
  EXPECT_EQ(hosts_->connects("a"), 2);
  EXPECT_EQ(hosts_->connects("never"), 0);
  EXPECT_EQ(hosts_->disconnects("a"), 3);
  engine_->ui_set_human_pause("", true);
  EXPECT_EQ(run("tavo_disconnect", R"({"host_id":"a"})"), "PAUSED_BY_HUMAN: human user paused AI access on this host");
}

TEST_F(DeviceToolsTest, SetMode) {
  EXPECT_EQ(run("tavo_set_mode", R"({"mode":"Operate"})"),
            "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  hosts_->add_connected("h", {display_target("d0")});
  struct Case {
    const char* arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"mode":"Operate"})", "INVALID_ARGUMENT: mode must be 'view', 'background', or 'operate'"},
      {R"({})", "INVALID_ARGUMENT: mode must be 'view', 'background', or 'operate'"},
      {R"({"mode":"operate","target_id":"nope"})", "TARGET_NOT_FOUND: target 'nope' not found on host 'h'"},
      {R"({"mode":" operate "})", "operate null"},
      {R"({"mode":"background","ttl_ms":50,"fallback_mode":"background"})", "background 100"},
      {R"({"mode":"background","ttl_ms":"5000"})", "background null"},
      {R"({"mode":"view","ttl_ms":5000})", "view null"},
      {R"({"mode":"operate","fallback_mode":"operate"})",
       "INVALID_ARGUMENT: fallback_mode must be 'view' or 'background', got 'operate'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(mode_and_lease("tavo_set_mode", c.arguments), c.outcome);
  }
  EXPECT_EQ(engine_->sessions().triad_for("h").epoch, 1u) << "a mode change keeps the epoch";
  EXPECT_EQ(run("tavo_set_mode", R"({"mode":"operate"})").find(R"("host_id":"h")"), 1u);
  engine_->ui_set_allow_agent_operate(false);
  EXPECT_EQ(run("tavo_set_mode", R"({"mode":"background"})"),
            "PERM_VIEW_ONLY: human user locked this controller to View-Only mode in TaVo Remote settings; agent cannot "
            "self-elevate to background or operate");
  EXPECT_EQ(mode_and_lease("tavo_set_mode", R"({"mode":"view"})"), "view null");
  engine_->ui_set_human_pause("h", true);
  EXPECT_EQ(run("tavo_set_mode", R"({"mode":"view"})"),
            "PAUSED_BY_HUMAN: session is paused by human user; wait for human resume in TaVo Remote UI");
}

TEST_F(DeviceToolsTest, Capabilities) {
  EXPECT_EQ(run("tavo_capabilities", R"({"wait_for":"Bell"})"),
            "HOST_NOT_CONNECTED: no remote host is currently connected; call tavo_list_devices and tavo_connect");
  hosts_->add_connected("h", {display_target("plain"), terminal_target("term", "/home/h")});
  EXPECT_EQ(run("tavo_capabilities", R"({"wait_for":"Bell"})"),
            "INVALID_ARGUMENT: wait_for must be 'connected', 'resumed', or 'bell'");
  const auto plain = result("tavo_capabilities", R"({"wait_for":"  ","timeout_ms":-5})");
  EXPECT_EQ(plain.at("wait_satisfied"), true);
  EXPECT_EQ(plain.at("known_paths"), nullptr);
  EXPECT_EQ(plain.at("target_id"), "plain");
  EXPECT_EQ(compact_json(plain.at("resolution")), "[1920,1080]");
  EXPECT_EQ(plain.at("refresh_rate"), 60);
  EXPECT_EQ(plain.at("allow_agent_operate"), true);
  EXPECT_EQ(plain.at("capabilities").at("node_kind"), "linux_desktop");
  EXPECT_EQ(plain.at("host_name"), "name of h");
  const auto term = result("tavo_capabilities", R"({"target_id":"term","wait_for":" connected "})");
  EXPECT_EQ(term.at("wait_satisfied"), true);
  EXPECT_EQ(term.at("known_paths").at("home"), "/home/h");
  EXPECT_EQ(result("tavo_capabilities", R"({"wait_for":"resumed"})").at("wait_satisfied"), true);

  // Waiting for the human: the resume ends the wait, whenever it lands.
  engine_->ui_set_human_pause("h", true);
  auto waiting = boost::asio::co_spawn(
      runtime_->executor(),
      make_mcp_tool_executor()->execute_tool_inner(*engine_, "tavo_capabilities",
                                                   json::parse(R"({"wait_for":"resumed","timeout_ms":15000})"),
                                                   Clock::now()),
      boost::asio::use_future);
  engine_->ui_set_human_pause("h", false);
  const auto resumed = waiting.get();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->result.at("wait_satisfied"), true);
  EXPECT_EQ(resumed->result.at("session_state").at("paused"), false);
}

// A host that does not come up is tried every poll interval until the bound; the human's
// pause of it ends the wait at once (one more try, by the resolution that follows).
TEST_F(DeviceToolsTest, APauseEndsAWaitForAConnection) {
  auto waiting = boost::asio::co_spawn(
      runtime_->executor(),
      make_mcp_tool_executor()->execute_tool_inner(
          *engine_, "tavo_capabilities", json::parse(R"({"host_id":"x","wait_for":"connected","timeout_ms":15000})"),
          Clock::now()),
      boost::asio::use_future);
  ASSERT_TRUE(hosts_->await_connects("x", 1));
  engine_->ui_set_human_pause(" x", true);
  const auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "HOST_NOT_CONNECTED");
  EXPECT_LE(hosts_->connects("x"), 4) << "the wait ran on instead of ending";
}

// A paused host ends a wait for its terminal bell at once, unmet; a listing that fails
// counts as no bell.
TEST_F(DeviceToolsTest, APausedHostEndsAWaitForABell) {
  auto h = hosts_->add_connected("h", {display_target("d0")});
  hosts_->refuse_requests(h);
  engine_->ui_set_human_pause("", true);
  const auto r = result("tavo_capabilities", R"({"wait_for":"bell","timeout_ms":15000})");
  EXPECT_EQ(r.at("wait_satisfied"), false);
  EXPECT_EQ(r.at("session_state").at("holder"), "human");
  EXPECT_TRUE(h->is_connected());
}

TEST_F(DeviceToolsTest, OpenPanel) {
  struct Case {
    const char* arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({})", "UI_UNAVAILABLE: MCP panel wakeup ('devices') is only supported on desktop"},
      {R"({"panel":3,"host_id":5})", "UI_UNAVAILABLE: MCP panel wakeup ('devices') is only supported on desktop"},
      {R"({"panel":" terminal "})", "UI_UNAVAILABLE: MCP panel wakeup (' terminal ') is only supported on desktop"},
      {R"({"panel":""})", "UI_UNAVAILABLE: MCP panel wakeup ('') is only supported on desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run("tavo_open_panel", c.arguments), c.outcome);
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core

namespace tavo::remote::mcp_core {
namespace {

// Many calls at once on two hosts while the human pauses and resumes (the sanitizer builds
// watch the engine and the backend): every call ends, with a result or an error the tools
// can give.
TEST_F(DeviceToolsTest, ConcurrentCallsAllEnd) {
  hosts_->allow_connect("a", {display_target("d0")});
  hosts_->allow_connect("b", {display_target("d0")});
  const char* calls[][2] = {
      {"tavo_connect", R"({"host_id":"a","mode":"operate","ttl_ms":100})"},
      {"tavo_connect", R"({"host_id":"b","mode":"background"})"},
      {"tavo_set_mode", R"({"host_id":"a","mode":"view"})"},
      {"tavo_capabilities", R"({"host_id":"b","wait_for":"resumed","timeout_ms":100})"},
      {"tavo_list_devices", R"({})"},
      {"tavo_disconnect", R"({"host_id":"a"})"},
      {"tavo_set_mode", R"({"host_id":"b","mode":"operate","ttl_ms":100})"},
      {"tavo_capabilities", R"({"host_id":"a"})"},
  };
  auto executor = make_mcp_tool_executor();
  std::vector<std::future<McpToolOutcome>> running;
  for (int i = 0; i < 32; ++i) {
    const auto& c = calls[i % std::size(calls)];
    running.push_back(boost::asio::co_spawn(
        runtime_->executor(), executor->execute_tool_inner(*engine_, c[0], json::parse(c[1]), Clock::now()),
        boost::asio::use_future));
    if (i % 8 == 3) engine_->ui_set_human_pause(i % 16 == 3 ? "a" : "", true);
    if (i % 8 == 6) engine_->ui_set_human_pause(i % 16 == 6 ? "a" : "", false);
  }
  engine_->ui_set_human_pause("", false);
  engine_->ui_set_human_pause("a", false);
  const std::set<std::string> expected = {"PAUSED_BY_HUMAN", "HOST_NOT_CONNECTED"};
  for (auto& f : running) {
    const auto r = f.get();
    if (!r) EXPECT_TRUE(expected.contains(r.error().code)) << r.error().code << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
