// The app commands against real sessions: the state's own local host (a mobile host, which
// lists apps but starts none) and our host server over a backend that starts them. A
// launch link made ready, and what a link may not make the controller do: dial by itself,
// take the saved PIN to another address, accept another host or another key.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.hpp"
#include "base/runtime.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/apps.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/shell/app_context.hpp"
#include "app/state/run_events.hpp"
#include "app/trust_test_cloud.hpp"
#include "app/startup/recording_events.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_dispatch.hpp"
#include "support/child_process.hpp"
#include "support/host_fake_backend.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::vault::SavedHostBookmark;

// The local host's apps as our own hosts list them.
constexpr std::string_view kLocalApps =
    R"([{"package_name":"com.tavovm.remote.launcher","label":"Agent Home","version_name":"1.0.0","is_game":false,)"
    R"("recommended_orientation":"portrait"},{"package_name":"com.android.settings",)"
    R"("label":"System Settings","version_name":"15","is_game":false,"recommended_orientation":"portrait"}])";
// What the local host answers when asked to start (or make ready) an app.
constexpr std::string_view kLocalLaunchRefused =
    "launching com.android.settings is unavailable on this mobile host";
const std::string kLocalNotReady = "ERR ensure_app_failed: CAPABILITY_UNSUPPORTED: " + std::string(kLocalLaunchRefused);

// A host's targets that start apps: they record each start (package, auto start, orientation).
class LaunchingTargets : public test::FakeTargets {
 public:
  std::vector<std::string> starts() {
    std::lock_guard lock(mu);
    return starts_;
  }
  Result<std::vector<proto::records::RemoteAppEntry>> list_apps(std::string_view) override {
    return std::vector<proto::records::RemoteAppEntry>{};
  }
  Result<std::string> launch_app(std::string_view target, std::string_view package, bool auto_start,
                                 std::optional<std::string_view> orientation) override {
    std::lock_guard lock(mu);
    starts_.push_back(std::string(target) + " " + std::string(package) + (auto_start ? " auto " : " manual ") +
                      std::string(orientation.value_or("-")));
    return std::string("started");
  }

 private:
  std::vector<std::string> starts_;
};

using test::eventually;

class AppCommands : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    handles_->set_state(state_);
    host_id_ = state_->device_id;  // the local host is this device
  }

  // The local host listening (PIN kPin), with no session yet: a session opened here would
  // leave a reconnect ticket that admits the next one without its PIN.
  std::string local_address() {
    if (!rt_) {
      rt_ = std::move(Runtime::create(2, "app-commands-test").value());
      auto& host = *state_->agent_host;
      host.set_security_pin(kPin);
      host.set_security_options(std::nullopt, false, std::nullopt);
      Runtime::Enter enter(rt_.get());
      port_ = host.start_lan_listener(0, "127.0.0.1");
    }
    return "127.0.0.1:" + std::to_string(port_);
  }

  std::string call(std::string_view name, const std::string& payload) {
    if (!rt_) local_address();
    return test::answer_text(test::run_async_command(dispatcher_, name, payload, rt_->executor()));
  }

  // The launch link's JSON for the local host (another host id or address when given).
  std::string launch(std::optional<std::string> addr, std::string host = {}) {
    boost::json::object o{{"host", host.empty() ? host_id_ : host},
                          {"target", "display-0"},
                          {"package_name", "com.android.settings"},
                          {"orientation", nullptr},
                          {"standalone", false},
                          {"title", nullptr}};
    if (addr) o["addr"] = *addr;
    return boost::json::serialize(boost::json::object{{"launch", o}});
  }

  void save_bookmark(std::string addr, std::optional<std::string> pin, std::optional<std::string> key = std::nullopt,
                     std::string host = {}) {
    auto list = state_->bookmarks.list();
    list.push_back(SavedHostBookmark{host.empty() ? host_id_ : host, "Saved", std::move(addr), std::move(pin),
                                     std::move(key)});
    state_->bookmarks.hold(std::move(list));
  }

  std::shared_ptr<remote::client::TrpRemoteClient> registered(const std::string& host = {}) {
    return state_->clients->find(host.empty() ? host_id_ : host);
  }

  std::string view_of_registered(const std::string& host = {}) {
    auto c = registered(host);
    if (!c) return "none";
    return boost::json::serialize(record_value(connect::connected_host_view(*c)));
  }

  // Our host server with `launching_` as its targets (PIN kPin) on a loopback port; its address.
  std::string launching_address() {
    local_address();
    auto services = test::fake_host_services();
    auto identity = std::make_shared<test::FakeIdentity>();
    identity->identity.host_id = "apps-test-host";
    auto security = std::make_shared<test::FakeSecurity>();
    security->pin = kPin;
    services.identity = identity;
    services.security = security;
    services.targets = launching_;
    remote::server::HostServerOptions options;
    options.request_handler = std::make_shared<remote::server::HostRequestDispatcher>();
    Runtime::Enter enter(rt_.get());
    const auto port = remote::server::spawn_trp_host_server("127.0.0.1", 0, std::move(services), shutdown_, std::move(options));
    if (!port) throw std::runtime_error(port.error());
    return "127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    shutdown_->set(true);
    ConnectedStateFixture::TearDown();
  }

  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher_{handles_, built_sync_bodies(), built_async_bodies()};
  std::string host_id_;
  std::shared_ptr<LaunchingTargets> launching_ = std::make_shared<LaunchingTargets>();
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
};

// ---- Listing and starting apps ------------------------------------------------------

TEST_F(AppCommands, ListAndLaunchGoToTheHostsSession) {
  auto client = connect();
  put_client("local", client);
  struct Case {
    std::string_view name;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"list_remote_apps", R"({"hostId":"local","targetId":"display-0"})", std::string(kLocalApps)},
      {"list_remote_apps", R"({"hostId":"nobody","targetId":"display-0"})", "ERR host 'nobody' is not connected"},
      // Our mobile host refuses to start apps; its refusal reaches the page unchanged.
      {"launch_remote_app", R"({"hostId":"local","targetId":"display-0","packageName":"com.android.settings","autoStart":true})",
       "ERR launch_failed: CAPABILITY_UNSUPPORTED: " + std::string(kLocalLaunchRefused)},
      {"launch_remote_app", R"({"hostId":"nobody","targetId":"t","packageName":"p","autoStart":true,"orientation":"landscape"})",
       "ERR host 'nobody' is not connected"},
      {"launch_remote_app", R"({"hostId":"local","targetId":"t","packageName":"p","autoStart":"yes"})",
       "ERR invalid args `autoStart` for command `launch_remote_app`: invalid type: string \"yes\", expected a boolean"},
      {"ensure_remote_app_ready", "{}",
       "ERR invalid args `launch` for command `ensure_remote_app_ready`: command ensure_remote_app_ready missing "
       "required key launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call(c.name, c.payload), c.answer);
  }
  // A session that has ended is dropped by the first command that looks for it.
  client->disconnect();
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  EXPECT_EQ(call("list_remote_apps", R"({"hostId":"local","targetId":"display-0"})"), "ERR host 'local' disconnected");
  EXPECT_EQ(call("list_remote_apps", R"({"hostId":"local","targetId":"display-0"})"),
            "ERR host 'local' is not connected");
}

// ---- Launch links -------------------------------------------------------------------

TEST_F(AppCommands, AHostThatStartsTheAppAnswersWithTheSessionsView) {
  const std::string addr = launching_address();
  save_bookmark(addr, kPin, std::nullopt, "apps-test-host");
  // With an orientation, and without one: the host hears exactly what the link says.
  auto link = boost::json::parse(launch(std::nullopt, "apps-test-host")).as_object();
  link["launch"].as_object()["orientation"] = "landscape";
  const std::string answer = call("ensure_remote_app_ready", boost::json::serialize(link));
  ASSERT_NE(registered("apps-test-host"), nullptr) << answer;
  EXPECT_EQ(answer, view_of_registered("apps-test-host"));
  EXPECT_EQ(boost::json::parse(answer).at("addr").as_string(), addr);
  EXPECT_EQ(call("ensure_remote_app_ready", launch(std::nullopt, "apps-test-host")), answer);
  EXPECT_EQ(call("launch_remote_app",
                 R"({"hostId":"apps-test-host","targetId":"t","packageName":"p.q","autoStart":false})"),
            "null");
  EXPECT_EQ(call("list_remote_apps", R"({"hostId":"apps-test-host","targetId":"t"})"), "[]");
  EXPECT_EQ(launching_->starts(), (std::vector<std::string>{"display-0 com.android.settings auto landscape",
                                                            "display-0 com.android.settings auto -",
                                                            "t p.q manual -"}));
}

TEST_F(AppCommands, ALiveSessionIsReusedWithoutDialling) {
  auto client = connect();
  put_client(host_id_, client);
  // The link's address leads nowhere: the readiness request goes out on the session, and
  // the host's refusal is the answer.
  EXPECT_EQ(call("ensure_remote_app_ready", launch("127.0.0.1:1")), kLocalNotReady);
  EXPECT_EQ(registered(), client);
  EXPECT_EQ(state_->agent_host->active_controller_count(), 1u);
}

TEST_F(AppCommands, ABookmarkedHostIsDialledAtItsSavedAddressWithItsPin) {
  save_bookmark(local_address(), kPin);
  // The host refuses the app, but the session it admitted stays for the next link.
  EXPECT_EQ(call("ensure_remote_app_ready", launch(std::nullopt)), kLocalNotReady);
  const auto first = registered();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->address(), local_address());
  EXPECT_TRUE(first->is_connected());
  // Its lease is kept, holding no PIN (none was staged or given).
  const auto lease = state_->session_leases.lookup_authorized_session_lease(host_id_);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->sealed_pin, std::nullopt);
  // A second link finds the session and dials nothing.
  EXPECT_EQ(call("ensure_remote_app_ready", launch(local_address())), kLocalNotReady);
  EXPECT_EQ(registered(), first);
  EXPECT_EQ(state_->agent_host->active_controller_count(), 1u);
}

// A link's address is read as a typed one, with a port or without: a typo is refused in
// words, and nothing is dialled for it, not even the saved address. Without an address
// (and none saved), the link's host is read the same way, and never echoed as it came.
TEST_F(AppCommands, ALinksAddressOrHostThatIsNoAddressIsRefusedInWords) {
  save_bookmark(local_address(), kPin);
  const std::string port = std::to_string(port_);
  struct Case {
    std::optional<std::string> addr;
    std::string host;  // "" : this device
    std::string answer;  // its beginning
  };
  const Case cases[] = {
      {"127.0.0.1;1:" + port, "", "ERR ADDRESS_BAD_CHARACTER: the address holds ';'"},
      {"127.0.0.1;" + port, "", "ERR ADDRESS_BAD_CHARACTER: the address holds ';'"},
      {"127.0.0.1:" + port + "0", "", "ERR ADDRESS_BAD_PORT: the port '" + port + "0'"},
      {"ho\u202Est", "", "ERR ADDRESS_BAD_CHARACTER: the address holds U+202E (a direction mark)"},
      {std::nullopt, "<b>x</b>", "ERR ADDRESS_NOT_HOST_ONLY: "},
      {std::nullopt, "desk\nlan", "ERR ADDRESS_BAD_CHARACTER: the address holds U+000A (a control character)"},
      {std::nullopt, std::string(100 * 1024, 'a'), "ERR ADDRESS_TOO_LONG: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20) + " " + c.addr.value_or("-"));
    const std::string got = call("ensure_remote_app_ready", launch(c.addr, c.host));
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
    EXPECT_LT(got.size(), 1000u);
    if (!c.host.empty()) EXPECT_EQ(got.find(c.host), std::string::npos);
    EXPECT_EQ(registered(), nullptr);
    EXPECT_EQ(state_->agent_host->active_controller_count(), 0u);
  }
}

// A host that wants a PIN asks for it through the page's prompt at once, and the PIN typed
// there answers this very connect: the link's quick attempt bounds reaching the host, not
// the person typing.
TEST_F(AppCommands, AHostThatWantsAPinAsksForItOnceAndThePinAnswersTheLinksConnect) {
  const std::string addr = local_address();
  auto events = std::make_shared<test::RecordingEvents>();
  state_->controller->auth_pending_notifier.set(
      app::make_auth_pending_notifier(events, app::cancel_through(state_->controller), state_->agent_connects));
  const auto* def = find_command("ensure_remote_app_ready");
  auto prepared = dispatcher_.prepare(*def, launch(addr));
  ASSERT_TRUE(prepared);
  auto answer = asio::co_spawn(asio::make_strand(rt_->executor()), dispatcher_.async_body(*def)->body(std::move(*prepared)),
                               asio::use_future);
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& [name, payload] : events->events()) n += name == "remote-auth-pending";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return asked() == 1; }));
  const auto notice = boost::json::parse(events->events().front().second).as_object();
  const std::string submit = boost::json::serialize(boost::json::object{
      {"attemptId", notice.at("attempt_id")}, {"hostId", nullptr}, {"securityPin", kPin}, {"trustDevice", false}});
  EXPECT_EQ(call("submit_pending_connect_auth", submit), "null");
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(test::answer_text(answer.get()), kLocalNotReady);
  EXPECT_EQ(asked(), 1u);
  ASSERT_NE(registered(), nullptr);
  state_->controller->auth_pending_notifier.set({});
}

TEST_F(AppCommands, TheSavedPinGoesOnlyToTheSavedAddress) {
  struct Case {
    std::string name;
    std::string link_addr;
    std::string answer;
  };
  const std::string saved = local_address();
  const Case cases[] = {
      // The same host by another name: reached, but the PIN stays home and the host asks
      // for one. First: a session admitted before would leave a ticket needing no PIN.
      {"another address", "localhost:" + std::to_string(port_), "ERR pin_or_token_required: 请输入被控端安全码或连接密码"},
      {"the saved address", saved, kLocalNotReady},
      {"the saved address padded", "  " + saved + " ", kLocalNotReady},
      // The saved address written in another form is the saved address.
      {"the saved address as IPv4-mapped IPv6", "[::FFFF:127.0.0.1]:" + std::to_string(port_), kLocalNotReady},
  };
  save_bookmark(saved, kPin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto earlier = registered()) earlier->disconnect();
    (void)state_->clients->take_all();
    EXPECT_EQ(call("ensure_remote_app_ready", launch(c.link_addr)), c.answer);
    // Only an admitted session is registered (the host refused the app, not the session).
    EXPECT_EQ(registered() != nullptr, c.answer == kLocalNotReady);
  }
}

TEST_F(AppCommands, AHostThatIsNotTheLinksOrNotItsPinnedKeyIsRefused) {
  const std::string addr = local_address();
  const std::string other_key = remote::e2ee::HostIdentityKeypair::generate_ephemeral()->pubkey_hex();
  const std::string own_key = state_->host_public_key_hex;
  const std::string other_fp = remote::e2ee::ed25519_pubkey_fingerprint(other_key);
  const std::string own_fp = remote::e2ee::ed25519_pubkey_fingerprint(own_key);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string link;
    std::string answer;
  };
  const Case cases[] = {
      {"a link naming another host at this address", [] {}, launch(addr, "tcremote-someone-else"),
       "ERR HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 tcremote-someone-else，实际 " + host_id_ + "）"},
      {"a bookmark remembering another key",
       [&] { save_bookmark(addr, kPin, other_key); }, launch(std::nullopt),
       "ERR HOST_IDENTITY_MISMATCH: expected pinned host key " + other_key + ", got " + own_key},
      {"a pin of another key",
       [&] {
         {
           state_->bookmarks.hold({});
         }
         save_bookmark(addr, kPin);
         state_->controller->pinned_hosts.remove(host_id_);
         ASSERT_TRUE(state_->controller->pinned_hosts.verify_or_pin(host_id_, other_key, std::nullopt));
       },
       launch(std::nullopt),
       "ERR HOST_IDENTITY_MISMATCH: 设备 [" + host_id_ + "] 的本机公钥已发生异常变更（原指纹 " + other_fp +
           " -> 现指纹 " + own_fp + "），疑似遭受中间人攻击或重装系统！如需重新信任请先移除旧保存设备。 [HOST_KEY_CHANGED host=" +
           host_id_ + " old=" + other_fp + " new=" + own_fp + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(call("ensure_remote_app_ready", c.link), c.answer);
    EXPECT_EQ(registered(), nullptr);
    // The refused session is closed on both sides.
    EXPECT_TRUE(eventually([&] { return state_->agent_host->active_controller_count() == 0; }));
  }
}

TEST_F(AppCommands, WithoutAnAddressTheLinksHostIsDialledOrTheMeshAsked) {
  // Not signed in: the plain road reads the host as an address and dials that.
  const std::string plain = call("ensure_remote_app_ready", launch(std::nullopt, "tcremote-nowhere.invalid"));
  EXPECT_TRUE(plain.starts_with("ERR failed to connect to tcremote-nowhere.invalid:17582")) << plain;
  // Signed in to a cloud: the account's mesh is asked (here a closed loopback port).
  {
    AccountSessionView held = state_->account.view();
    held.cloud_url = "https://127.0.0.1:1";
    held.access_token = "token";
    state_->account.hold(held);
  }
  const std::string meshed = call("ensure_remote_app_ready", launch(std::nullopt, "tcremote-nowhere.invalid"));
  EXPECT_TRUE(meshed.starts_with("ERR list mesh nodes failed: ")) << meshed;
}

// A link that names its host by a display name several devices of the account share: the
// controller must not pick one for the user.
class AppCommandsWithCloud : public AppCommands {
 protected:
  void SetUp() override {
    AppCommands::SetUp();
    test::trust_only_test_cloud(cloud_, dir_);
    test::sign_in_owner(cloud_, *state_);
    const auto device = [](std::string id, std::string name) {
      proto::cloud::MeshDeviceRegistration r;
      r.device_id = std::move(id);
      r.display_name = std::move(name);
      r.os_platform = "linux";
      r.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
      return r;
    };
    cloud_.add_mesh_devices("owner@example.com",
                            {device("pc-a", "Office PC"), device("pc-b", "Den PC"), device("pc-c", "Office PC")}, false);
  }
  test::KeptCloudTrust trust_;
  test::TestCloud cloud_;
};

TEST_F(AppCommandsWithCloud, ALinkNamingSeveralDevicesOfTheAccountIsRefusedWithThem) {
  EXPECT_EQ(call("ensure_remote_app_ready", launch(std::nullopt, "Office PC")),
            "ERR LAUNCH_HOST_AMBIGUOUS: 2 devices of your TaVo account are named 'Office PC' (pc-a, pc-c); put the "
            "device id of the one you mean in the link's host");
  EXPECT_EQ(registered("pc-a"), nullptr);
  EXPECT_EQ(registered("pc-c"), nullptr);
  EXPECT_EQ(call("ensure_remote_app_ready", launch(std::nullopt, "Nobody's PC")),
            "ERR host 'Nobody's PC' is unreachable directly and not found under your TaVo account mesh");
  EXPECT_EQ(call("ensure_remote_app_ready", launch(std::nullopt, "Nobody\u202Es PC")),
            "ERR the host the link names is unreachable directly and not found under your TaVo account mesh");
  EXPECT_EQ(cloud_.requests_to("GET /v1/mesh/nodes").size(), 3u);
}

TEST_F(AppCommands, ConcurrentLinksLeaveOneSessionAndCloseTheReplacedOne) {
  save_bookmark(local_address(), kPin);
  std::vector<std::future<CommandResult>> calls;
  for (int i = 0; i < 3; ++i) {
    const auto* def = find_command("ensure_remote_app_ready");
    auto prepared = dispatcher_.prepare(*def, launch(std::nullopt));
    ASSERT_TRUE(prepared);
    calls.push_back(asio::co_spawn(asio::make_strand(rt_->executor()), dispatcher_.async_body(*def)->body(std::move(*prepared)),
                                   asio::use_future));
  }
  // Each call ends with the host's answer, or, when a later call replaced its session
  // while it waited, with that session's end.
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    const std::string answer = test::answer_text(c.get());
    EXPECT_TRUE(answer == kLocalNotReady || answer == "ERR remote connection closed while awaiting RPC" ||
                answer == "ERR remote peer disconnected")
        << answer;
  }
  ASSERT_NE(registered(), nullptr);
  EXPECT_TRUE(eventually([&] { return state_->agent_host->active_controller_count() == 1; }));
}

// A link reaching the program only reaches the page; the page's call is what dials.
TEST_F(AppCommands, ALinkDialsNothingUntilThePageAsks) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::atomic<int> dialled{0};
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++dialled;
      s.close();  // no host here: every attempt fails at once
      accept_next();
    });
  };
  accept_next();
  std::thread io_thread([&] { io.run_for(20s); });

  save_bookmark(addr, kPin);
  auto events = std::make_shared<test::RecordingEvents>();
  const std::string link = "tavoremote://launch?host=" + host_id_ + "&target=display-0&pkg=com.android.settings" +
                           "&standalone=0&addr=" + addr;
  const std::vector<std::string> urls{link};
  {
    // Any task the link started would land on the runtime current here, which no thread
    // runs: finding none there once the link was handled, nothing can dial later.
    auto quiet = Runtime::create(0);
    ASSERT_TRUE(quiet) << quiet.error();
    {
      Runtime::Enter enter(quiet->get());
      handle_opened_urls(state_->pending_hand_over, *events, urls);
    }
    EXPECT_EQ((*quiet)->io().poll(), 0u) << "the link started a task";
  }
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].first, "remote-launch-uri");
  EXPECT_EQ(dialled.load(), 0);

  const auto taken = state_->pending_hand_over.take_launch_uri();
  ASSERT_TRUE(taken);
  const std::string answer = call("ensure_remote_app_ready", "{\"launch\":" + proto::url::write_launch_uri_text(*taken) + "}");
  EXPECT_TRUE(answer.starts_with("ERR ")) << answer;
  EXPECT_GE(dialled.load(), 1);
  io.stop();
  io_thread.join();
}

// ---- Through the web shell ------------------------------------------------------------

TEST_F(AppCommands, EachCommandAnswersThroughTheWebShell) {
  save_bookmark(local_address(), kPin);
  auto fixture = shell::test::FixtureFrontend::app();
  const auto context = shell::generate_application_context(fixture.frontend());
  auto dispatcher = std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  shell::WebShellOptions options;
  options.commands = make_shell_command_handler(rt_->executor(), dispatcher);
  auto shell = shell::start_web_shell(rt_->executor(), context, options);
  ASSERT_TRUE(shell) << shell.error();
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell->port());
  // curl as the page: its status on the last line.
  const auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-H", "Origin: " + origin,
                                  "-H", "Content-Type: application/json", "--data-binary", body};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "X-Tavo-Token: " + token});
    argv.push_back(origin + path);
    auto out = test::run_program(argv, 60s);
    return out ? out->out : std::string("curl did not run");
  };
  const auto url = shell->launch_url();
  ASSERT_TRUE(url);
  const std::string session = post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}", "");
  ASSERT_TRUE(session.ends_with("\n200")) << session;
  const std::string token(boost::json::parse(session.substr(0, session.rfind('\n'))).at("token").as_string());

  const std::string ready = post("/__tavo/invoke/ensure_remote_app_ready", launch(std::nullopt), token);
  EXPECT_EQ(ready, kLocalNotReady.substr(4) + "\n400");
  ASSERT_NE(registered(), nullptr);
  const std::string hosted = R"({"hostId":")" + host_id_ + R"(","targetId":"display-0")";
  EXPECT_EQ(post("/__tavo/invoke/list_remote_apps", hosted + "}", token), std::string(kLocalApps) + "\n200");
  EXPECT_EQ(post("/__tavo/invoke/launch_remote_app",
                 hosted + R"(,"packageName":"com.android.settings","autoStart":false,"orientation":"landscape"})", token),
            "launch_failed: CAPABILITY_UNSUPPORTED: " + std::string(kLocalLaunchRefused) + "\n400");
  // The view reaches the page as its JSON, from a host that makes the app ready.
  const std::string addr = launching_address();
  save_bookmark(addr, kPin, std::nullopt, "apps-test-host");
  EXPECT_EQ(post("/__tavo/invoke/ensure_remote_app_ready", launch(std::nullopt, "apps-test-host"), token),
            view_of_registered("apps-test-host") + "\n200");
  shell->stop();
}

}  // namespace
}  // namespace tavo::app::commands
