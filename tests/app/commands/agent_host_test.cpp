// This device as a host, driven by the page through the web shell: our own controller
// waits for approval while the page decides, the emergency stop cuts it, hosting resumes
// only with capture running and a way in, the PIN rule's texts, the dynamic token's
// rotation, and the settings written to "host_security.json".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../connected_state_fixture.hpp"
#include "../startup/recording_events.hpp"
#include "app/agent_host/host_security_settings.hpp"
#include "app/commands/agent_host.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/startup/setup_services.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "json/writer.hpp"
#include "live_shell.hpp"
#include "platform/screen_capture.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/vault/security_audit.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using ClientPtr = remote::client::TrpRemoteClient::Ptr;

constexpr const char* kGuardEvent = "agent-host-guard-updated";
constexpr const char* kApprovalEvent = "incoming-control-approval";
constexpr const char* kPin = "Tavo2468host";
constexpr const char* kPermissionText = "开启本机被控前请先完成授权：ReplayKit 屏幕共享权限";
constexpr const char* kNothingAdmitsText = "请先登录账号，或开启安全码 / 5分钟安全令牌 / 手动接收申请";

// A screen recorder that records from its start until it is stopped.
class SteadyRecorder final : public platform::ScreenRecorder {
 public:
  bool available() override { return true; }
  bool start(SampleSink, std::function<void()>) override {
    recording_ = true;
    return true;
  }
  void stop() override { recording_ = false; }
  bool recording() override { return recording_; }

 private:
  std::atomic<bool> recording_{false};
};

class AgentHostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
      // A waiting controller gives up after 3 s instead of 30 s.
      c.server_options.timings.approval = 3s;
    };
    state_ = RemoteAppState::build(dir_.path() / "data", std::move(o));
    auto rt = Runtime::create(2, "agent-host-commands");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    // The program's own shell, its events reaching a recording page.
    host().attach_shell(startup::make_program_host_shell(events_, *rt_));
    handles_->set_state(state_);
    shell_ = std::make_unique<test::LiveShell>(rt_->executor(), dispatcher_);
  }
  void TearDown() override {
    shell_.reset();
    handles_->set_state(nullptr);
    host().stop_lan_listener();
    host().attach_shell(nullptr);
    platform::screen_capture_stop();
    platform::set_screen_recorder(nullptr);
    rt_.reset();
  }

  LocalAgentHostBackend& host() { return *state_->agent_host; }

  static void capture_on() {
    platform::set_screen_recorder(std::make_shared<SteadyRecorder>());
    ASSERT_TRUE(platform::screen_capture_start());
  }

  /// The page's call through the web shell.
  test::ShellReply call(std::string_view name, const std::string& payload = "{}") {
    return shell_->invoke(name, payload);
  }
  /// The status record a call answered with (a failed call fails the test).
  bj::object view(std::string_view name, const std::string& payload = "{}") {
    const auto r = call(name, payload);
    EXPECT_EQ(r.status, 200) << name << " " << r.body;
    if (r.status != 200) return {};
    auto v = bj::parse(r.body);
    EXPECT_TRUE(v.is_object()) << r.body;
    return v.is_object() ? v.as_object() : bj::object{};
  }
  /// The error text a call was refused with.
  std::string refusal(std::string_view name, const std::string& payload = "{}") {
    const auto r = call(name, payload);
    EXPECT_NE(r.status, 200) << name << " " << r.body;
    boost::system::error_code ec;
    const auto v = bj::parse(r.body, ec);
    return !ec && v.is_string() ? std::string(v.as_string()) : r.body;
  }

  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : events_->events()) n += e.first == event ? 1 : 0;
    return n;
  }

  /// Hosting on a loopback port, as the controller tests need it.
  std::uint16_t host_on_loopback() {
    Runtime::Enter enter(rt_.get());
    const std::uint16_t port = host().start_lan_listener(0, "127.0.0.1");
    EXPECT_NE(port, 0);
    return port;
  }

  /// Our controller connecting to the host; the future ends with its session or refusal.
  std::future<Result<ClientPtr>> connect(std::uint16_t port, std::optional<std::string> secret = std::nullopt) {
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = "127.0.0.1:" + std::to_string(port);
    r.client_name = "  Desk Controller  ";
    r.client_platform = "linux";
    if (secret) r.secret.emplace(*secret);
    return asio::co_spawn(asio::make_strand(rt_->executor()),
                          remote::client::TrpRemoteClient::connect_with_account(std::move(r)), asio::use_future);
  }
  static Result<ClientPtr> outcome(std::future<Result<ClientPtr>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("connect did not end"));
    return f.get();
  }

  /// The request waiting for the page, once the host raised it.
  std::optional<bj::object> pending_request() {
    std::optional<bj::object> seen;
    test::eventually([&] {
      const AgentHostStatusView v = host().status_view();
      if (!v.pending_approval) return false;
      std::string text;
      tavo::json::write_record_text(text, *v.pending_approval);
      seen = bj::parse(text).as_object();
      return true;
    });
    return seen;
  }

  bj::object stored_settings() {
    std::ifstream in(host().security_settings_path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto v = bj::parse(text);
    return v.is_object() ? v.as_object() : bj::object{};
  }

  test::TempDir dir_{"tavo-agent-host-commands"};
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<RemoteAppState> state_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  std::unique_ptr<test::LiveShell> shell_;
};

// ---- Incoming control approval ------------------------------------------------------

TEST_F(AgentHostCommands, ThePageApprovesAWaitingControllerOnceAndOnlyByItsExactId) {
  host().set_security_pin(kPin);
  auto waiting = connect(host_on_loopback());
  const auto request = pending_request();
  ASSERT_TRUE(request);
  const std::string id(request->at("request_id").as_string());
  EXPECT_TRUE(id.starts_with("apr_") && id.size() == 20) << id;
  EXPECT_EQ(request->at("client_name"), "Desk Controller");
  EXPECT_EQ(request->at("is_self_hosted"), false);
  // The page is told, with the same record (just after the request is visible).
  EXPECT_TRUE(test::eventually([&] {
    bool told = false;
    for (const auto& [name, payload] : events_->events()) told = told || (name == kApprovalEvent && bj::parse(payload) == *request);
    return told;
  }));

  // An id with a trailing space is another id: the controller still waits.
  EXPECT_EQ(view("resolve_incoming_control_approval", R"({"requestId":")" + id + R"( ","approved":true})")
                .at("pending_approval"),
            *request);
  EXPECT_NE(refusal("resolve_incoming_control_approval", R"({"requestId":")" + id + R"(","approved":"yes"})"), "");

  // Approved: admitted. A trust choice sent along is not read.
  const auto approved = view("resolve_incoming_control_approval",
                             R"({"requestId":")" + id + R"(","approved":true,"trustDevice":true,"trust":true})");
  EXPECT_TRUE(approved.at("pending_approval").is_null());
  auto session = outcome(waiting);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE((*session)->is_connected());
  EXPECT_TRUE(test::eventually([&] { return host().active_controller_count() == 1; }));
  EXPECT_EQ(view("get_agent_host_status").at("trusted_controller_count"), 0);

  // The second answer finds nothing: no event, the same view, the session untouched.
  const std::size_t guard_events = count(kGuardEvent);
  const auto again = view("resolve_incoming_control_approval", R"({"requestId":")" + id + R"(","approved":false})");
  EXPECT_TRUE(again.at("pending_approval").is_null());
  EXPECT_EQ(again.at("active_controllers").as_array().size(), 1u);
  EXPECT_EQ(count(kGuardEvent), guard_events);
  EXPECT_TRUE((*session)->is_connected());
  (*session)->disconnect();
}

TEST_F(AgentHostCommands, ARejectedControllerIsRefused) {
  auto waiting = connect(host_on_loopback());
  const auto request = pending_request();
  ASSERT_TRUE(request);
  const auto rejected = view("resolve_incoming_control_approval",
                             R"({"requestId":")" + std::string(request->at("request_id").as_string()) +
                                 R"(","approved":false})");
  EXPECT_TRUE(rejected.at("pending_approval").is_null());
  const auto session = outcome(waiting);
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().find("被控端已拒绝"), std::string::npos) << session.error();
  EXPECT_EQ(host().active_controller_count(), 0u);
}

TEST_F(AgentHostCommands, AnUnansweredRequestTimesOutRefusedAndTheGuardIsTold) {
  auto waiting = connect(host_on_loopback());
  const auto request = pending_request();
  ASSERT_TRUE(request);
  const std::size_t guard_events = count(kGuardEvent);
  const auto session = outcome(waiting);
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().find("超时未确认"), std::string::npos) << session.error();
  EXPECT_TRUE(test::eventually([&] { return count(kGuardEvent) > guard_events; }));
  // Answering it now changes nothing.
  const auto late = view("resolve_incoming_control_approval",
                         R"({"requestId":")" + std::string(request->at("request_id").as_string()) +
                             R"(","approved":true})");
  EXPECT_TRUE(late.at("pending_approval").is_null());
  EXPECT_EQ(host().active_controller_count(), 0u);
}

// The stored switch decides whether a controller may wait, and the status shows it as
// stored.
TEST_F(AgentHostCommands, ManualApprovalSwitchedOffRefusesAControllerWithoutPinAndNoRequestIsRaised) {
  host().set_security_pin(kPin);
  const std::uint16_t port = host_on_loopback();
  const auto off = view("set_agent_security_options", R"({"manualApprovalEnabled":false})");
  EXPECT_EQ(off.at("manual_approval_enabled"), false);
  EXPECT_EQ(off.at("listening"), true);
  EXPECT_EQ(stored_settings().at("manual_approval_enabled"), false);
  auto refused = connect(port);
  const auto session = outcome(refused);
  EXPECT_FALSE(session);
  EXPECT_EQ(count(kApprovalEvent), 0u);
  EXPECT_TRUE(view("get_agent_host_status").at("pending_approval").is_null());

  // Switched on again, the next one waits.
  EXPECT_EQ(view("set_agent_security_options", R"({"manualApprovalEnabled":true})").at("manual_approval_enabled"), true);
  auto waiting = connect(port);
  ASSERT_TRUE(pending_request());
  EXPECT_TRUE(test::eventually([&] { return count(kApprovalEvent) == 1u; }));
  (void)outcome(waiting);
}

TEST_F(AgentHostCommands, WithTwoWaitingResolvingTheOlderShowsTheNewer) {
  const std::uint16_t port = host_on_loopback();
  auto first = connect(port);
  const auto older = pending_request();
  ASSERT_TRUE(older);
  auto second = connect(port);
  ASSERT_TRUE(test::eventually([&] { return count(kApprovalEvent) == 2; }));
  const auto next = view("resolve_incoming_control_approval",
                         R"({"requestId":")" + std::string(older->at("request_id").as_string()) +
                             R"(","approved":false})");
  ASSERT_TRUE(next.at("pending_approval").is_object());
  EXPECT_NE(next.at("pending_approval").at("request_id"), older->at("request_id"));
  EXPECT_FALSE(outcome(first));
  (void)outcome(second);
}

// ---- Emergency stop, disconnect, resume ---------------------------------------------

TEST_F(AgentHostCommands, EmergencyStopCutsTheControllerPausesAndForgetsHosting) {
  host().set_security_pin(kPin);
  host().mark_hosting_remembered(true);
  auto connected = connect(host_on_loopback(), kPin);
  auto session = outcome(connected);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(test::eventually([&] { return host().active_controller_count() == 1; }));
  const std::size_t guard_events = count(kGuardEvent);

  const auto v = view("stop_all_agent_sessions", R"({"reason":"   "})");
  EXPECT_EQ(v.at("shield_paused"), true);
  EXPECT_EQ(v.at("listening"), false);
  EXPECT_EQ(v.at("trp_port"), 0);
  EXPECT_EQ(v.at("hosting_remembered"), false);
  EXPECT_EQ(v.at("last_disconnect_reason"), "manual_emergency_stop");
  EXPECT_EQ(v.at("emergency_revoked_count"), 1);
  EXPECT_TRUE(v.at("active_controllers").as_array().empty());
  // The stored switch as stored, also while paused.
  EXPECT_EQ(v.at("manual_approval_enabled"), true);
  EXPECT_GT(count(kGuardEvent), guard_events);
  EXPECT_EQ(stored_settings().at("hosting_remembered"), false);
  EXPECT_TRUE(test::eventually([&] { return !(*session)->is_connected(); }));

  // A reason given is kept trimmed.
  EXPECT_EQ(view("stop_all_agent_sessions", R"({"reason":"  lost phone "})").at("last_disconnect_reason"),
            "lost phone");
}

TEST_F(AgentHostCommands, DisconnectKeepsAHostingHostOnItsPortAndAPausedOnePaused) {
  host().set_security_pin(kPin);
  const std::uint16_t port = host_on_loopback();
  auto connected = connect(port, kPin);
  auto session = outcome(connected);
  ASSERT_TRUE(session) << session.error();
  const auto v = view("disconnect_active_agent_sessions", "{}");
  EXPECT_EQ(v.at("listening"), true);
  EXPECT_EQ(v.at("trp_port").as_int64(), port);
  EXPECT_EQ(v.at("last_disconnect_reason"), "host_user_disconnect_session");
  EXPECT_TRUE(test::eventually([&] { return !(*session)->is_connected(); }));

  (void)view("stop_all_agent_sessions");
  const auto paused = view("disconnect_active_agent_sessions", R"({"reason":" bye "})");
  EXPECT_EQ(paused.at("shield_paused"), true);
  EXPECT_EQ(paused.at("trp_port"), 0);
  EXPECT_EQ(paused.at("last_disconnect_reason"), "bye");
}

TEST_F(AgentHostCommands, ResumeNeedsScreenCaptureEvenWithAPin) {
  host().set_security_pin(kPin);
  EXPECT_EQ(refusal("resume_agent_hosting"), kPermissionText);
  EXPECT_EQ(host().trp_port(), 0u);
  EXPECT_TRUE(host().is_shield_paused());
}

TEST_F(AgentHostCommands, ResumeRefusesAHostNobodyCouldEnterAndListensOnTheHostPortWithAPin) {
  capture_on();
  (void)view("set_agent_security_options", R"({"dynamicTokenEnabled":false})");
  ASSERT_TRUE(host().is_shield_paused());
  EXPECT_EQ(refusal("resume_agent_hosting"), kNothingAdmitsText);
  EXPECT_EQ(host().trp_port(), 0u);

  (void)view("set_agent_security_pin", std::string(R"({"pin":")") + kPin + "\"}");
  const std::size_t guard_events = count(kGuardEvent);
  const auto v = view("resume_agent_hosting");
  EXPECT_EQ(v.at("listening"), true);
  EXPECT_EQ(v.at("shield_paused"), false);
  EXPECT_EQ(v.at("screen_capture_granted"), true);
  EXPECT_EQ(v.at("hosting_remembered"), true);
  EXPECT_EQ(stored_settings().at("hosting_remembered"), true);
  EXPECT_GT(count(kGuardEvent), guard_events);
  const auto port = static_cast<std::uint16_t>(v.at("trp_port").as_int64());
  if (port < kPreferredHostPort || port > kPreferredHostPort + 3) {
    // Another program holds the host ports: only then may the listener sit elsewhere.
    for (std::uint16_t p = kPreferredHostPort; p <= kPreferredHostPort + 3; ++p) {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io);
      boost::system::error_code ec;
      a.open(asio::ip::tcp::v4(), ec);
      a.bind({asio::ip::address_v4::any(), p}, ec);
      EXPECT_TRUE(ec) << "port " << p << " was free, yet the host listens on " << port;
    }
  }
}

TEST_F(AgentHostCommands, AutomaticRestoreResumesOnlyRememberedHostingThatDoesNotServe) {
  capture_on();
  host().set_security_pin(kPin);
  struct Case {
    bool remember, remembered, serving, listens_after;
  };
  const Case cases[] = {
      {true, true, false, true},
      {true, false, false, false},
      {false, true, false, false},
      {true, true, true, true},  // left as it runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.remember << c.remembered << c.serving);
    host().emergency_stop("test");
    std::uint16_t before = 0;
    if (c.serving) before = host_on_loopback();
    host().set_host_preferences(c.remember, std::nullopt, std::nullopt);
    host().mark_hosting_remembered(c.remembered);
    try_auto_restore_agent_hosting(*state_);
    EXPECT_EQ(host().trp_port() != 0 && !host().is_shield_paused(), c.listens_after);
    if (c.serving) EXPECT_EQ(host().trp_port(), before);
  }
  // Without capture the restore fails quietly.
  host().emergency_stop("test");
  host().set_host_preferences(true, std::nullopt, std::nullopt);
  host().mark_hosting_remembered(true);
  platform::screen_capture_stop();
  try_auto_restore_agent_hosting(*state_);
  EXPECT_EQ(host().trp_port(), 0u);
}

// ---- Security settings --------------------------------------------------------------

TEST_F(AgentHostCommands, PinRuleTextsRefuseAndKeepThePinInForce) {
  const auto set = view("set_agent_security_pin", std::string(R"({"pin":"  )") + kPin + "  \"}");
  EXPECT_EQ(set.at("has_static_pin"), true);
  EXPECT_EQ(set.at("has_custom_password"), true);
  EXPECT_TRUE(host().verify_pin_or_token(kPin)) << "stored without the spaces";
  const std::pair<std::string, std::string> cases[] = {
      {"Ab12345", "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）"},
      // Eight bytes as typed (e and a combining accent), seven as kept.
      {"Cafe\u0301-1", "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）"},
      {std::string(65, 'a') + "1", "安全密码长度不能超过 64 位"},
      {"Abcd 12345", "安全密码不能包含空白字符"},
      {"abcdefghij", "安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种"},
      {"Password1", "该安全密码属于常见弱口令，请更换为更高强度的密码"},
  };
  for (const auto& [pin, text] : cases) {
    SCOPED_TRACE(pin);
    const std::string said = refusal("set_agent_security_pin", R"({"pin":")" + pin + "\"}");
    EXPECT_EQ(said, text);
    EXPECT_EQ(said.find(pin), std::string::npos);
    EXPECT_TRUE(host().verify_pin_or_token(kPin));
  }
  // Absent, null and blank all clear it.
  for (const std::string payload : {"{}", R"({"pin":null})", R"({"pin":"   "})"}) {
    SCOPED_TRACE(payload);
    (void)view("set_agent_security_pin", std::string(R"({"pin":")") + kPin + "\"}");
    const auto cleared = view("set_agent_security_pin", payload);
    EXPECT_EQ(cleared.at("has_static_pin"), false);
    EXPECT_EQ(cleared.at("has_custom_password"), false);
  }
}

TEST_F(AgentHostCommands, ThePinAppearsInNoAnswerNoSettingsFileAndNoAuditLine) {
  const auto set = call("set_agent_security_pin", std::string(R"({"pin":")") + kPin + "\"}");
  ASSERT_EQ(set.status, 200);
  const std::string near_miss = std::string(kPin) + " x";  // refused: holds a space
  const auto refused = call("set_agent_security_pin", R"({"pin":")" + near_miss + "\"}");
  const auto status = call("get_agent_host_status");
  auto file_text = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  const std::string settings = file_text(host().security_settings_path());
  const std::string audit = file_text(host().security_dir() / remote::vault::kSecurityAuditFile);
  EXPECT_NE(audit.find("security_pin_updated"), std::string::npos);
  for (const std::string& seen : {set.body, refused.body, status.body, settings, audit}) {
    EXPECT_EQ(seen.find(kPin), std::string::npos) << seen;
  }
}

TEST_F(AgentHostCommands, SecurityOptionsWithoutArgumentsChangeNothingButAnnounce) {
  const auto v0 = view("get_agent_host_status");
  const std::size_t guard_events = count(kGuardEvent);
  const auto v = view("set_agent_security_options");
  EXPECT_EQ(v.at("dynamic_token_enabled"), v0.at("dynamic_token_enabled"));
  EXPECT_EQ(v.at("manual_approval_enabled"), v0.at("manual_approval_enabled"));
  EXPECT_EQ(v.at("require_verify_for_same_account"), v0.at("require_verify_for_same_account"));
  EXPECT_EQ(count(kGuardEvent), guard_events + 1);

  // Off: no token shown; on again within its lifetime: the same token.
  const auto shown = v.at("dynamic_token");
  ASSERT_TRUE(shown.is_string());
  EXPECT_EQ(shown.as_string().size(), 9u);
  EXPECT_EQ(shown.as_string()[4], '-');
  const auto off = view("set_agent_security_options", R"({"dynamicTokenEnabled":false})");
  EXPECT_TRUE(off.at("dynamic_token").is_null());
  EXPECT_EQ(off.at("dynamic_token_expires_at_ms"), 0);
  EXPECT_EQ(view("set_agent_security_options", R"({"dynamicTokenEnabled":true})").at("dynamic_token"), shown);
  EXPECT_EQ(view("set_agent_security_options", R"({"requireVerifyForSameAccount":true})")
                .at("require_verify_for_same_account"),
            true);
  EXPECT_EQ(stored_settings().at("require_verify_for_same_account"), true);
}

TEST_F(AgentHostCommands, AfterRotationTheTokenShownBeforeIsRefused) {
  const std::uint16_t port = host_on_loopback();
  (void)view("set_agent_security_options", R"({"dynamicTokenEnabled":true,"manualApprovalEnabled":false})");
  const std::optional<std::string> old_token = host().current_dynamic_token();
  ASSERT_TRUE(old_token);
  {
    auto first = connect(port, *old_token);
    auto session = outcome(first);
    ASSERT_TRUE(session) << session.error();
    (*session)->disconnect();
  }
  const std::string shown_before(view("get_agent_host_status").at("dynamic_token").as_string());
  const auto rotated = view("rotate_agent_dynamic_token");
  EXPECT_EQ(rotated.at("dynamic_token_enabled"), true);
  EXPECT_NE(rotated.at("dynamic_token").as_string(), shown_before);
  auto second = connect(port, *old_token);
  EXPECT_FALSE(outcome(second));
  auto third = connect(port, *host().current_dynamic_token());
  auto admitted = outcome(third);
  ASSERT_TRUE(admitted) << admitted.error();
  (*admitted)->disconnect();
}

// ---- Preferences and permissions ----------------------------------------------------

TEST_F(AgentHostCommands, HostingPreferencesFollowTheHostsState) {
  // Not listening: remembering leaves hosting_remembered as it was.
  auto v = view("set_agent_host_preferences", R"({"rememberHostingState":true,"launchAtLogin":true})");
  EXPECT_EQ(v.at("hosting_remembered"), false);
  EXPECT_EQ(v.at("launch_at_login"), false);
  host_on_loopback();
  v = view("set_agent_host_preferences", R"({"rememberHostingState":true})");
  EXPECT_EQ(v.at("hosting_remembered"), true);
  v = view("set_agent_host_preferences", R"({"rememberHostingState":false,"closeToTray":false,"silentAutostart":false})");
  EXPECT_EQ(v.at("hosting_remembered"), false);
  EXPECT_EQ(v.at("remember_hosting_state"), false);
  EXPECT_EQ(v.at("close_to_tray"), false);
  const auto stored = stored_settings();
  EXPECT_EQ(stored.at("remember_hosting_state"), false);
  EXPECT_EQ(stored.at("close_to_tray"), false);
  EXPECT_EQ(stored.at("silent_autostart"), false);
  const std::size_t guard_events = count(kGuardEvent);
  (void)view("set_agent_host_preferences");
  EXPECT_EQ(count(kGuardEvent), guard_events + 1);
}

TEST_F(AgentHostCommands, GuardCollapseAnswersNullAndNeedsItsArgument) {
  const auto r = call("set_host_guard_collapsed", R"({"collapsed":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_NE(call("set_host_guard_collapsed", "{}").status, 200);
}

TEST_F(AgentHostCommands, TerminalAndMcpOptionsChangeOnlyWhatIsGiven) {
  const auto all_on = view("set_agent_terminal_and_mcp_options",
                           R"({"allowRemoteTerminal":true,"mcpAllowed":true,"mcpAllowTerminalExec":true,)"
                           R"("mcpAllowFileRead":true,"mcpAllowFileWrite":true,"mcpAllowScreenCapture":true,)"
                           R"("mcpAllowGuiInput":true})");
  const auto v = view("set_agent_terminal_and_mcp_options", R"({"mcpAllowed":false})");
  for (std::string_view key : {"allow_remote_terminal", "mcp_allow_terminal_exec", "mcp_allow_file_read",
                               "mcp_allow_file_write", "mcp_allow_screen_capture", "mcp_allow_gui_input"}) {
    EXPECT_EQ(v.at(key), true) << key;
    EXPECT_EQ(stored_settings().at(key), true) << key;
  }
  EXPECT_EQ(all_on.at("mcp_allowed"), true);
  EXPECT_EQ(v.at("mcp_allowed"), false);
  EXPECT_EQ(stored_settings().at("mcp_allowed"), false);
}

TEST_F(AgentHostCommands, StatusRecordKeysInOrder) {
  const auto r = call("get_agent_host_status");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& kv : bj::parse(r.body).as_object()) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "supported", "host_id", "host_name", "listening", "shield_paused", "trp_port", "hosting_remembered",
      "remember_hosting_state", "launch_at_login", "close_to_tray", "silent_autostart", "active_controllers",
      "requires_pin", "has_static_pin", "has_custom_password", "dynamic_token_enabled", "dynamic_token",
      "dynamic_token_expires_at_ms", "manual_approval_enabled", "require_verify_for_same_account",
      "self_hosted_security_enforced", "pending_approval", "restricted_settings_likely", "harmony_os_compat",
      "harmony_os_version", "screen_capture_granted", "input_control_granted", "bound_account_user_id",
      "blackout_enabled", "emergency_revoked_count", "last_disconnect_reason", "input_events_received",
      "launched_packages", "allow_remote_terminal", "mcp_allowed", "mcp_allow_terminal_exec",
      "mcp_allow_file_read", "mcp_allow_file_write", "mcp_allow_screen_capture", "mcp_allow_gui_input",
      "active_pty_sessions", "host_identity_pubkey_hex", "trusted_controller_count", "remote_terminal_supported",
      "settings_reset", "unsaved_revocations"};
  EXPECT_EQ(keys, want);
  const auto v = bj::parse(r.body).as_object();
  EXPECT_EQ(v.at("supported"), true);
  EXPECT_EQ(v.at("host_id").as_string(), state_->device_id);
  EXPECT_TRUE(v.at("harmony_os_version").is_null());
  EXPECT_EQ(v.at("input_control_granted"), true);
  // This build's host follows the phone rules: it runs no terminals, whatever its switch says.
  EXPECT_EQ(v.at("remote_terminal_supported"), false);
}

}  // namespace
}  // namespace tavo::app::commands
