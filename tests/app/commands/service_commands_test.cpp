// The account-service commands through the dispatcher against the test cloud: the
// announcements (none in self-hosted mode), feedback with the account's token and a
// scrubbed log, the crash upload of a report that a real crash left (only the consented,
// sanitised fields reach the cloud; the report goes only after a readable 2xx reply), the
// password commands, and account deletion end to end: the controller connected to this
// device's host is sent away and the session file is gone.

#include "app/commands/service_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/thread.hpp"
#include "crash/guard.hpp"
#include "crash/pending.hpp"
#include "diag/diag_log.hpp"
#include "diag/log_state.hpp"
#include "json/writer.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands::service_commands_tests {
namespace {

namespace fs = std::filesystem;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

const std::string kEmail = "ann@example.test";
const std::string kPassword = "Pa55-secret-one";
constexpr const char* kChildDirVar = "TAVO_SERVICE_CRASH_CHILD_DIR";
constexpr std::string_view kChildVersion = "0.1.8.0065";

// ---- a child that crashes with the real hooks ------------------------------------------

[[noreturn]] void run_crash_child(const char* dir) {
  diag::init_diagnostic_logger("tavo-remote", kChildVersion, dir);
  crash::init_in_process_crash_hooks("tavo-remote", kChildVersion, dir);
  diag::record_diag(diag::DiagLevel::warn, "test.crash", "about to fail near /home/alice/work");
  start_thread("tavo-test-panic", [] {
    throw std::runtime_error("failure at /home/alice/x for bob@example.com from 10.1.2.3");
  }).join();
  std::exit(0);
}

// Runs before main, so the child never starts the tests.
const bool g_is_crash_child = [] {
  if (const char* dir = std::getenv(kChildDirVar)) run_crash_child(dir);
  return false;
}();

class ServiceCommands : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    saved_ = rc::cloud_trust_settings();
    test::put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
    trust(cloud_.base_url());
    user_id_ = cloud_.add_account(kEmail, kPassword, "Ann");
    auto rt = Runtime::create(2, "service-command-test");
    ASSERT_TRUE(rt) << rt.error();
    cmd_rt_ = std::move(*rt);
    handles_->set_state(state_);
    handles_->set_quit_requester([this] { ++quits_; });
  }
  void TearDown() override {
    cmd_rt_.reset();
    diag::detail::reset_diag_state_for_testing();
    rc::set_cloud_trust_settings(saved_);
    ConnectedStateFixture::TearDown();
  }

  /// Trusts the test cloud only; `official` is the configured official API URL.
  void trust(const std::string& official) {
    rc::CloudTrustSettings t;
    t.extra_ca_file = (dir_.path() / "ca.pem").string();
    t.clouds = {{cloud_.base_url(), cloud_.authority_pubkey_hex()}};
    t.official_api_url = official;
    rc::set_cloud_trust_settings(t);
    state_->cloud_caches->http_clients.reset();
  }

  std::string call(std::string_view name, const boost::json::object& args = {}) {
    return test::answer_text(
        test::run_async_command(dispatcher_, name, boost::json::serialize(args), cmd_rt_->executor()));
  }

  /// Signs this device in at the test cloud and stores the account and its session file.
  proto::cloud::CloudLoginResponse sign_in(std::string cloud_url = {}) {
    const auto login = cloud_.sign_in_device(
        kEmail, test::TestDevice{state_->device_id, "Me", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                                 state_->host_public_key_hex});
    AccountSessionView a;
    a.signed_in = true;
    a.email = login.email;
    a.display_name = login.display_name;
    a.cloud_url = cloud_url.empty() ? cloud_.base_url() : cloud_url;
    a.device_id = state_->device_id;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    a.trust_mode = "trusted";
    a.temp_idle_timeout_mins = 30;
    {
      state_->account.hold(a);
    }
    persist_account_respecting_trust_mode(state_->data_dir, a);
    EXPECT_TRUE(save_cloud_session(state_->data_dir, PersistedCloudSession{*a.cloud_url, login.access_token,
                                                                           login.refresh_token, login.lease}));
    return login;
  }

  bool signed_in() {
    return state_->account.view().signed_in;
  }

  test::RecordedRequest last(const std::string& route) const {
    const auto all = cloud_.requests_to(route);
    return all.empty() ? test::RecordedRequest{} : all.back();
  }

  /// A pending report of this run's own making.
  crash::LocalCrashPendingReport component_crash() {
    auto r = crash::record_component_crash(state_->data_dir, "tavo-remote", "1.2.3", "webview_fatal", "unhandled",
                                           "boom at /home/alice/app", std::string("#0 main"));
    EXPECT_TRUE(r);
    return r ? *r : crash::LocalCrashPendingReport{};
  }

  test::TestCloud cloud_;
  rc::CloudTrustSettings saved_;
  std::string user_id_;
  std::unique_ptr<Runtime> cmd_rt_;
  int quits_ = 0;
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  CommandDispatcher dispatcher_{handles_, built_sync_bodies(), built_async_bodies()};
};

boost::json::object crash_args(const std::string& id, boost::json::array consented) {
  return {{"reportId", id}, {"consentedFields", std::move(consented)}, {"relaunchAfter", true}};
}

TEST_F(ServiceCommands, AnnouncementsComeWithEveryKeyAndNoneInSelfHostedMode) {
  const auto page = boost::json::parse(call("fetch_official_announcements"));
  ASSERT_TRUE(page.is_array()) << page;
  ASSERT_EQ(page.as_array().size(), 2u);
  // Every entry carries the 19 keys in order; the HTML bodies as the cloud sent them.
  std::vector<std::string> keys;
  for (const auto& kv : page.as_array()[1].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "kind", "product_scope", "title_zh", "title_en",
                                            "summary_zh", "summary_en", "body_text_zh", "body_text_en",
                                            "body_html_zh", "body_html_en", "poster_image_url", "target_url",
                                            "canonical_web_url", "popup_on_launch", "pinned", "published_at_ms",
                                            "published_date"}));
  EXPECT_EQ(page.as_array()[0].at("body_html_zh"), "<p>新版本 <b>已发布</b></p><script>alert(1)</script>");

  // Signed out with a self-hosted relay saved: no request at all.
  test::CommandCaller sync(state_);
  const std::string added =
      sync("add_self_hosted_relay", R"({"name":"home","wsUrl":"wss://relay.example.test/ws","accessToken":"home-relay-key-42"})");
  ASSERT_FALSE(added.starts_with("ERR")) << added;
  cloud_.clear_record();
  EXPECT_EQ(call("fetch_official_announcements"), "[]");
  EXPECT_TRUE(cloud_.requests_to("GET /v1/public/announcements").empty());
  // Signed in, the account's cloud is asked again.
  sign_in();
  EXPECT_TRUE(call("fetch_official_announcements").starts_with(R"([{"id":"ann-1")"));
  const auto id = boost::json::parse(added).as_array()[0].at("id").as_string();
  EXPECT_FALSE(sync("remove_self_hosted_relay", R"({"id":")" + std::string(id) + R"("})").starts_with("ERR"));
}

TEST_F(ServiceCommands, FeedbackCarriesTheAccountsTokenOnlyToItsOwnCloudAndAScrubbedLog) {
  boost::json::object payload{{"product", "tavo-remote"},
                              {"description", "stuck"},
                              {"diagnostic_log", "[WARN] at /home/alice/x from 10.1.2.3 by bob@example.com"},
                              {"screenshots", boost::json::array{boost::json::object{
                                                  {"file_name", "a.png"}, {"content_type", "image/png"},
                                                  {"data_base64", "iVBORw0KGgo="}}}}};
  const auto receipt = boost::json::parse(call("submit_app_feedback", {{"payload", payload}}));
  ASSERT_TRUE(receipt.is_object()) << receipt;
  auto sent = last("POST /v1/feedback/submit");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  const auto body = boost::json::parse(sent.body);
  EXPECT_EQ(body.at("diagnostic_log"), "[WARN] at /home/<USER>/x from 10.1.*.* by <EMAIL>");
  EXPECT_EQ(body.at("screenshots"), payload.at("screenshots"));

  // Signed in at its own cloud: the bearer token goes with it.
  const auto login = sign_in();
  const auto mine = boost::json::parse(call("submit_app_feedback", {{"payload", payload}}));
  ASSERT_TRUE(mine.is_object()) << mine;
  EXPECT_EQ(last("POST /v1/feedback/submit").header("Authorization"), "Bearer " + login.access_token);
  EXPECT_EQ(cloud_.feedback_submitter(std::string(mine.at("feedback_id").as_string())), user_id_);

  ASSERT_TRUE(cloud_.add_feedback_reply(std::string(mine.at("feedback_id").as_string()), "Support", "on it"));
  boost::json::array tickets{
      boost::json::object{{"feedback_id", mine.at("feedback_id")}, {"lookup_token", mine.at("lookup_token")}},
      boost::json::object{{"feedback_id", receipt.at("feedback_id")}, {"lookup_token", "lt_wrong"}}};
  const auto items = boost::json::parse(call("lookup_app_feedback_tickets", {{"tickets", tickets}}));
  ASSERT_TRUE(items.is_array()) << items;
  ASSERT_EQ(items.as_array().size(), 1u);
  EXPECT_EQ(items.as_array()[0].at("replies").as_array()[0].at("body_text"), "on it");
  EXPECT_EQ(last("POST /v1/feedback/lookup").header("Authorization"), std::nullopt);

  // An account whose cloud URL is blank has no cloud of its own: its token stays home.
  {
    AccountSessionView held = state_->account.view();
    held.cloud_url = "  ";
    state_->account.hold(held);
  }
  ASSERT_TRUE(boost::json::parse(call("submit_app_feedback", {{"payload", payload}})).is_object());
  EXPECT_EQ(last("POST /v1/feedback/submit").header("Authorization"), std::nullopt);
}

TEST_F(ServiceCommands, ACrashReportIsRemovedOnlyAfterAReadableSuccessReply) {
  struct Case {
    const char* what;
    bool ask_for_other_id = false;
    std::optional<test::ScriptedReply> reply;
    std::string official;  // "" : the test cloud
    std::string answer;    // the start of the answer
    bool removed;
  } cases[] = {
      {"another report's id", true, std::nullopt, "", "ERR ERR_CRASH_REPORT_NOT_FOUND", false},
      {"no official cloud", false, std::nullopt, "-", "ERR CLOUD_NOT_CONFIGURED: ", false},
      {"500", false, test::ScriptedReply::text(500, ""), "", "ERR HTTP 500 Internal Server Error", false},
      {"429", false, test::ScriptedReply::json(429, R"({"error":"slow down"})"), "", "ERR slow down", false},
      {"2xx without fingerprint", false, test::ScriptedReply::json(200, R"({"accepted":true,"crash_id":"c"})"), "",
       "ERR invalid crash report response: error decoding response body for url (", false},
      {"accepted false", false, test::ScriptedReply::json(200, R"({"accepted":false,"crash_id":"c","fingerprint":"f"})"),
       "", R"({"accepted":false,"crash_id":"c","fingerprint":"f"})", true},
      {"the cloud's answer", false, std::nullopt, "", R"({"accepted":true,"crash_id":"crash-)", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    trust(c.official.empty() ? cloud_.base_url() : "");
    cloud_.clear_scripts();
    cloud_.clear_record();
    if (c.reply) cloud_.script("POST /v1/public/crash-reports", *c.reply);
    const auto report = component_crash();
    const std::string answer =
        call("submit_anonymous_crash_report", crash_args(c.ask_for_other_id ? "cr_0000000000000000" : report.report_id,
                                                         boost::json::array{"environment"}));
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    ASSERT_TRUE(report.pending_file_path);
    EXPECT_EQ(fs::exists(*report.pending_file_path), !c.removed);
    if (c.ask_for_other_id || !c.official.empty()) {
      EXPECT_TRUE(cloud_.requests().empty());
    }
    crash::remove_pending_crash_report(report.report_id, state_->data_dir, std::nullopt);
  }
  EXPECT_EQ(call("submit_anonymous_crash_report", crash_args("cr_0000000000000000", {})),
            "ERR ERR_CRASH_REPORT_NOT_FOUND");
  EXPECT_EQ(quits_, 0);
}

TEST_F(ServiceCommands, ARealCrashIsUploadedWithTheConsentedSanitisedFieldsOnly) {
  // A signed-in account at another cloud changes nothing: the report goes to the official
  // cloud, without the account's token.
  sign_in("https://cloud.elsewhere.test");
  {
    test::ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=NoSuchTest"},
                             {std::string(kChildDirVar) + "=" + state_->data_dir.string()},
                             (dir_.path() / "child-stderr.txt").string());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait(std::chrono::seconds(60))) << "the child hung";
  }
  const auto listed = boost::json::parse(test::CommandCaller(state_)("get_pending_crash_report"));
  ASSERT_TRUE(listed.is_object()) << listed << test::slurp(dir_.path() / "child-stderr.txt");
  const auto report = crash::read_pending_report(boost::json::serialize(listed));
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->backtrace_scrubbed);

  auto args = crash_args(report->report_id, boost::json::array{" Breadcrumbs ", "USER_NOTE", "nonsense"});
  args["userNote"] = "  it crashed for bob@example.com at 10.1.2.3 ";
  const std::string answer = call("submit_anonymous_crash_report", args);
  ASSERT_TRUE(answer.starts_with(R"({"accepted":true,"crash_id":"crash-1","fingerprint":")")) << answer;

  // The report's own kind, code and place (the crash hooks' business); the texts as they
  // must leave the device.
  std::string expected = R"({"product":"tavo-remote","app_version":"0.1.8.0065","crash_kind":)";
  json::append_json_string(expected, report->crash_kind);
  if (report->signal_or_code) {
    expected += R"(,"signal_or_code":)";
    json::append_json_string(expected, *report->signal_or_code);
  }
  expected += R"(,"error_summary":"failure at /home/<USER>/x for <EMAIL> from <IPV4>",)";
  if (report->location) {
    expected += R"("location":)";
    json::append_json_string(expected, *report->location);
    expected += ',';
  }
  expected += R"("backtrace":)";
  json::append_json_string(expected, *report->backtrace_scrubbed);
  expected += R"(,"uptime_secs":)" + std::to_string(report->uptime_secs) + R"(,"occurred_at_ms":)" +
              std::to_string(report->occurred_at_ms) + R"(,"consented_fields":["breadcrumbs","user_note"],)" +
              R"("breadcrumbs":["[+0s] [WARN] [test.crash] about to fail near /home/<USER>/work"],)" +
              R"("user_note":"it crashed for <EMAIL> at <IPV4>"})";
  const auto bodies = cloud_.crash_report_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], expected);
  const auto sent = last("POST /v1/public/crash-reports");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), "TaVoCrashGuard/1.0");
  EXPECT_FALSE(fs::exists(*report->pending_file_path));
  EXPECT_EQ(test::CommandCaller(state_)("get_pending_crash_report"), "null");
}

TEST_F(ServiceCommands, PasswordCommandsCheckLengthFirstAndNeverLogThePassword) {
  diag::init_diagnostic_logger("tavo-remote", "0.1.8.0065", state_->data_dir);
  const std::string five_and_space = "abcde ";
  struct Case {
    const char* what;
    const char* command;
    boost::json::object args;
    std::string answer;
  } cases[] = {
      // Counted as typed: five letters and a space pass, five Chinese characters do not.
      {"signed out, long enough", "change_cloud_password",
       {{"currentPassword", kPassword}, {"newPassword", five_and_space}}, "ERR not signed in to TaVo Cloud"},
      {"signed out, too short", "change_cloud_password",
       {{"currentPassword", kPassword}, {"newPassword", "密码五个字"}}, "ERR new password must be at least 6 characters"},
      {"reset: trimmed first", "confirm_cloud_password_reset",
       {{"email", kEmail}, {"code", "1"}, {"newPassword", five_and_space}, {"cloudUrl", cloud_.base_url()}},
       "ERR new password must be at least 6 characters"},
      {"reset: wrong code", "confirm_cloud_password_reset",
       {{"email", kEmail}, {"code", "999999"}, {"newPassword", "六个汉字密码"}, {"cloudUrl", cloud_.base_url()}},
       "ERR invalid reset code"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  EXPECT_TRUE(cloud_.requests_to("POST /v1/auth/change-password").empty());

  // A blank cloudUrl falls back to the account's cloud, then the official one; the locale
  // defaults to "zh-CN"; a second request within the cool-down is refused by the cloud.
  EXPECT_EQ(call("request_cloud_password_reset", {{"email", " " + kEmail + " "}, {"cloudUrl", "   "}}), "60");
  EXPECT_EQ(last("POST /v1/auth/password/forgot").body, R"({"email":"ann@example.test","locale":"zh-CN"})");
  EXPECT_EQ(call("request_cloud_password_reset", {{"email", kEmail}, {"locale", "en"}}),
            "ERR please wait before asking for another reset code");
  const auto code = cloud_.reset_code(kEmail);
  ASSERT_TRUE(code);
  EXPECT_EQ(call("confirm_cloud_password_reset", {{"email", kEmail}, {"code", " " + *code + " "}, {"newPassword", " Reset-pw-2 "}}),
            "null");

  const auto login = sign_in();
  EXPECT_EQ(call("change_cloud_password", {{"currentPassword", "nope"}, {"newPassword", "Third-pw-3"}}),
            "ERR current password is incorrect");
  EXPECT_EQ(call("change_cloud_password", {{"currentPassword", " Reset-pw-2 "}, {"newPassword", "Third-pw-3"}}), "null");
  EXPECT_EQ(last("POST /v1/auth/change-password").header("Authorization"), "Bearer " + login.access_token);
  EXPECT_TRUE(signed_in());

  const std::string log = test::slurp(state_->data_dir / "diagnostics" / "tavo-diag.log");
  for (const std::string& secret : {kPassword, std::string("Reset-pw-2"), std::string("Third-pw-3"), *code}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServiceCommands, ASecretArgumentIsWipedWhereItWasRead) {
  auto call = dispatcher_.prepare(*find_command("change_cloud_password"),
                                  R"({"currentPassword":"old-secret","newPassword":"a-longer-new-secret-text"})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->args.take_secret_text(1), "a-longer-new-secret-text");
  EXPECT_EQ(call->args.text(1), "");
  EXPECT_EQ(call->args.take_secret_text(0), "old-secret");
  EXPECT_EQ(call->args.text(0), "");
}

TEST_F(ServiceCommands, DeletingTheAccountSignsOutAndEndsTheHostsSessions) {
  EXPECT_EQ(call("delete_cloud_account", {{"password", kPassword}}), "ERR not signed in to TaVo Cloud");
  sign_in();
  auto controller = connect();
  const fs::path session_file = state_->data_dir / "cloud_session.json";
  ASSERT_TRUE(fs::exists(session_file));

  // A wrong password: the cloud's text, and nothing changes here.
  EXPECT_EQ(call("delete_cloud_account", {{"password", " " + kPassword}}), "ERR password is incorrect");
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(fs::exists(session_file));
  EXPECT_TRUE(controller->is_connected());

  const auto view = boost::json::parse(call("delete_cloud_account", {{"password", kPassword}}));
  ASSERT_TRUE(view.is_object()) << view;
  EXPECT_EQ(view.at("signed_in"), false);
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(fs::exists(session_file));
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json").find(kEmail), std::string::npos);
  // The host ends every session at once (the wire's kick message carries the host's fixed
  // code, not the sign-out's reason).
  EXPECT_TRUE(test::eventually([&] { return controller->was_kicked_by_host() || !controller->is_connected(); },
                               std::chrono::seconds(60)));
  // The host keeps the reason as the last one it disconnected for.
  EXPECT_EQ(state_->agent_host->status_view().last_disconnect_reason, "account_deleted");
  // The cloud has forgotten the account.
  EXPECT_TRUE(cloud_.device_ids(kEmail).empty());
}

}  // namespace
}  // namespace tavo::app::commands::service_commands_tests
