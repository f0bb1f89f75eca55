/*
 * Checks what the MCP gateway commands report and store, without a real listener: a port is either
 * absent or passed in as a number. Commands go through a dispatcher to a state in a temporary data
 * directory, and tests compare the JSON answer with the switch or engine in memory and with the
 * token and policy files on disk. A change has to reach memory and file together; when the file
 * cannot be written, a switch keeps its stored value, except that pausing all agents still takes
 * effect.
 */
#include "app/commands/mcp_gateway_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/mcp/token_files.hpp"
#include "command_test_support.hpp"
#include "app/state/remote_app_state.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
using remote::vault::PersistedMcpLocalPolicy;

// Builds the exact text expected, including the two-space indent and the order of the keys. The
// URL and token are inserted without escaping, so it suits only values that need none.
std::string http_snippet(std::string_view url, std::string_view token) {
  return "{\n  \"mcpServers\": {\n    \"tavo-remote\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
         std::string(token) + "\"\n      },\n      \"url\": \"" + std::string(url) + "\"\n    }\n  }\n}";
}

class GatewayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test::isolated_state(dir.path());
    // The dispatcher was built with the member initialisers and shares this handles object, so a
    // state set here reaches commands called later.
    handles->set_state(state);
  }

  // Fits commands that answer with a JSON object. An "ERR ..." answer does not parse, so its text
  // is recorded as the failure and an empty object is returned; ADD_FAILURE is used because the
  // fatal assertions cannot leave a function that returns a value.
  boost::json::object call(std::string_view name, std::string_view payload) {
    const std::string answer = test::call_command(dispatcher, name, payload);
    boost::system::error_code ec;
    const auto value = boost::json::parse(answer, ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << answer;
      return {};
    }
    return value.as_object();
  }

  fs::path token_file() const { return state->data_dir / mcp::kMcpTokenFile; }

  test::TempDir dir{"tavo-mcp-gw"};
  std::shared_ptr<RemoteAppState> state;
  // Declared before the dispatcher, which takes it in its own initialiser; the other order would
  // pass on a pointer not yet constructed.
  std::shared_ptr<CommandHandles> handles = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher{handles, built_sync_bodies()};
};

TEST_F(GatewayCommands, WithoutAGatewayTheStatusIsTheOneOfAGatewayNotListening) {
  // Shows that the token found further down was created by the status request itself.
  ASSERT_FALSE(fs::exists(token_file()));
  const auto status = call("get_mcp_gateway_status", "{}");

  // The keys are collected in the order of the object and compared as a list, so a change of order
  // fails as much as a missing key.
  std::vector<std::string> keys;
  for (const auto& kv : status) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "http_url", "protocol_version", "tool_count",
                                            "allow_agent_operate", "stdio_config_json", "http_config_json"}));
  EXPECT_EQ(status.at("running"), false);
  // With no listener the port is 0, yet the URL still names port 17581, so the snippet can be
  // copied before the gateway runs.
  EXPECT_EQ(status.at("port"), 0);
  EXPECT_EQ(status.at("http_url"), "http://127.0.0.1:17581/mcp");
  EXPECT_EQ(status.at("protocol_version"), "2025-03-26");
  EXPECT_EQ(status.at("tool_count"), 41);
  EXPECT_EQ(status.at("allow_agent_operate"), false);  // as stored: closed until allowed

  // The token was made for the snippet: 64 lower-case hex digits, the owner's alone.
  const std::string token = test::slurp(token_file());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(test::mode_of(token_file()), 0600u);
  EXPECT_EQ(status.at("http_config_json").as_string(), http_snippet("http://127.0.0.1:17581/mcp", token));
  // The running program here is the test binary, so the expected command is read from
  // /proc/self/exe rather than written out.
  EXPECT_EQ(status.at("stdio_config_json").as_string(),
            mcp_stdio_config_json(fs::read_symlink("/proc/self/exe").string(), state->data_dir));
  // The next status keeps the token.
  EXPECT_EQ(call("get_mcp_gateway_status", "{}").at("http_config_json"), status.at("http_config_json"));
}

// The command reaches this program: its data directory travels with it, absolute, so that
// a client started elsewhere (another folder, another home) lands on this program's files.
TEST(McpStdioSnippet, StartsTheProgramWithMcpOnItsDataDirectory) {
  // Without a program path the command falls back to the bare name "tavo-remote". The space in the
  // data directory needs no quoting, since it is a JSON value and not part of a command line.
  EXPECT_EQ(mcp_stdio_config_json(std::nullopt, "/srv/tavo data"),
            "{\n  \"mcpServers\": {\n    \"tavo-remote\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
            "      \"command\": \"tavo-remote\",\n      \"env\": {\n        \"TAVO_REMOTE_DATA_DIR\": \"/srv/tavo data\"\n"
            "      }\n    }\n  }\n}");
  EXPECT_NE(mcp_stdio_config_json("/opt/tavo \"x\"/tavo-remote", "/d").find(R"("command": "/opt/tavo \"x\"/tavo-remote")"),
            std::string::npos);
  // A relative data directory is made absolute against the current folder.
  const auto relative = boost::json::parse(mcp_stdio_config_json(std::nullopt, "rel/data"));
  EXPECT_EQ(relative.at("mcpServers").at("tavo-remote").at("env").at("TAVO_REMOTE_DATA_DIR"),
            boost::json::value((fs::current_path() / "rel/data").string()));
}

TEST_F(GatewayCommands, ATokenFileIsKeptOnlyWhenItHoldsEnoughHexDigits) {
  // Exactly 32 hex digits in both cases, the shortest token kept here. Cutting one leaves 31,
  // which is too few; adding "g" brings the length back to 32 but not the number of hex digits.
  const std::string mixed32 = "0123456789abcdefABCDEF0123456789";
  const struct {
    std::string content;
    std::optional<std::string> kept;
  } cases[] = {
      {"  " + mixed32 + "\n", mixed32},
      {std::string(64, 'f'), std::string(64, 'f')},
      {mixed32.substr(1), std::nullopt},
      {mixed32.substr(1) + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    test::put_file(token_file(), c.content);
    const std::string token = mcp::resolve_or_create_mcp_token(state->data_dir);
    if (c.kept) {
      EXPECT_EQ(token, *c.kept);
      // Surrounding blanks are stripped from the token returned, but the file itself is left as it
      // was, byte for byte.
      EXPECT_EQ(test::slurp(token_file()), c.content);
    } else {
      // A rejected file is overwritten with a fresh token of 64 digits, so file and answer agree
      // afterwards.
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(test::slurp(token_file()), token);
    }
  }
}

TEST_F(GatewayCommands, TheSwitchIsInForceAtOnceAndStoredWithThePolicysOtherSwitches) {
  // The first value is the gateway switch and the second allows agents to operate. The third
  // starts as true so that a save which wrote defaults for the other switches would be noticed.
  ASSERT_TRUE(remote::vault::save_mcp_local_policy(state->data_dir, {true, false, true}));
  EXPECT_EQ(call("set_mcp_gateway_enabled", R"({"enabled":false})").at("running"), false);
  // "running" is false in this test whatever the switch says, because nothing listens, so the
  // switch has to be asked directly.
  EXPECT_FALSE(state->mcp_gateway_switch->enabled());
  EXPECT_TRUE(state->mcp_gateway_switch->policy_loaded());
  EXPECT_EQ(remote::vault::load_mcp_local_policy(state->data_dir), (PersistedMcpLocalPolicy{false, false, true}));
  EXPECT_EQ(call("get_mcp_gateway_status", "{}").at("running"), false);
  // Saving the policy must leave no lock file behind in the data directory.
  EXPECT_FALSE(fs::exists(state->data_dir / ".migrate.lock"));

  call("set_mcp_gateway_enabled", R"({"enabled":true})");
  EXPECT_TRUE(state->mcp_gateway_switch->enabled());
  EXPECT_EQ(remote::vault::load_mcp_local_policy(state->data_dir), (PersistedMcpLocalPolicy{true, false, true}));

  // A damaged file reads closed, and is replaced whole by the next change.
  test::put_file(state->data_dir / remote::vault::kMcpPolicyFile, R"({"gateway_enabled":tru)");
  EXPECT_EQ(remote::vault::load_mcp_local_policy(state->data_dir), PersistedMcpLocalPolicy{});
  call("set_mcp_gateway_enabled", R"({"enabled":true})");
  EXPECT_EQ(remote::vault::load_mcp_local_policy(state->data_dir), (PersistedMcpLocalPolicy{true, false, false}));
}

TEST_F(GatewayCommands, TheGatewayRunsOnlyWhenItListensAndItsSwitchIsOn) {
  // Running needs both a port and the switch: port 0 is not running though switched on, and port
  // 40123 is not running when switched off. The URL follows the port alone, so switching off does
  // not change the address clients were given.
  const struct {
    std::uint16_t port;
    bool enabled;
    bool running;
    std::string_view url;
  } cases[] = {
      {0, true, false, "http://127.0.0.1:17581/mcp"},
      {40123, true, true, "http://127.0.0.1:40123/mcp"},
      {40123, false, false, "http://127.0.0.1:40123/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    state->mcp_gateway_switch->set(c.enabled);
    // Called directly because the port is a parameter here, so a listening gateway can be
    // described without opening a socket.
    const auto status = mcp_gateway_status(state->data_dir, state->mcp_engine, *state->mcp_gateway_switch, c.port);
    EXPECT_EQ(status.running, c.running);
    EXPECT_EQ(status.port, c.port);
    EXPECT_EQ(status.http_url, c.url);
    EXPECT_NE(status.http_config_json.find(std::string("\"url\": \"") + std::string(c.url) + "\""), std::string::npos);
  }
}

TEST_F(GatewayCommands, AllowOperateGoesToTheEngineAndIsStoredWithoutOne) {
  // No engine is installed yet, so the answer can only come from the stored policy.
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":true})").at("allow_agent_operate"), true);
  EXPECT_TRUE(remote::vault::load_mcp_local_policy(state->data_dir).allow_agent_operate);
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":false})").at("allow_agent_operate"), false);
  EXPECT_FALSE(remote::vault::load_mcp_local_policy(state->data_dir).allow_agent_operate);

  auto engine = test::engine_without_devices(state->data_dir);
  state->mcp_engine.install(engine);
  EXPECT_EQ(call("get_mcp_gateway_status", "{}").at("allow_agent_operate"), false);  // closed until allowed
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":true})").at("allow_agent_operate"), true);
  // With an engine the change has to arrive in two places, the running engine and the file;
  // checking only the answer would miss one of them.
  EXPECT_TRUE(engine->ui_allow_agent_operate());
  EXPECT_TRUE(remote::vault::load_mcp_local_policy(state->data_dir).allow_agent_operate);
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":false})").at("allow_agent_operate"), false);
  EXPECT_FALSE(remote::vault::load_mcp_local_policy(state->data_dir).allow_agent_operate);
}

// A switch the disk does not take stays as the file has it, with the engine and without,
// and the answer says why; the pause of every agent holds at once all the same.
TEST_F(GatewayCommands, SwitchesTheDiskRefusesStayAsTheFileHasThem) {
  const fs::path policy = state->data_dir / remote::vault::kMcpPolicyFile;
  // A directory stands where the policy file belongs, and a file cannot be renamed over a
  // directory. Its child keeps a plain remove from clearing it away.
  fs::create_directories(policy / "in-the-way");  // every save fails
  const std::string refused = "ERR SAVE_FAILED: " + policy.string() + " was not saved: Is a directory (" +
                              state->data_dir.string() + ")";
  // Returns the raw text, since call() would report every refusal expected below as a failure.
  const auto answer = [&](std::string_view name, std::string_view payload) {
    return test::call_command(dispatcher, name, payload);
  };
  // The round without an engine has to come first: an engine once installed stays in the state for
  // the rest of the test.
  for (const bool with_engine : {false, true}) {
    SCOPED_TRACE(with_engine);
    std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine;
    if (with_engine) {
      engine = test::engine_without_devices(state->data_dir);
      state->mcp_engine.install(engine);
    }
    EXPECT_EQ(answer("set_mcp_gateway_enabled", R"({"enabled":true})"), refused);
    EXPECT_FALSE(state->mcp_gateway_switch->enabled());
    EXPECT_EQ(answer("set_mcp_allow_operate", R"({"allow":true})"), refused);
    EXPECT_EQ(call("get_mcp_gateway_status", "{}").at("allow_agent_operate"), false);
    EXPECT_EQ(answer("set_mcp_human_pause", R"({"hostId":"","paused":false})"), refused);
    if (engine) {
      EXPECT_FALSE(engine->ui_allow_agent_operate());
      // Stopping the agents never waits for the disk.
      EXPECT_EQ(answer("set_mcp_human_pause", R"({"hostId":"*","paused":true})"),
                refused + "; agents stay paused until the program ends");
      EXPECT_TRUE(engine->ui_global_human_paused());
      EXPECT_EQ(answer("set_mcp_human_pause", R"({"hostId":"*","paused":false})"), refused);
      EXPECT_TRUE(engine->ui_global_human_paused()) << "a resume the disk refused is not made";
    }
  }
  EXPECT_TRUE(fs::is_directory(policy));

  fs::remove_all(policy);
  EXPECT_EQ(call("set_mcp_allow_operate", R"({"allow":true})").at("allow_agent_operate"), true);
  // The obstacle was removed and left no stored values to read, so the switches that were refused
  // have not slipped in: the gateway is still off. The last value is true, in line with the pause
  // the engine still holds.
  EXPECT_EQ(remote::vault::load_mcp_local_policy(state->data_dir), (PersistedMcpLocalPolicy{false, true, true}));
}

}  // namespace
}  // namespace tavo::app::commands
