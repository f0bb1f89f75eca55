// The sign-in flows through the page's commands against the test cloud: single sign-on
// from start to the bound host, and a desktop's QR code scanned and confirmed by a phone,
// each side a state of its own with its own commands.
#include "app/commands/sign_in_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/app_sso/app_sso.hpp"
#include "app/commands/async_command_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands::sign_in_command_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

const std::string kEmail = "ann@example.test";
const std::string kPassword = "pw-ann";

boost::json::object object_of(const std::string& answer) {
  EXPECT_FALSE(answer.starts_with("ERR")) << answer;
  if (answer.starts_with("ERR")) return {};
  return boost::json::parse(answer).as_object();
}

std::string text_at(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("(none)");
}

class SignInCommands : public test::AsyncCommandFixture {
 protected:
  void SetUp() override {
    AsyncCommandFixture::SetUp();
    saved_ = rc::cloud_trust_settings();
    test::trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account(kEmail, kPassword, "Ann");
    // The browser: an xdg-open of our own first on PATH writes the link it gets.
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_.path() / "link.tmp").string()
                          << "\"\nmv \"" << (dir_.path() / "link.tmp").string() << "\" \""
                          << opened_file().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (phone_) phone_->agent_host->stop_lan_listener();
    rc::set_cloud_trust_settings(saved_);
    AsyncCommandFixture::TearDown();
  }

  fs::path opened_file() const { return dir_.path() / "opened-link"; }
  std::optional<std::string> opened_link() {
    for (int i = 0; i < 1000; ++i) {  // bounded: 10 s
      if (fs::exists(opened_file())) return test::slurp(opened_file());
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  /// The user at the cloud's sign-in page approves the ticket.
  void approve(const std::string& ticket, const std::string& extra = "") {
    auto s = rc::cloud_http_client_settings(true);
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto client = rc::HttpClient::build(s);
    ASSERT_TRUE(client) << client.error();
    const auto reply = rt_->block_on((*client)->send(rc::json_post_request(
        cloud_.base_url() + "/v1/test/app-sso/" + ticket + "/approve",
        R"({"email":")" + kEmail + R"(","password":")" + kPassword + "\"" + extra + "}")));
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }

  /// A second device, signed in to the same account: the phone that scans.
  void make_phone() {
    phone_ = test::isolated_state(dir_.path() / "phone");
    const auto login = cloud_.sign_in_device(
        kEmail, {phone_->device_id, "Phone", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                 phone_->host_public_key_hex});
    AccountSessionView a;
    a.signed_in = true;
    a.email = login.email;
    a.display_name = login.display_name;
    a.cloud_url = cloud_.base_url();
    a.device_id = phone_->device_id;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    {
      phone_->account.hold(a);
    }
    phone_handles_->set_state(phone_);
  }
  std::string phone_call(std::string_view name, std::string_view payload) {
    return test::answer_text(test::run_async_command(*phone_dispatcher_, name, payload, rt_->executor()));
  }

  AccountSessionView desk_account() {
    return state_->account.view();
  }

  rc::CloudTrustSettings saved_;
  test::TestCloud cloud_;
  std::string old_path_;
  std::shared_ptr<RemoteAppState> phone_;
  std::shared_ptr<CommandHandles> phone_handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> phone_dispatcher_ =
      std::make_shared<const CommandDispatcher>(phone_handles_, built_sync_bodies(), built_async_bodies());
};

TEST_F(SignInCommands, SingleSignOnFromTheStartToAHostBoundToTheApprovingAccount) {
  const std::string start = call(
      "start_control_app_sso_login",
      boost::json::serialize(boost::json::object{{"providerHint", "github"}, {"cloudUrl", cloud_.base_url() + "/"}}));
  const auto started = object_of(start);
  EXPECT_EQ(text_at(started, "status"), "pending");
  EXPECT_TRUE(started.at("session").is_null());
  EXPECT_EQ(started.at("idle_timeout_mins").as_int64(), 30);
  const std::string ticket = text_at(started, "ticket_id");
  const auto starts = cloud_.requests_to("POST /v1/auth/app-sso/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].body.find(R"("provider_hint":"github")"), std::string::npos) << starts[0].body;
  EXPECT_EQ(opened_link(), text_at(started, "authorize_url"));

  EXPECT_EQ(text_at(object_of(call("poll_control_app_sso_login", R"({"ticketId":")" + ticket + "\"}")), "status"),
            "pending");
  approve(ticket);
  const auto approved = object_of(call("poll_control_app_sso_login", R"({"ticketId":")" + ticket + "\"}"));
  EXPECT_EQ(text_at(approved, "status"), "approved");
  ASSERT_TRUE(approved.at("session").is_object());
  const auto account = desk_account();
  EXPECT_TRUE(account.signed_in);
  EXPECT_EQ(account.email, kEmail);
  EXPECT_EQ(account.trust_mode, "trusted");
  ASSERT_TRUE(account.lease);
  // The lease the cloud signed for this device binds its host to the account.
  EXPECT_EQ(state_->agent_host->bound_account_user_id(), account.lease->user_id);
  EXPECT_EQ(approved.at("session").as_object().if_contains("access_token"), nullptr);
}

TEST_F(SignInCommands, APollBeforeAnyStartOrAfterACancelAnswersCancelled) {
  EXPECT_EQ(text_at(object_of(call("poll_control_app_sso_login", R"({"ticketId":"t-none"})")), "status"), "cancelled");
  const auto started = object_of(call("start_control_app_sso_login",
                                      boost::json::serialize(boost::json::object{{"cloudUrl", cloud_.base_url()}})));
  EXPECT_EQ(test::answer_text(test::run_command(*dispatcher_, "cancel_control_app_sso_login", "{}")), "null");
  EXPECT_EQ(text_at(object_of(call("poll_control_app_sso_login",
                                   R"({"ticketId":")" + text_at(started, "ticket_id") + "\"}")),
                    "status"),
            "cancelled");
  EXPECT_TRUE(cloud_.requests_to("POST /v1/auth/app-sso/*/poll").empty());
}

TEST_F(SignInCommands, TheOauthProvidersAreTheCloudsList) {
  const std::string answer =
      call("list_control_oauth_providers", boost::json::serialize(boost::json::object{{"cloudUrl", cloud_.base_url()}}));
  ASSERT_TRUE(answer.starts_with("[")) << answer;
  const auto list = boost::json::parse(answer).as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(text_at(list[0].as_object(), "provider_code"), "github");
}

TEST_F(SignInCommands, ADesktopsCodeScannedAndConfirmedByThePhoneSignsTheDesktopIn) {
  make_phone();
  const auto shown = object_of(call("start_desktop_qr_login",
                                    boost::json::serialize(boost::json::object{{"cloudUrl", cloud_.base_url()}})));
  const std::string qr_id = text_at(shown, "qr_id");
  const std::string uri = text_at(shown, "qr_uri");
  EXPECT_EQ(text_at(shown, "status"), "pending");

  const auto scanned = object_of(phone_call("scan_qr_login_uri", boost::json::serialize(boost::json::object{{"qrUri", uri}})));
  EXPECT_EQ(text_at(scanned, "qr_id"), qr_id);
  EXPECT_EQ(text_at(scanned, "desktop_device_id"), state_->device_id);
  EXPECT_EQ(scanned.if_contains("cloud_skipped"), nullptr);  // the code names the phone's own cloud
  const auto seen = object_of(call("poll_desktop_qr_login", R"({"qrId":")" + qr_id + "\"}"));
  EXPECT_EQ(text_at(seen, "status"), "scanned");
  EXPECT_EQ(text_at(seen, "scanner_email"), kEmail);

  // No idle time-out named: the desktop's temporary session gets 30 minutes.
  EXPECT_EQ(phone_call("confirm_qr_login_uri",
                       boost::json::serialize(boost::json::object{{"qrUri", uri}, {"trustMode", "temporary"}})),
            "null");
  const auto confirmed = object_of(call("poll_desktop_qr_login", R"({"qrId":")" + qr_id + "\"}"));
  EXPECT_EQ(text_at(confirmed, "status"), "confirmed");
  EXPECT_EQ(confirmed.at("idle_timeout_mins").as_int64(), 30);
  const auto account = desk_account();
  EXPECT_TRUE(account.signed_in);
  EXPECT_EQ(account.trust_mode, "temporary");
  EXPECT_EQ(account.temp_idle_timeout_mins, 30u);
  ASSERT_TRUE(account.lease);
  EXPECT_EQ(account.lease->device_id, state_->device_id);
  EXPECT_EQ(state_->agent_host->bound_account_user_id(), account.lease->user_id);
  // Temporary: nothing of the session on disk.
  EXPECT_FALSE(fs::exists(state_->data_dir / "cloud_session.json"));

  // Refused before anything is read: a negative time-out.
  EXPECT_TRUE(phone_call("confirm_qr_login_uri", boost::json::serialize(boost::json::object{
                                                     {"qrUri", uri}, {"trustMode", "trusted"}, {"idleTimeoutMins", -1}}))
                  .starts_with("ERR "));
}

}  // namespace
}  // namespace tavo::app::commands::sign_in_command_tests
