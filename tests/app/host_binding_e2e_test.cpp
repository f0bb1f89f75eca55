// Whether a controller of the host's own account enters it without the PIN, end to end in
// one process: a desktop state hosts on loopback with a PIN, a phone state signed in at
// the test cloud connects through the application's connect command, presenting its
// lease. Only a sign-in whose lease that cloud signed for the desktop binds the desktop's
// host to the account: a LAN-only session, or a login whose lease names another device or
// key or was not signed by the trusted authority, binds nothing, and a sign-out unbinds.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/qr_login/desktop_qr_login.hpp"
#include "app/qr_login/lan_qr_bodies.hpp"
#include "app/qr_login/qr_uri_param.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/cloud/authority_key.hpp"
#include "support/child_process.hpp"
#include "support/host_signed_lease.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test::host_binding_tests {
namespace {

namespace rc = remote::cloud;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using proto::records::RemoteNodeKind;

constexpr const char* kAccountEmail = "ann@example.test";
constexpr const char* kAccountPassword = "pass-word-1";
constexpr const char* kDesktopPin = "246810";

/// What a connect of the phone without the PIN came to.
constexpr std::string_view kEntered = "entered";
constexpr std::string_view kPinAsked = "PIN asked";

/// A state in `base`/"data" whose mesh agents are never started: what is under test is
/// the desktop's host and the phone's controller, not the signalling session.
std::shared_ptr<app::RemoteAppState> state_without_agents(const std::filesystem::path& base) {
  app::RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  o.spawn_cloud_mesh_agent = [](std::shared_ptr<remote::cloud::CloudCaches>, const std::string&, const std::string&,
                                app::MeshDeviceRegistration, std::shared_ptr<app::LocalAgentHostBackend>) {
    return std::shared_ptr<app::CloudMeshHandle>();
  };
  o.adjust_agent_host = [base](app::LocalAgentHostConfig& c) {
    c.home = base / "home";
    c.discovery_port = 0;
  };
  auto state = app::RemoteAppState::build(base / "data", std::move(o));
  // Its cloud clients are built here, not in the background check an activation starts,
  // which may still run when the process ends.
  EXPECT_TRUE(state->cloud_caches->http_clients.general());
  EXPECT_TRUE(state->cloud_caches->http_clients.direct());
  return state;
}

/// One device: its folder, state and command dispatcher.
struct Device {
  TempDir dir{"tavo-host-binding"};
  std::shared_ptr<app::RemoteAppState> state = state_without_agents(dir.path());
  std::shared_ptr<app::commands::CommandHandles> handles = [this] {
    auto h = std::make_shared<app::commands::CommandHandles>();
    h->set_state(state);
    return h;
  }();
  app::commands::CommandDispatcher dispatcher{handles, app::commands::built_sync_bodies(),
                                              app::commands::built_async_bodies()};
};

class HostBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trust_ = rc::cloud_trust_settings();
    trust_only_test_cloud(cloud_, trust_dir_);
    (void)rc::use_cloud_authority_of(cloud_.base_url());
    user_id_ = cloud_.add_account(kAccountEmail, kAccountPassword, "Ann");
    auto rt = Runtime::create(2, "host-binding-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    phone_ = std::make_unique<Device>();
    sign_in_phone();
    new_desktop();
    phone_->state->controller->auth_pending_notifier.set([this](const remote::client::AuthPendingNotice& n) {
      std::lock_guard guard(notices_lock_);
      notices_.push_back(n);
    });
  }

  void TearDown() override {
    if (phone_) phone_->state->controller->auth_pending_notifier.set({});
    if (desktop_) desktop_->state->desktop_qr_challenge->withdraw();
    if (phone_) forget_sessions();
    if (desktop_) desktop_->state->agent_host->stop_lan_listener();
    rt_.reset();
    rc::set_cloud_trust_settings(saved_trust_);
  }

  /// The phone signs in at the cloud as the application does: its lease, kept in its
  /// account and made the active lease, names the phone's host key, which its controller
  /// then signs each hello with.
  void sign_in_phone() {
    const auto login = cloud_.sign_in_device(
        kAccountEmail, TestDevice{phone_->state->device_id, "Phone", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                                  phone_->state->host_public_key_hex});
    app::AccountSessionView a;
    a.signed_in = true;
    a.email = login.email;
    a.display_name = login.display_name;
    a.cloud_url = cloud_.base_url();
    a.device_id = phone_->state->device_id;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    a.trust_mode = "trusted";
    a.temp_idle_timeout_mins = 30;
    {
      phone_->state->account.hold(a);
    }
    phone_->state->account.set_active_lease(login.lease);
  }

  /// A fresh desktop, hosting with the PIN and no approval, signed out.
  void new_desktop() {
    if (desktop_) desktop_->state->agent_host->stop_lan_listener();
    desktop_ = std::make_unique<Device>();
    auto& host = *desktop_->state->agent_host;
    host.set_security_pin(kDesktopPin);
    host.set_security_options(std::nullopt, false, std::nullopt);
    start_hosting();
  }

  /// Starts (again) the desktop's listener on a loopback port; this also ends a pause.
  void start_hosting() {
    Runtime::Enter enter(rt_.get());
    port_ = desktop_->state->agent_host->start_lan_listener(0, "127.0.0.1");
    ASSERT_NE(port_, 0);
  }

  std::string desktop_addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string desktop_id() const { return desktop_->state->device_id; }
  std::optional<std::string> bound() const { return desktop_->state->agent_host->bound_account_user_id(); }

  std::string call(Device& device, std::string_view name, const std::string& payload) {
    return answer_text(run_async_command(device.dispatcher, name, payload, rt_->executor()));
  }

  /// A login of the account for `device_id` with `key`, as the cloud signs it.
  pc::CloudLoginResponse desktop_login(std::optional<std::string> device_id = std::nullopt,
                                       std::optional<std::string> key = std::nullopt) {
    return cloud_.sign_in_device(
        kAccountEmail, TestDevice{device_id.value_or(desktop_id()), "Desktop", "linux", RemoteNodeKind::LinuxDesktop,
                                  std::nullopt, key.value_or(desktop_->state->host_public_key_hex)});
  }
  void activate(const pc::CloudLoginResponse& login, bool temporary = false) {
    (void)desktop_->state->account.sign_in(login, cloud_.base_url(), temporary, 30);
  }

  /// Ends the phone's sessions and drops the tickets they were given, so that the next
  /// connect is admitted by its lease or its PIN alone.
  void forget_sessions() {
    for (const auto& client : phone_->state->clients->take_all()) client->disconnect();
    if (desktop_) {
      phone_->state->controller->tickets.clear(desktop_addr(), desktop_id());
      EXPECT_TRUE(eventually([&] { return desktop_->state->agent_host->active_controller_count() == 0; }));
    }
  }

  std::string connect_payload(std::optional<std::string> pin) const {
    boost::json::object o{{"addr", desktop_addr()}, {"remember", false}};
    if (pin) o["securityPin"] = *pin;
    return boost::json::serialize(o);
  }

  /// The phone connects without a PIN: kEntered, kPinAsked (the wait is then withdrawn)
  /// or the connect's error.
  std::string entry_without_pin() {
    forget_sessions();
    {
      std::lock_guard guard(notices_lock_);
      notices_.clear();
    }
    auto pending = std::async(std::launch::async, [this] {
      return run_async_command(phone_->dispatcher, "connect_remote_host", connect_payload(std::nullopt),
                               rt_->executor());
    });
    std::optional<remote::client::AuthPendingNotice> notice;
    const bool settled = eventually(
        [&] {
          if (pending.wait_for(0s) == std::future_status::ready) return true;
          std::lock_guard guard(notices_lock_);
          if (notices_.empty()) return false;
          notice = notices_.back();
          return true;
        },
        60s);
    if (!settled) return "no answer";
    if (notice) {
      EXPECT_EQ(notice->host_id, desktop_id());
      phone_->state->controller->pending_auth.cancel(notice->attempt_id, std::nullopt);
      EXPECT_EQ(pending.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(pending.get());
      return std::string(kPinAsked);
    }
    const auto got = pending.get();
    if (!got) return "ERR " + got.error();
    EXPECT_EQ(desktop_->state->agent_host->active_controller_count(), 1u);
    return std::string(kEntered);
  }

  /// The phone connects with the desktop's PIN: the connect's answer.
  std::string connect_with_pin() {
    forget_sessions();
    return call(*phone_, "connect_remote_host", connect_payload(kDesktopPin));
  }

  TempDir trust_dir_{"tavo-host-binding-trust"};
  rc::CloudTrustSettings saved_trust_;
  TestCloud cloud_;
  std::string user_id_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Device> phone_;
  std::unique_ptr<Device> desktop_;
  std::uint16_t port_ = 0;
  std::mutex notices_lock_;
  std::vector<remote::client::AuthPendingNotice> notices_;
};

TEST_F(HostBinding, OnlyALeaseTheCloudSignedForTheDesktopLetsItsAccountInWithoutThePin) {
  struct Case {
    const char* how;
    std::function<void()> sign_in;
    bool binds;
  };
  const Case cases[] = {
      {"verified login, trusted", [this] { activate(desktop_login()); }, true},
      {"verified login, temporary", [this] { activate(desktop_login(), true); }, true},
      {"LAN-only sign-in with the same e-mail",
       [this] {
         const std::string page = call(*desktop_, "sign_in_avantis_account",
                                         R"({"email":" )" + std::string(kAccountEmail) + R"( ","mode":"lan"})");
         EXPECT_FALSE(page.starts_with("ERR")) << page;
       },
       false},
      {"lease for another device", [this] { activate(desktop_login("another-desktop")); }, false},
      {"lease for another key", [this] { activate(desktop_login(std::nullopt, std::string(64, 'e'))); },
       false},
      // What a LAN confirmation of a QR code carried before it was refused.
      {"lease signed \"lan-local\"",
       [this] {
         auto login = desktop_login();
         login.lease.signature_hex = "lan-local";
         activate(login);
       },
       false},
      {"lease signed by another authority",
       [this] {
         auto login = desktop_login();
         TestAuthority().sign(login.lease);
         activate(login);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    new_desktop();
    // Signed out, the desktop asks the account's phone for its PIN as any other.
    EXPECT_EQ(bound(), std::nullopt);
    c.sign_in();
    {
      const app::AccountSessionView held = desktop_->state->account.view();
      EXPECT_TRUE(held.signed_in);
      EXPECT_EQ(held.email, kAccountEmail);
    }
    EXPECT_EQ(bound(), c.binds ? std::optional(user_id_) : std::nullopt);
    EXPECT_EQ(entry_without_pin(), c.binds ? kEntered : kPinAsked);
    const std::string with_pin = connect_with_pin();
    EXPECT_FALSE(with_pin.starts_with("ERR")) << with_pin;
  }
}

TEST_F(HostBinding, ASignOutBringsThePinBack) {
  activate(desktop_login());
  ASSERT_EQ(entry_without_pin(), kEntered);

  (void)app::force_sign_out_state(*desktop_->state, "user_sign_out");
  EXPECT_EQ(bound(), std::nullopt);
  // The sign-out paused hosting; the user hosts again, signed out.
  start_hosting();
  EXPECT_EQ(entry_without_pin(), kPinAsked);
  const std::string with_pin = connect_with_pin();
  EXPECT_FALSE(with_pin.starts_with("ERR")) << with_pin;
}

TEST_F(HostBinding, APasswordSignInBindsThroughTheNextRegistrationSync) {
  boost::json::object o{{"email", kAccountEmail}, {"password", kAccountPassword}, {"cloudUrl", cloud_.base_url()}};
  const std::string page = call(*desktop_, "sign_in_avantis_account", boost::json::serialize(o));
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  // The sign-in itself binds nothing.
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_EQ(entry_without_pin(), kPinAsked);

  desktop_->state->account.announce_hosting();
  EXPECT_EQ(bound(), user_id_);
  EXPECT_EQ(entry_without_pin(), kEntered);
}

TEST_F(HostBinding, AQrLoginBindsOnlyWhenItsLanConfirmationCarriesTheCloudsLease) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  app::DesktopQrEnvironment env;
  env.lan_addresses = [](std::uint16_t port) { return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}; };
  auto& desktop = *desktop_->state;
  const auto view = rt_->block_on(app::start_desktop_qr_challenge(desktop, cloud_.base_url(), env));
  ASSERT_TRUE(view) << view.error();
  const std::string lan = qr_uri_param(view->qr_uri, "lan");
  const std::string url = "http://" + lan.substr(0, lan.find(',')) + "/qr/confirm";
  const std::string nonce = qr_uri_param(view->qr_uri, "n");

  // What the account's phone posts: the cloud's lease for the desktop (no tokens), or one
  // it made itself.
  const auto confirmation = [&](bool cloud_signed) {
    auto login = desktop_login();
    login.access_token.clear();
    login.refresh_token.clear();
    app::LanQrConfirmBody body{view->qr_id, nonce, pc::DeviceTrustMode::Trusted, 30, std::move(login), cloud_.base_url()};
    if (!cloud_signed) {
      body.login.lease.signature_hex = "lan-local";
      body.cloud_url = std::nullopt;
    }
    return pc::write_cloud_json(body);
  };
  const auto post = [&](const std::string& body) {
    const auto out = run_program({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-H",
                                  "Expect:", "-H", "Content-Type: application/json", "--data-binary", body, url},
                                 30s);
    return out ? out->out : std::string("(curl failed)");
  };
  const auto poll = [&] { return rt_->block_on(app::poll_desktop_qr_challenge(desktop, view->qr_id, env)); };

  EXPECT_EQ(post(confirmation(false)), "403");
  const auto refused = poll();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, "pending");
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_EQ(entry_without_pin(), kPinAsked);

  EXPECT_EQ(post(confirmation(true)), "200");
  const auto confirmed = poll();
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->status, "confirmed");
  EXPECT_EQ(bound(), user_id_);
  EXPECT_EQ(entry_without_pin(), kEntered);
}

}  // namespace
}  // namespace tavo::test::host_binding_tests
