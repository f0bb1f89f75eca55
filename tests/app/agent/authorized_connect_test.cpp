// Agent connects with real sockets: other devices hosting on loopback (each its own id,
// key and PIN), bare sockets that must never see a connection, and the test cloud as the
// account's directory. The agent reaches only hosts the human reached, with the
// credentials stored for them, never past a pinned key, never past eight sessions, and
// never by asking anyone for a PIN.
#include "app/agent/authorized_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "../startup/recording_events.hpp"
#include "app/base/device_name.hpp"
#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway.hpp"
#include "app/mcp/gateway_call.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/mcp/token_files.hpp"
#include "app/agent/backend_host.hpp"
#include "app/connect/host_address.hpp"
#include "app/connect/mesh_connect.hpp"
#include "app/state/run_events.hpp"
#include "mcp_host_fixture.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"

namespace tavo::app::agent {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using remote::mcp_core::McpClient;
using remote::mcp_core::McpResult;

// A socket that listens and never accepts: a connection to it stays in its backlog, where
// the test finds it.
class BareSocket {
 public:
  BareSocket() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) { acceptor_.non_blocking(true); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  bool saw_connection() {
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

class AuthorizedConnect : public test::McpHostFixture {
 protected:
  void SetUp() override {
    McpHostFixture::SetUp();
    events_ = std::make_shared<test::RecordingEvents>();
    state_->controller->auth_pending_notifier.set(
        app::make_auth_pending_notifier(events_, app::cancel_through(state_->controller), state_->agent_connects));
    host_ = AppMcpBackendHost::app_bound(state_);
  }

  McpResult<McpClient> agent_connect(std::string ref) {
    return on_runtime(host_->connect_authorized_device(std::move(ref)));
  }
  std::size_t stored_sessions() {
    return state_->clients->size();
  }
  std::vector<std::string> controller_names(test::PinHost& h) {
    std::vector<std::string> names;
    for (const auto& s : h.state->agent_host->active_controllers()) names.push_back(s.client_name);
    return names;
  }
  std::string own_name() { return resolve_local_device_name(state_->data_dir) + " (MCP)"; }

  std::shared_ptr<test::RecordingEvents> events_;
  std::shared_ptr<AppMcpBackendHost> host_;
};

TEST_F(AuthorizedConnect, ABookmarkedHostIsReachedWithItsStoredPinAsTheAgent) {
  auto& a = start_host("host-a");
  bookmark("host-a", a.addr(), kPin);
  auto client = agent_connect("  host-a ");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), "host-a");
  EXPECT_EQ(host_->get_connected_client("host-a"), *client);
  EXPECT_TRUE(test::eventually([&] { return controller_names(a) == std::vector<std::string>{own_name()}; }));
  const auto lease = state().session_leases.lookup_authorized_session_lease("host-a");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->sealed_pin);
  EXPECT_EQ(lease->host_identity_pubkey_hex, (*client)->host_identity_key());

  // A second call finds the live session; after a disconnect the lease alone reaches it.
  EXPECT_EQ(*agent_connect("host-a"), *client);
  ASSERT_TRUE(host_->disconnect_device("host-a"));
  EXPECT_EQ(host_->get_connected_client("host-a"), nullptr);
  EXPECT_TRUE(state().session_leases.lookup_authorized_session_lease("host-a"));
  (void)state().bookmarks.remove_if([](const auto&) { return true; }, [](const auto&) {});
  auto again = agent_connect("host-a");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(*again, *client);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(AuthorizedConnect, ALiteralAddressIsDialledOnlyWithAOneTimePinForIt) {
  BareSocket stranger;
  for (const std::string& ref : {stranger.addr(), std::string("192.168.1.20"), std::string("office-pc")}) {
    SCOPED_TRACE(ref);
    const auto refused = agent_connect(ref);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "CREDENTIAL_REQUIRED");
    // No panel can be raised for an agent on this build: the text names what works.
    EXPECT_EQ(refused.error().message, "device '" + ref +
                                           "' is not yet paired or requires human PIN entry; ask the user to "
                                           "connect to it once in TaVo Remote (agents then use that session's "
                                           "credential), or start the bridge with a one-time PIN for it "
                                           "(TAVO_MCP_CRED_FD)");
  }
  EXPECT_FALSE(stranger.saw_connection());

  auto& a = start_host("host-a");
  state_->mcp_one_time_pins->add(a.addr(), std::string(kPin));
  auto client = agent_connect(a.addr());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), "host-a");
  EXPECT_FALSE(state_->mcp_one_time_pins->take(a.addr()));  // used up
}

// The launcher's one-time PIN a bridge hands the running program serves that bridge's own
// calls: the gateway lends it to the connects of the line that carried it. An HTTP client
// (curl) connecting to the same host meanwhile gets no PIN, and a line of the bridge that
// dials nothing leaves the PIN with the bridge for its next line.
TEST_F(AuthorizedConnect, ABridgesOneTimePinServesOnlyTheBridgesOwnCalls) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  auto& b = start_host("desk-b");
  ASSERT_TRUE(remote::vault::save_mcp_local_policy(state_->data_dir, {true, false, false}));
  const auto engine = remote::mcp_core::McpAdapterEngine::create(host_);
  std::uint16_t port = 0;
  {
    Runtime::Enter enter(rt_.get());
    port = mcp::spawn_mcp_http_server(engine, state_->data_dir, 0, {.one_time_pins = state_->mcp_one_time_pins});
  }
  ASSERT_NE(port, 0);
  const std::string token = mcp::resolve_or_create_mcp_token(state_->data_dir);
  const auto line = [](std::string_view tool, std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(arguments) + "}}";
  };
  const std::string connect_b = line("tavo_connect", R"({"host_id":")" + b.addr() + R"("})");
  // What the bridge sends: its PIN with a line, on a connection where the gateway proved itself.
  const auto bridge_line = [&](const std::string& body) {
    mcp::GatewayPost post{.body = body,
                          .headers = {{std::string(mcp::kOneTimePinHeader),
                                       mcp::mcp_credential_header_value(b.addr(), std::string(kPin))}}};
    auto reply = on_runtime(
        mcp::call_proven_gateway(port, token, post, {.proof_timeout = 20s, .max_reply_body = 1 << 20}));
    if (!reply) throw std::runtime_error(reply.error().message);
    return *reply;
  };
  const auto error_code = [](std::string_view body) -> std::string {
    const auto result = boost::json::parse(body).at("result").as_object();
    const auto* error = result.at("structuredContent").as_object().if_contains("error");
    return error ? std::string(error->at("code").as_string()) : std::string();
  };

  const auto listed = bridge_line(line("tavo_list_devices", "{}"));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.header(mcp::kOneTimePinHeader), std::nullopt);

  const auto by_curl =
      test::run_program({curl, "-sS", "--max-time", "20", "-H", "Authorization: Bearer " + token, "-H",
                         "Content-Type: application/json", "--data-binary", connect_b,
                         "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                        30s);
  ASSERT_TRUE(by_curl && by_curl->exit_code == 0);
  EXPECT_EQ(error_code(by_curl->out), "CREDENTIAL_REQUIRED") << by_curl->out;
  EXPECT_TRUE(controller_names(b).empty());
  EXPECT_EQ(stored_sessions(), 0u);

  const auto connected = bridge_line(connect_b);
  EXPECT_EQ(connected.status, 200u);
  EXPECT_EQ(error_code(connected.body), "") << connected.body;
  EXPECT_EQ(connected.header(mcp::kOneTimePinHeader), mcp::kOneTimePinTaken);
  EXPECT_TRUE(test::eventually([&] { return controller_names(b) == std::vector<std::string>{own_name()}; }));
  EXPECT_FALSE(state_->mcp_one_time_pins->take(b.addr()));
}

TEST_F(AuthorizedConnect, AnotherKeyThanThePinnedOneIsRefusedAndRetiresTheLeases) {
  auto& a = start_host("host-a");
  lease("host-a", a.addr(), std::string(kPin), std::string(64, 'b'));
  bookmark("host-a", a.addr(), kPin, std::string(64, 'b'));
  const auto refused = agent_connect("host-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "HOST_IDENTITY_MISMATCH");
  EXPECT_TRUE(refused.error().message.starts_with("HOST_IDENTITY_MISMATCH: ")) << refused.error().message;
  EXPECT_FALSE(state().session_leases.lookup_authorized_session_lease("host-a"));
  EXPECT_EQ(stored_sessions(), 0u);
}

// What a host says to a connect it does not let in reaches the agent as a code it can act
// on, in English, the host's own words kept in the details; nobody is asked on this device.
TEST_F(AuthorizedConnect, AHostsRefusalIsACodeTheAgentCanActOnWithTheHostsWordsKept) {
  auto& a = start_host("host-a");
  struct Case {
    std::string ref;
    std::optional<std::string> one_time_pin;
    std::string code;
    std::string said;  // part of the host's words
  };
  const Case cases[] = {
      {"host-a", std::nullopt, "CREDENTIAL_REQUIRED", "已取消"},  // a bookmark without a PIN
      {a.addr(), std::string("999999"), "AUTH_FAILED", "invalid_pin_or_token"},
  };
  bookmark("host-a", a.addr());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    if (c.one_time_pin) state_->mcp_one_time_pins->add(c.ref, *c.one_time_pin);
    const auto refused = agent_connect(c.ref);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
    EXPECT_TRUE(refused.error().message.starts_with("the host ")) << refused.error().message;
    for (const unsigned char ch : refused.error().message) EXPECT_LT(ch, 0x80u) << refused.error().message;
    ASSERT_TRUE(refused.error().details && refused.error().details->is_object());
    const auto& said = refused.error().details->as_object().at("host_message").as_string();
    EXPECT_NE(std::string_view(said).find(c.said), std::string_view::npos) << said;
    EXPECT_EQ(stored_sessions(), 0u);
  }
  for (const auto& [name, payload] : events_->events()) EXPECT_NE(name, "remote-auth-pending") << payload;
}

// A bookmark that holds the host's key but no PIN, on a host whose user approves: the agent
// is told at once that the user is asked (before the host's request runs out, which is
// what the old connect waited for), every later call says the same without asking the
// host again, and the session the user approves is the agent's next answer.
TEST_F(AuthorizedConnect, ABookmarkWithoutAPinIsAnsweredAtOnceWhileTheHostsUserIsAsked) {
  auto& a = start_host("host-a");
  LocalAgentHostBackend& desk = *a.state->agent_host;
  ASSERT_TRUE(desk.set_security_options(std::nullopt, true, std::nullopt));
  bookmark("host-a", a.addr(), std::nullopt, a.state->host_public_key_hex);

  const auto pending = agent_connect("host-a");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, "APPROVAL_PENDING") << pending.error().message;
  EXPECT_TRUE(pending.error().retryable);
  // Answered while the host's user is still asked: its request has not run out.
  const auto asked = desk.current_pending_approval_view();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(pending.error().details);
  EXPECT_EQ(pending.error().details->as_object().at("host_id").as_string(), "host-a");

  // A capture meanwhile, or another connect by address: told the same, nothing dialled.
  for (const std::string& ref : {std::string("host-a"), a.addr()}) {
    const auto again = agent_connect(ref);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "APPROVAL_PENDING") << again.error().message;
  }
  EXPECT_EQ(desk.current_pending_approval_view(), asked);
  EXPECT_EQ(stored_sessions(), 0u);

  ASSERT_TRUE(desk.resolve_manual_approval(asked->request_id, true));
  ASSERT_TRUE(test::eventually([&] { return host_->get_connected_client("host-a") != nullptr; }));
  auto client = agent_connect("host-a");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), "host-a");
  EXPECT_EQ(controller_names(a), std::vector<std::string>{own_name()});
  // The agent's own session: its disconnect ends it.
  ASSERT_TRUE(host_->disconnect_device("host-a"));
  EXPECT_EQ(host_->get_connected_client("host-a"), nullptr);

  // Asked again and refused: the next call hears how it ended, once.
  state().session_leases.remove_authorized_session_lease("host-a");
  ASSERT_TRUE(test::eventually([&] { return desk.active_controller_count() == 0; }));
  ASSERT_EQ(agent_connect("host-a").error().code, "APPROVAL_PENDING");
  const auto second = desk.current_pending_approval_view();
  ASSERT_TRUE(second);
  ASSERT_TRUE(desk.resolve_manual_approval(second->request_id, false));
  const std::vector<std::string> keys{"host-a"};
  ASSERT_TRUE(test::eventually([&] { return !state().agent_connects->asking(keys); }));
  const auto refused = agent_connect("host-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "APPROVAL_REFUSED") << refused.error().message;
  EXPECT_TRUE(refused.error().details->as_object().at("host_message").as_string().starts_with("manual_rejected"));
  for (const auto& [name, payload] : events_->events()) EXPECT_NE(name, "remote-auth-pending") << payload;
}

// The agent names a host as the page does: a typo'd address is refused by the page's reader
// with its code and words (a one-time PIN handed for that very text notwithstanding), and
// nothing is dialled; another form of a paired address reaches the host paired there.
TEST_F(AuthorizedConnect, TavoConnectReadsAnAddressAsThePageDoes) {
  BareSocket stranger;
  const std::string port = stranger.addr().substr(stranger.addr().rfind(':') + 1);
  const auto engine = create_gui_mcp_engine(host_);
  const auto tavo_connect = [&](const std::string& host_id) {
    return on_runtime(engine->dispatch_tool_call("tavo_connect", boost::json::object{{"host_id", host_id}}));
  };
  struct Case {
    std::string typed;
    std::string_view code;
  };
  const Case cases[] = {
      {"127.0.0.1;" + port, "ADDRESS_BAD_CHARACTER"},
      {"127.0.0.1," + port, "ADDRESS_BAD_CHARACTER"},
      {"127.0.0.1:" + port + "0", "ADDRESS_BAD_PORT"},
      {"http://127.0.0.1:" + port, "ADDRESS_NOT_HOST_ONLY"},
      {"127.0.0.1::" + port, "ADDRESS_BAD_IPV6"},
      {"0x7f000001:" + port, "ADDRESS_BAD_IPV4"},
      {"127.0.0.l:" + port, "ADDRESS_BAD_IPV4"},
      {"ho\u202Est:" + port, "ADDRESS_BAD_CHARACTER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    state_->mcp_one_time_pins->add(c.typed, std::string(kPin));
    const boost::json::value reply = tavo_connect(c.typed);
    ASSERT_TRUE(reply.at("isError").as_bool()) << reply;
    const auto& error = reply.at("structuredContent").at("error").as_object();
    const auto page = connect::read_host_address(c.typed);
    ASSERT_FALSE(page);
    EXPECT_EQ(error.at("code").as_string(), c.code);
    EXPECT_EQ(error.at("message").as_string(), page.error());
  }
  EXPECT_FALSE(stranger.saw_connection());

  // Paired at 127.0.0.1, by its bookmark or by the lease an earlier agent connect left.
  auto& a = start_host("host-a");
  auto& b = start_host("host-b");
  bookmark("host-a", a.addr(), kPin);
  lease("host-b", b.addr(), std::string(kPin), b.state->host_public_key_hex);
  for (const auto& [host, id] : {std::pair{&a, "host-a"}, std::pair{&b, "host-b"}}) {
    SCOPED_TRACE(id);
    const boost::json::value reply = tavo_connect("localhost:" + std::to_string(host->port));
    ASSERT_FALSE(reply.at("isError").as_bool()) << reply;
    EXPECT_EQ(reply.at("structuredContent").at("host_id").as_string(), id);
  }
}

// A peer code two devices of the account have names neither: the agent is asked for the
// device's id, as the page's connect asks for it, and nothing is dialled.
TEST_F(AuthorizedConnect, APeerCodeTwoDevicesShareIsRefusedAsAmbiguous) {
  test::sign_in_owner(cloud(), state());
  BareSocket first, second;
  std::vector<pc::MeshDeviceRegistration> nodes;
  for (const auto& [id, socket] : {std::pair{"tcremote-collide-31900", &first}, std::pair{"tcremote-collide-32179", &second}}) {
    pc::MeshDeviceRegistration node;
    node.device_id = id;
    node.display_name = id;
    node.os_platform = "linux";
    node.trp_port = static_cast<std::uint16_t>(std::stoi(socket->addr().substr(socket->addr().rfind(':') + 1)));
    node.lan_addrs = {socket->addr()};
    nodes.push_back(node);
  }
  ASSERT_EQ(pc::derive_peer_code(nodes[0].device_id), pc::derive_peer_code(nodes[1].device_id));
  cloud().add_mesh_devices("owner@example.com", nodes, true);
  const auto refused = agent_connect(pc::derive_peer_code(nodes[0].device_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "AMBIGUOUS_HOST") << refused.error().message;
  EXPECT_FALSE(first.saw_connection());
  EXPECT_FALSE(second.saw_connection());
}

TEST_F(AuthorizedConnect, ANinthHostIsRefusedBeforeAnyPacket) {
  auto& a = start_host("host-a");
  for (int i = 1; i <= 8; ++i) put_client("live-" + std::to_string(i), session_with(a));
  BareSocket ninth;
  bookmark("host-9", ninth.addr(), kPin);
  const auto refused = agent_connect("host-9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SESSION_LIMIT");
  EXPECT_EQ(refused.error().message, kSessionLimitText);
  EXPECT_FALSE(ninth.saw_connection());
  // One of the eight is answered as it is, credentials or not.
  EXPECT_TRUE(agent_connect("live-3"));
  // An ended session frees its seat.
  host_->get_connected_client("live-1")->disconnect();
  EXPECT_TRUE(test::eventually([&] { return host_->get_connected_client("live-1") == nullptr; }));
  auto& b = start_host("host-b");
  bookmark("host-b", b.addr(), kPin);
  auto ninth_now = agent_connect("host-b");
  EXPECT_TRUE(ninth_now) << ninth_now.error().message;
}

TEST_F(AuthorizedConnect, DirectoryNodesAreFoundByIdAndByNineDigitCode) {
  auto& desk = start_host("desk-1");
  test::sign_in_owner(cloud(), state());
  pc::MeshDeviceRegistration node;
  node.device_id = "desk-1";
  node.display_name = "Desk";
  node.os_platform = "linux";
  node.public_key_hex = desk.state->host_public_key_hex;
  node.trp_port = desk.port;
  node.lan_addrs = {desk.addr()};
  node.requires_pin = true;
  cloud().add_mesh_devices("owner@example.com", {node}, true);

  state_->mcp_one_time_pins->add("desk-1", std::string(kPin));
  auto by_id = agent_connect("desk-1");
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ((*by_id)->host_id(), "desk-1");
  EXPECT_TRUE(std::filesystem::exists(cache_path()));
  ASSERT_TRUE(host_->disconnect_device("desk-1"));
  state().session_leases.remove_authorized_session_lease("desk-1");

  const std::string code = pc::derive_peer_code("desk-1");
  const std::string spaced = code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6);
  state_->mcp_one_time_pins->add(spaced, std::string(kPin));
  auto by_code = agent_connect(spaced);
  ASSERT_TRUE(by_code) << by_code.error().message;
  EXPECT_EQ((*by_code)->host_id(), "desk-1");
}

TEST_F(AuthorizedConnect, SignedOutTheLeasesNodeIsTriedOnceItsSavedAddressFails) {
  auto& desk = start_host("desk-1");
  pc::MeshNodeSummary node;
  node.device_id = "desk-1";
  node.user_id = "user-1";
  node.display_name = "Desk";
  node.os_platform = "linux";
  node.public_key_hex = desk.state->host_public_key_hex;
  node.online = true;
  node.trp_port = desk.port;
  node.lan_addrs = {desk.addr()};
  node.requires_pin = true;
  auto listed = tavo::json::RawJson::parse(pc::write_mesh_node_summary(node));
  ASSERT_TRUE(listed);
  const std::string dead = "127.0.0.1:1";  // the saved address: refused
  state().session_leases.record_authorized_session_lease(
      LeaseSession{"desk-1", "Desk", "linux", dead, desk.state->host_public_key_hex}, dead,
      MeshNodeSummary{std::move(*listed)}, std::nullopt, std::string_view(kPin));

  auto client = agent_connect("desk-1");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), "desk-1");
  EXPECT_FALSE(std::filesystem::exists(cache_path()));  // signed out: the cache is not touched
}

TEST_F(AuthorizedConnect, CredentialFailuresRetireTheLeasesOthersKeepThem) {
  using remote::mcp_core::McpStructuredError;
  struct Case {
    std::string code;
    std::string message;
    bool condemns;
  };
  const Case cases[] = {
      {"AUTH_FAILED", "wrong PIN", true},
      {"CREDENTIAL_REQUIRED", "x", true},
      {"HOST_IDENTITY_MISMATCH", "x", true},
      {"AUTH_HOST_KEY_MISMATCH", "x", true},
      {"SESSION_LOST", "the host KICKED this controller", true},
      {"EXECUTION_FAILED", "Auth_Failed upstream", true},
      {"EXECUTION_FAILED", "timed out", false},
      {"SESSION_LIMIT", std::string(kSessionLimitText), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    EXPECT_EQ(condemns_credentials(McpStructuredError::make(c.code, c.message, false, false)), c.condemns);
  }
}

}  // namespace
}  // namespace tavo::app::agent
