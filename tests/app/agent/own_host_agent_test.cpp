// An agent on the program's own host, both sides real: the controller's engine on the
// application's backend host, over a session with another device's local host. Keys,
// chords and the paste shortcut the host cannot perform go as key packets it counts;
// commands, terminals and port forwards it refuses reach the agent as their cause, clean;
// and a forward the host stops carrying says so in the listing.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include "app/agent/backend_host.hpp"
#include "mcp_host_fixture.hpp"
#include "proto/records/terminal_refusal.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "support/eventually.hpp"

namespace tavo::app::agent {
namespace {

namespace json = boost::json;
namespace records = proto::records;
using LocalOptions = LocalAgentHostBackend::TerminalAndMcpOptions;

constexpr LocalOptions kEverySwitchOn{true, true, true, true, true, true, true};

class OwnHostAgent : public test::McpHostFixture {
 protected:
  /// The host of another device on `platform`'s rules, its switches as `options` say, held
  /// connected by this controller, and its engine in operate mode on it.
  void host_on(std::optional<std::string> platform, LocalOptions options = kEverySwitchOn) {
    host_ = &start_host("own-host", kPin, std::move(platform));
    host().set_terminal_and_mcp_options(options);
    put_client("own-host", session_with(*host_));
    engine_ = create_gui_mcp_engine(AppMcpBackendHost::app_bound(state_));
    engine_->ui_set_allow_agent_operate(true);
    ASSERT_TRUE(engine_->sessions().apply_control_mode_and_lease("own-host", remote::mcp_core::McpControlMode::operate,
                                                                 std::nullopt, std::nullopt));
  }
  LocalAgentHostBackend& host() { return *host_->state->agent_host; }

  /// The structured answer of one tool call on the host, and whether it failed.
  std::pair<bool, json::value> call(std::string_view tool, std::string_view args = "{}") {
    json::object a = json::parse(args).as_object();
    a["host_id"] = "own-host";
    const json::value reply = on_runtime(engine_->dispatch_tool_call(std::string(tool), std::move(a)));
    return {reply.at("isError").as_bool(), reply.at("structuredContent")};
  }
  json::value ok(std::string_view tool, std::string_view args = "{}") {
    auto [failed, body] = call(tool, args);
    EXPECT_FALSE(failed) << tool << ": " << remote::mcp_core::compact_json(body);
    return body;
  }
  json::object refused(std::string_view tool, std::string_view args = "{}") {
    auto [failed, body] = call(tool, args);
    EXPECT_TRUE(failed) << tool << ": " << remote::mcp_core::compact_json(body);
    return failed ? body.at("error").as_object() : json::object{};
  }

  test::PinHost* host_ = nullptr;
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_;
};

// The host refuses every key combination by its code (CAPABILITY_UNSUPPORTED, under its
// reply code); the key packets that go instead reach it as press and release.
TEST_F(OwnHostAgent, KeysChordsAndThePasteShortcutGoAsKeyPacketsTheHostCounts) {
  host_on(std::nullopt);
  struct Case {
    std::string_view tool, args, detail;
    std::uint64_t packets;
  };
  const Case cases[] = {
      {"tavo_keyboard_key", R"({"key":"enter"})", "hid_fallback:enter", 2},
      {"tavo_keyboard_key", R"({"key":"ctrl+a"})", "hid_fallback:ctrl+a", 4},
      {"tavo_keyboard_key", R"({"key":"a","modifiers":["ctrl","shift"]})", "hid_fallback:ctrl+shift+a", 6},
      {"tavo_paste_text", R"({"text":"h\u00e9llo","sync_delay_ms":0})", "", 4},
      {"tavo_paste_text", R"({"text":"line","sync_delay_ms":0,"press_enter":true})", "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::uint64_t before = host().input_events_received();
    const json::value body = ok(c.tool, c.args);
    if (!c.detail.empty()) EXPECT_EQ(body.at("detail").as_string(), c.detail);
    EXPECT_TRUE(test::eventually([&] { return host().input_events_received() >= before + c.packets; }));
    EXPECT_EQ(host().input_events_received(), before + c.packets);
  }
  EXPECT_EQ(host().get_clipboard("primary"), Result<std::string>("line"));
}

// This build's host follows the phone rules whatever its switches say: the agent hears
// that, as a code it can tell from a passing failure, and that nothing ran.
TEST_F(OwnHostAgent, CommandsTerminalsAndForwardsAreRefusedForTheHostsPlatform) {
  host_on(std::nullopt);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tavo_exec_command", R"({"command":"echo hi"})"},
      {"tavo_term_open", "{}"},
      {"tavo_term_list", "{}"},
      {"tavo_tunnel_open", R"({"remote_host":"127.0.0.1","remote_port":9})"},
  };
  for (const auto& [tool, args] : cases) {
    SCOPED_TRACE(tool);
    const auto e = refused(tool, args);
    EXPECT_EQ(e.at("code"), "PLATFORM_CAP_UNSUPPORTED");
    EXPECT_EQ(e.at("message").as_string(), records::terminal_refusal_text(records::TerminalRefusal::none_on_platform));
    EXPECT_EQ(e.at("dirty"), false);
    EXPECT_EQ(e.at("retryable"), false);
  }
  EXPECT_EQ(ok("tavo_tunnel_list").at("tunnels").as_array().size(), 0u) << "no forward was opened";
}

TEST_F(OwnHostAgent, ADesktopHostWithTerminalsOffNamesItsSwitch) {
  LocalOptions off = kEverySwitchOn;
  off.allow_remote_terminal = false;
  host_on("linux", off);
  for (const auto& [tool, args] : {std::pair{"tavo_exec_command", R"({"command":"echo hi"})"},
                                   {"tavo_tunnel_open", R"({"remote_host":"127.0.0.1","remote_port":9})"}}) {
    SCOPED_TRACE(tool);
    const auto e = refused(tool, args);
    EXPECT_EQ(e.at("code"), "PERM_TERMINAL_DISABLED");
    EXPECT_EQ(e.at("message").as_string(), records::terminal_refusal_text(records::TerminalRefusal::off_on_host));
    EXPECT_EQ(e.at("dirty"), false);
  }
}

// The bind address is read once, by the reader the forward binds with: a text holding a
// control character anywhere opens nothing and says which (the parser of a C string would
// have read "127.0.0.1" out of the first), and the address given is where the tunnel
// listens.
TEST_F(OwnHostAgent, ATunnelListensOnItsBindAddressAsGivenOrNowhere) {
  host_on("linux");
  const auto open_args = [](std::string_view bind_ip) {
    return R"({"remote_host":"127.0.0.1","remote_port":9,"bind_ip":")" + std::string(bind_ip) + "\"}";
  };
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"(127.0.0.1\u0000evil.example)", "U+0000 at byte 9"},
      {R"(::1\u0000x)", "U+0000 at byte 3"},
      {R"(127.0.0.1\n)", "U+000A at byte 9"},
      {R"(127.0.0.1\u0085)", "U+0085 at byte 9"},
  };
  for (const auto& [bind_ip, named] : refusals) {
    SCOPED_TRACE(bind_ip);
    const auto e = refused("tavo_tunnel_open", open_args(bind_ip));
    EXPECT_EQ(e.at("code"), "INVALID_ARGUMENT");
    EXPECT_NE(e.at("message").as_string().find("control character " + std::string(named)), std::string::npos)
        << e.at("message");
  }
  EXPECT_EQ(ok("tavo_tunnel_list").at("tunnels").as_array().size(), 0u) << "no forward was opened";

  const auto opened = ok("tavo_tunnel_open", open_args(" 127.0.0.2 "));
  ASSERT_TRUE(opened.is_object());
  const auto port = static_cast<std::uint16_t>(opened.at("tunnel").at("local_port").to_number<std::int64_t>());
  EXPECT_EQ(opened.at("tunnel").at("local_addr").as_string(), "127.0.0.2:" + std::to_string(port));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket local(io);
  boost::system::error_code ec;
  local.connect({boost::asio::ip::make_address_v4("127.0.0.2"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ok("tavo_tunnel_close", R"({"all":true})").at("closed_count"), 1);
}

// A forward opened while the host carried them, whose next connection the host refuses
// because its user turned terminals off: the listing says so with the host's reason, and
// the forward no longer takes connections.
TEST_F(OwnHostAgent, AForwardTheHostStopsCarryingIsListedFailedWithTheCause) {
  host_on("linux");
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor service(io, {asio::ip::address_v4::loopback(), 0});
  const auto opened = ok("tavo_tunnel_open", R"({"remote_host":"127.0.0.1","remote_port":)" +
                                                 std::to_string(service.local_endpoint().port()) + "}");
  ASSERT_TRUE(opened.is_object());
  const auto port = static_cast<std::uint16_t>(opened.at("tunnel").at("local_port").to_number<std::int64_t>());

  host().set_terminal_and_mcp_options(LocalOptions{.allow_remote_terminal = false});
  asio::ip::tcp::socket local(io);
  boost::system::error_code ec;
  local.connect({asio::ip::address_v4::loopback(), port}, ec);
  ASSERT_FALSE(ec) << ec.message();
  json::value listed;
  ASSERT_TRUE(test::eventually([&] {
    listed = ok("tavo_tunnel_list").at("tunnels").at(0);
    return listed.as_object().contains("last_error");
  }));
  EXPECT_EQ(listed.at("failed"), true);
  EXPECT_EQ(listed.at("last_error").at("code"), "PERM_TERMINAL_DISABLED");
  EXPECT_EQ(listed.at("last_error").at("dirty"), false);
  EXPECT_TRUE(listed.at("last_error").at("details").at("host_message").as_string().starts_with("scope_denied:"));
  EXPECT_TRUE(test::eventually([&] {
    boost::system::error_code refused;
    asio::ip::tcp::socket probe(io);
    probe.connect({asio::ip::address_v4::loopback(), port}, refused);
    return static_cast<bool>(refused);
  })) << "the failed forward stopped listening";
  EXPECT_EQ(ok("tavo_tunnel_close", R"({"all":true})").at("closed_count"), 1);
}

}  // namespace
}  // namespace tavo::app::agent
