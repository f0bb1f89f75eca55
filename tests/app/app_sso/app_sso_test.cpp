// Single sign-on against the test cloud: the page opened through the link opener, the
// ticket polled at the control centre with the verifier, the approval handed to the
// session activation, and every way a reply from the cloud is refused or ends the flow.

#include "app/app_sso/app_sso.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/command_test_support.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/recording_listener.hpp"
#include "app/trust_test_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

const std::string kEmail = "ann@example.test";
const std::string kPassword = "pw-ann";

/// What the activation was handed.
struct Activation {
  pc::CloudLoginResponse login;
  std::string mesh_url;
  pc::DeviceTrustMode trust_mode{};
  std::uint32_t idle_timeout_mins = 0;
};

class AppSso : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "app-sso-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    saved_ = rc::cloud_trust_settings();
    test::trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account(kEmail, kPassword, "Ann");
    cancel_app_sso_flow(*state_);
  }
  void TearDown() override {
    cancel_app_sso_flow(*state_);
    state_->agent_host->stop_lan_listener();
    rt_.reset();
    rc::set_cloud_trust_settings(saved_);
  }

  LinkOpener opener() {
    return [this](std::string_view url) -> Result<void> {
      std::lock_guard guard(mu_);
      opened_.emplace_back(url);
      if (opener_fails_) return fail("无法拉起 iOS Safari 浏览器");
      return {};
    };
  }
  AppSsoActivation activation() {
    return [this](const pc::CloudLoginResponse& login, const std::string& mesh, pc::DeviceTrustMode trust,
                  std::uint32_t idle) {
      std::lock_guard guard(mu_);
      activations_.push_back({login, mesh, trust, idle});
      AccountSessionView v;
      v.signed_in = true;
      v.email = login.email;
      v.cloud_url = mesh;
      v.device_id = state_->device_id;
      v.trust_mode = trust == pc::DeviceTrustMode::Temporary ? "temporary" : "trusted";
      v.temp_idle_timeout_mins = idle;
      return v;
    };
  }

  Result<AppSsoChallengeView> start(std::optional<std::string> hint = std::nullopt,
                                    std::optional<std::string> cloud_url = std::nullopt) {
    if (!cloud_url) cloud_url = cloud_.base_url();
    return rt_->block_on(start_app_sso_flow(opener(), *state_, std::move(hint), std::move(cloud_url)));
  }
  Result<AppSsoChallengeView> poll(std::string ticket) {
    return rt_->block_on(poll_app_sso_flow(activation(), *state_, std::move(ticket)));
  }

  /// The user at the sign-in page: "approve" (with the approval's JSON body) or "cancel".
  void decide(const std::string& ticket, const std::string& action, const std::string& body = "{}") {
    auto s = rc::cloud_http_client_settings(true);
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto client = rc::HttpClient::build(s);
    ASSERT_TRUE(client) << client.error();
    const auto reply = rt_->block_on(
        (*client)->send(rc::json_post_request(cloud_.base_url() + "/v1/test/app-sso/" + ticket + "/" + action, body)));
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }
  void approve(const std::string& ticket, const std::string& extra = "") {
    decide(ticket, "approve", R"({"email":")" + kEmail + R"(","password":")" + kPassword + "\"" + extra + "}");
  }

  std::size_t polls_sent() const { return cloud_.requests_to("POST /v1/auth/app-sso/*/poll").size(); }
  std::optional<std::string> slot_ticket() { return state_->app_sso.ticket(); }
  std::vector<std::string> opened() {
    std::lock_guard guard(mu_);
    return opened_;
  }
  std::vector<Activation> activations() {
    std::lock_guard guard(mu_);
    return activations_;
  }

  test::TempDir dir_{"tavo-app-sso"};
  std::shared_ptr<RemoteAppState> state_ = test::isolated_state(dir_.path());
  test::TestCloud cloud_;
  std::unique_ptr<Runtime> rt_;
  rc::CloudTrustSettings saved_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool opener_fails_ = false;
  std::vector<Activation> activations_;
};

TEST_F(AppSso, StartOpensTheCloudsPageAndAnApprovalIsActivatedForThisDevice) {
  const auto started = start("  github ", "  " + cloud_.base_url() + "//  ");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "pending");
  EXPECT_EQ(started->control_origin, cloud_.base_url());
  EXPECT_EQ(opened(), std::vector<std::string>{started->authorize_url});
  EXPECT_TRUE(started->authorize_url.starts_with(cloud_.base_url() + "/app-sso/authorize?ticket="));
  ASSERT_EQ(started->oauth_providers.size(), 1u);
  EXPECT_EQ(started->oauth_providers[0].provider_code, "github");

  const auto starts = cloud_.requests_to("POST /v1/auth/app-sso/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto sent = pc::read_cloud_reply<pc::CloudAppSsoStartRequest>(starts[0].body);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->product, "tavo-remote");
  EXPECT_EQ(sent->provider_hint, "github");
  EXPECT_EQ(sent->device_id, state_->device_id);
  EXPECT_EQ(sent->public_key_hex, state_->host_public_key_hex);
  EXPECT_EQ(sent->os_platform, "ios");
  EXPECT_EQ(sent->node_kind, RemoteNodeKind::AndroidDevice);
  EXPECT_EQ(sent->apk_flavor, proto::records::AndroidApkFlavor::Full);
  EXPECT_FALSE(starts[0].header("authorization"));

  const auto pending = poll(" " + started->ticket_id + " ");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->status, "pending");
  EXPECT_EQ(pending->verification_code, started->verification_code);
  EXPECT_FALSE(pending->session);
  EXPECT_EQ(slot_ticket(), started->ticket_id);

  // The verifier the poll carries is the one the start's challenge was made from.
  const auto poll_body = pc::read_cloud_reply<pc::CloudAppSsoPollRequest>(
      cloud_.requests_to("POST /v1/auth/app-sso/*/poll").back().body);
  ASSERT_TRUE(poll_body) << poll_body.error();
  EXPECT_EQ(poll_body->code_verifier.size(), 64u);
  EXPECT_EQ(poll_body->code_verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pc::sha256_hex_str(poll_body->code_verifier), sent->code_challenge_sha256);

  approve(started->ticket_id, R"(,"trust_mode":"temporary","idle_timeout_mins":45)");
  const auto approved = poll(started->ticket_id);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->approved_email, kEmail);
  EXPECT_EQ(approved->approved_name, "Ann");
  EXPECT_EQ(approved->trust_mode, pc::DeviceTrustMode::Temporary);
  const auto handed = activations();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].mesh_url, cloud_.base_url());
  EXPECT_EQ(handed[0].login.lease.device_id, state_->device_id);
  EXPECT_EQ(handed[0].login.email, kEmail);
  ASSERT_TRUE(approved->session);
  EXPECT_EQ(approved->session->email, kEmail);
  EXPECT_FALSE(slot_ticket());

  // The page gets the view with the session, its tokens left out.
  const std::string page = write_app_sso_view_json(*approved);
  EXPECT_NE(page.find(R"("status":"approved")"), std::string::npos) << page;
  EXPECT_EQ(page.find(handed[0].login.access_token), std::string::npos);

  // The flow is over: a later poll is answered here.
  const std::size_t before = polls_sent();
  const auto after = poll(started->ticket_id);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, "cancelled");
  EXPECT_EQ(polls_sent(), before);
}

TEST_F(AppSso, EveryStartMakesAFreshVerifierAndEndsTheFlowBefore) {
  const auto first = start();
  ASSERT_TRUE(first) << first.error();
  const auto second = start("   ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(slot_ticket(), second->ticket_id);
  const auto starts = cloud_.requests_to("POST /v1/auth/app-sso/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(pc::read_cloud_reply<pc::CloudAppSsoStartRequest>(starts[0].body)->code_challenge_sha256,
            pc::read_cloud_reply<pc::CloudAppSsoStartRequest>(starts[1].body)->code_challenge_sha256);
  EXPECT_EQ(starts[1].body.find("provider_hint"), std::string::npos);  // a blank hint is not sent

  // The old ticket is no longer this flow's: "expired", and the new flow stays.
  const auto old = poll(first->ticket_id);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->status, "expired");
  EXPECT_EQ(old->verification_code, second->verification_code);
  EXPECT_EQ(slot_ticket(), second->ticket_id);
  EXPECT_EQ(polls_sent(), 0u);
}

TEST_F(AppSso, IdleTimeOutIsClampedForTheSessionAndShownAsGranted) {
  struct Case {
    std::uint32_t granted;
    std::uint32_t activated;
  };
  for (const Case c : {Case{0, 5}, Case{1000, 720}, Case{5, 5}, Case{720, 720}, Case{45, 45}}) {
    SCOPED_TRACE(c.granted);
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    approve(started->ticket_id, R"(,"idle_timeout_mins":)" + std::to_string(c.granted));
    const auto approved = poll(started->ticket_id);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->idle_timeout_mins, c.granted);
    ASSERT_FALSE(activations().empty());
    EXPECT_EQ(activations().back().idle_timeout_mins, c.activated);
    ASSERT_TRUE(approved->session);
    EXPECT_EQ(approved->session->temp_idle_timeout_mins, c.activated);
  }
}

TEST_F(AppSso, StartRepliesThatPointElsewhereAreRefusedAndStoreNoFlow) {
  const std::string base = cloud_.base_url();
  const std::string host_port = base.substr(std::string("https://").size());
  struct Case {
    std::string control_origin;
    std::string authorize_url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://control.other.example", base + "/app-sso/authorize", "app_sso_start: unexpected control origin"},
      {base + "/v2", base + "/app-sso/authorize", "app_sso_start: unexpected control origin"},
      {base, "http://" + host_port + "/app-sso/authorize", "app_sso_start: unexpected authorize URL"},
      {base, "https://evil.example/app-sso/authorize", "app_sso_start: unexpected authorize URL"},
      {base, "https://" + host_port + "@evil.example/", "app_sso_start: unexpected authorize URL"},
      {base, "javascript:alert(1)", "app_sso_start: unexpected authorize URL"},
      {base, "", "app_sso_start: unexpected authorize URL"},
      // The same origins, written differently.
      {" " + base + "/ ", "HTTPS://" + host_port + "/app-sso/authorize?x=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control_origin + " | " + c.authorize_url);
    std::string body = R"({"ticket_id":"sso-x","verification_code":"VC","authorize_url":)";
    json::append_json_string(body, c.authorize_url);
    body += R"(,"control_origin":)";
    json::append_json_string(body, c.control_origin);
    body += R"(,"expires_at_ms":99999999999999})";
    cloud_.script("POST /v1/auth/app-sso/start", test::ScriptedReply::json(200, body));
    opened_.clear();
    const auto started = start();
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(opened().size(), 1u);
      EXPECT_EQ(slot_ticket(), "sso-x");
      cancel_app_sso_flow(*state_);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_TRUE(opened().empty());
    EXPECT_FALSE(slot_ticket());
  }
}

TEST_F(AppSso, ABrowserThatCannotOpenLeavesNoFlow) {
  ASSERT_TRUE(start());
  opener_fails_ = true;
  const auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "无法拉起 iOS Safari 浏览器");
  EXPECT_FALSE(slot_ticket());  // the earlier flow ended with the start
  const auto polled = poll("sso-2");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, "cancelled");
  EXPECT_EQ(polled->ticket_id, "sso-2");
  EXPECT_EQ(polls_sent(), 0u);
}

TEST_F(AppSso, FinalStatusesEndTheFlowOthersKeepIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& ticket)> act;
    std::string status;
    bool flow_stays;
  };
  const Case cases[] = {
      {"pending", [](const std::string&) {}, "pending", true},
      {"approved without login",
       [this](const std::string&) {
         cloud_.script("POST /v1/auth/app-sso/*/poll",
                       test::ScriptedReply::json(200, R"({"status":"approved","approved_email":"ann@example.test"})"));
       },
       "approved", true},
      {"a status of its own",
       [this](const std::string&) {
         cloud_.script("POST /v1/auth/app-sso/*/poll", test::ScriptedReply::json(200, R"(["waiting_for_mfa"])"));
       },
       "waiting_for_mfa", true},
      {"cancelled at the page", [this](const std::string& t) { decide(t, "cancel"); }, "cancelled", false},
      {"expired at the cloud", [this](const std::string&) { cloud_.advance_clock(10min); }, "expired", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    c.act(started->ticket_id);
    const auto polled = poll(started->ticket_id);
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(polled->status, c.status);
    EXPECT_FALSE(polled->session);
    EXPECT_EQ(polled->trust_mode, pc::DeviceTrustMode::Trusted);
    EXPECT_EQ(polled->idle_timeout_mins, 30u);
    EXPECT_EQ(slot_ticket().has_value(), c.flow_stays);
    EXPECT_TRUE(activations().empty());
  }
}

TEST_F(AppSso, TheFlowsOwnExpiryEndsItWithoutAskingTheCloud) {
  cloud_.script("POST /v1/auth/app-sso/start",
                test::ScriptedReply::json(200, R"({"ticket_id":"sso-old","verification_code":"VC","authorize_url":")" +
                                                   cloud_.base_url() + R"(/p","control_origin":")" + cloud_.base_url() +
                                                   R"(","expires_at_ms":1})"));
  ASSERT_TRUE(start());
  const auto polled = poll("sso-old");
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "expired");
  EXPECT_EQ(polled->expires_at_ms, 1u);
  EXPECT_FALSE(slot_ticket());
  EXPECT_EQ(polls_sent(), 0u);
}

TEST_F(AppSso, AFailedPollKeepsTheFlowForTheNextTry) {
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  cloud_.script("POST /v1/auth/app-sso/*/poll", test::ScriptedReply::json(503, R"({"error":"busy"})"));
  const auto failed = poll(started->ticket_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "app_sso_poll_503: busy");
  cloud_.script("POST /v1/auth/app-sso/*/poll", test::ScriptedReply::json(200, R"({"status":"approved","login":7})"));
  const auto unreadable = poll(started->ticket_id);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("invalid App SSO poll JSON: ")) << unreadable.error();
  EXPECT_EQ(slot_ticket(), started->ticket_id);
  approve(started->ticket_id);
  const auto approved = poll(started->ticket_id);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
}

TEST_F(AppSso, AnApprovedLoginWhoseLeaseIsNotThisDevicesEndsTheFlowAndActivatesNothing) {
  const auto other =
      cloud_.sign_in_device(kEmail, {"tcremote-other", "Other", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                                     std::string(64, 'e')});
  auto forged = other;
  forged.lease.device_id = state_->device_id;  // names this device, signature no longer holds
  forged.lease.public_key_hex = state_->host_public_key_hex;
  for (const auto& login : {other, forged}) {
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    pc::CloudAppSsoPollResponse reply;
    reply.status = "approved";
    reply.login = login;
    cloud_.script("POST /v1/auth/app-sso/*/poll", test::ScriptedReply::json(200, pc::write_cloud_json(reply)));
    const auto polled = poll(started->ticket_id);
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().starts_with("LEASE_INVALID: ")) << polled.error();
    EXPECT_TRUE(activations().empty());
    EXPECT_FALSE(slot_ticket());
  }
}

TEST_F(AppSso, ALateFinalAnswerForAnOldTicketLeavesTheNewFlow) {
  // The old flow polls a control centre that holds its answer until the new flow exists.
  std::promise<void> in_flight;
  std::once_flag once;
  std::promise<void> release;
  auto released = release.get_future().share();
  rc::cloud_test::RecordingListener held("127.0.0.1", [&](const std::string&) {
    std::call_once(once, [&] { in_flight.set_value(); });
    (void)released.wait_for(30s);
    const std::string body = R"({"status":"cancelled"})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  ASSERT_TRUE(held.ok());
  {
    ActiveAppSsoFlow old;
    old.ticket_id = "sso-old";
    old.control_origin = "http://127.0.0.1:" + std::to_string(held.port());
    old.mesh_url = cloud_.base_url();
    old.code_verifier = std::string(64, 'a');
    old.expires_at_ms = rc::now_epoch_ms() + 600'000;
    state_->app_sso.install(std::move(old));
  }
  // On a strand of its own, as the shell runs a command.
  auto late = boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()),
                                    poll_app_sso_flow(activation(), *state_, "sso-old"), boost::asio::use_future);
  ASSERT_EQ(in_flight.get_future().wait_for(30s), std::future_status::ready);
  cloud_.script("POST /v1/auth/app-sso/start",
                test::ScriptedReply::json(200, R"({"ticket_id":"sso-new","verification_code":"VC","authorize_url":")" +
                                                   cloud_.base_url() + R"(/p","control_origin":")" + cloud_.base_url() +
                                                   R"(","expires_at_ms":99999999999999})"));
  const auto fresh = start();
  ASSERT_TRUE(fresh) << fresh.error();
  release.set_value();
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  const auto answered = late.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, "cancelled");
  EXPECT_EQ(slot_ticket(), "sso-new");
}

TEST_F(AppSso, ResolvesTheCloudAndItsControlCentre) {
  rc::CloudTrustSettings t = rc::cloud_trust_settings();
  t.official_api_url = "https://api.official.example";
  t.official_cloud_url = "https://cloud.official.example";
  t.official_rc_centre_url = "https://rc.official.example/";
  t.control_centre_origin = "https://centre.official.example";
  rc::set_cloud_trust_settings(t);
  {
    AccountSessionView held = state_->account.view();
    held.cloud_url = " https://mine.example/// ";
    state_->account.hold(held);
  }
  struct Case {
    std::optional<std::string> given;
    MeshAndControlUrls want;
  };
  const Case cases[] = {
      {" https://corp.example:8443/ ", {"https://corp.example:8443", "https://corp.example:8443"}},
      {"HTTPS://API.OFFICIAL.EXAMPLE/", {"HTTPS://API.OFFICIAL.EXAMPLE", "https://rc.official.example"}},
      {"https://cloud.official.example", {"https://cloud.official.example", "https://rc.official.example"}},
      {"https://Centre.Official.Example", {"https://Centre.Official.Example", "https://rc.official.example"}},
      {" // ", {"https://mine.example", "https://mine.example"}},
      {std::nullopt, {"https://mine.example", "https://mine.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    EXPECT_EQ(resolve_mesh_and_control_urls(*state_, c.given), c.want);
  }
  {
    AccountSessionView held = state_->account.view();
    held.cloud_url = "  ";
    state_->account.hold(held);
  }
  EXPECT_EQ(resolve_mesh_and_control_urls(*state_, std::nullopt),
            (MeshAndControlUrls{"https://api.official.example", "https://rc.official.example"}));
}

TEST_F(AppSso, ListsTheControlCentresProvidersAsTheyCame) {
  const auto listed = rt_->block_on(list_oauth_providers(*state_, cloud_.base_url()));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].provider_code, "github");
  EXPECT_EQ((*listed)[1].display_name, "企业微信");
  EXPECT_EQ((*listed)[1].icon_url, "");
  EXPECT_EQ(cloud_.requests_to("GET /v1/public/oauth-providers").back().target,
            "/v1/public/oauth-providers?product=tavo-remote");

  cloud_.script("GET /v1/public/oauth-providers", test::ScriptedReply::json(503, R"({"error":"down"})"));
  const auto refused = rt_->block_on(list_oauth_providers(*state_, cloud_.base_url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "oauth providers status 503 Service Unavailable");

  cloud_.script("GET /v1/public/oauth-providers", test::ScriptedReply::json(200, R"([{"provider_code":"x"}])"));
  const auto unreadable = rt_->block_on(list_oauth_providers(*state_, cloud_.base_url()));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("invalid OAuth providers JSON: ")) << unreadable.error();
}

}  // namespace
}  // namespace tavo::app
