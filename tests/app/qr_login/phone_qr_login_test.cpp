// The phone's scan and confirmation of a desktop's sign-in code, against the test cloud
// (as the phone's and the desktop's cloud) and Python listeners standing in for the
// desktop's LAN listener.

#include "app/qr_login/phone_qr_login.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <shared_mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_test_support.hpp"
#include "app/qr_login/phone_lan_fixture.hpp"
#include "app/qr_login/phone_lan_post.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/lease_check.hpp"
#include "remote/cloud/qr_login_api.hpp"
#include "app/trust_test_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::phone_qr_login_tests {
namespace {

using namespace std::chrono_literals;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

const std::string kPhoneOwnerEmail = "ann@example.test";
const std::string kDesk = "desk-1";
const std::string kDeskKey(64, 'a');

class PhoneQrLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "phone-qr-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    saved_ = rc::cloud_trust_settings();
    test::trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account(kPhoneOwnerEmail, "pw", "Ann");
    sign_in_phone();
  }
  void TearDown() override {
    state_->agent_host->stop_lan_listener();
    rc::set_cloud_trust_settings(saved_);
  }

  /// The phone signed in at the test cloud, with its lease.
  void sign_in_phone() {
    login_ = cloud_.sign_in_device(kPhoneOwnerEmail, {"phone-1", "Phone", "ios", RemoteNodeKind::AndroidDevice,
                                                 std::nullopt, std::string(64, 'b')});
    AccountSessionView a;
    a.signed_in = true;
    a.email = login_.email;
    a.display_name = login_.display_name;
    a.cloud_url = cloud_.base_url();
    a.device_id = "phone-1";
    a.access_token = login_.access_token;
    a.refresh_token = login_.refresh_token;
    a.lease = login_.lease;
    set_account(a);
  }

  void set_account(const AccountSessionView& a) {
    state_->account.hold(a);
  }

  rc::CloudClient cloud_client() {
    auto c = rc::CloudClient::create(&state_->cloud_caches->http_clients, cloud_.base_url());
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  /// A code created at the test cloud, as the desktop makes it.
  std::string cloud_code() {
    const auto c = cloud_client();
    const auto made = rt_->block_on(rc::qr_create(
        c, pc::CloudQrCreateRequest{kDesk, "Desk", "windows", RemoteNodeKind::WindowsDesktop, std::nullopt, kDeskKey}));
    if (!made) throw std::runtime_error(made.error());
    secret_ = made->secret;
    return made->qr_id;
  }

  std::string desk_status(const std::string& qr_id) {
    const auto c = cloud_client();
    const auto s = rt_->block_on(rc::qr_status(c, qr_id, secret_));
    return s ? s->status : "ERR " + s.error();
  }

  /// The text of the desktop's code.
  std::string code_text(const std::vector<std::string>& lan, const std::string& cid, const std::string& cloud) {
    std::string lan_joined;
    for (const auto& a : lan) lan_joined += (lan_joined.empty() ? "" : ",") + a;
    return "tavoremote://qrlogin?v=1&id=lan-1&n=nonce-1&dev=" + kDesk + "&name=Desk&os=windows&pk=" + kDeskKey +
           "&lan=" + proto::url::percent_encode(lan_joined) + "&cid=" + cid +
           "&cloud=" + proto::url::percent_encode(cloud);
  }

  Result<QrScanOutcome> scan(const std::string& text) { return rt_->block_on(scan_qr_login_from_mobile(*state_, text)); }
  Result<QrConfirmOutcome> confirm(const std::string& text, std::string trust = "trusted", std::uint32_t mins = 30) {
    return rt_->block_on(confirm_qr_login_from_mobile(*state_, text, std::move(trust), mins));
  }

  /// The peer's next request is the sentinel posted now to listener `index`: nothing
  /// else reached the peer before it.
  void expect_nothing_else(std::size_t index) {
    EXPECT_TRUE(rt_->block_on(post_lan_json(peer_.address(index), "/sentinel", "{}", 10s)));
    const auto next = peer_.next_request();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->second.starts_with("POST /sentinel ")) << next->second;
  }

  test::TempDir dir_{"tavo-phone-qr"};
  std::shared_ptr<RemoteAppState> state_ = test::isolated_state(dir_.path());
  std::unique_ptr<Runtime> rt_;
  rc::CloudTrustSettings saved_;
  test::TestCloud cloud_;
  test::LanPeer peer_;
  pc::CloudLoginResponse login_;
  std::string secret_;
};

TEST_F(PhoneQrLogin, ScanTellsTheCloudAndTheFirstLanListenerThatTakesIt) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"400", "204", "204"}));
  const std::string qr = cloud_code();
  const std::string text = code_text({"desk.local:5000", peer_.address(0), peer_.address(1), peer_.address(2)}, qr,
                                     cloud_.base_url() + "/");
  const auto got = scan(text);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->info, parse_qr_login_uri(text)->info);
  EXPECT_FALSE(got->cloud_skipped);
  EXPECT_EQ(desk_status(qr), "scanned");
  const auto notices = cloud_.requests_to("POST /v1/auth/qr/*/scan");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().header("Authorization"), "Bearer " + login_.access_token);

  // The refusing listener first, then the one that takes it; the third is never asked.
  const std::string body = R"({"id":"lan-1","nonce":"nonce-1","scanner_email":null,"scanner_name":null})";
  for (int index : {0, 1}) {
    const auto req = peer_.next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->first, index);
    EXPECT_TRUE(req->second.starts_with("POST /qr/scan HTTP/1.1\r\n"));
    EXPECT_EQ(test::request_body(req->second), body);
  }
  expect_nothing_else(2);
}

TEST_F(PhoneQrLogin, ScanRefusesBeforeAnyTrafficAndSkipsAnotherCloud) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"204"}));
  const std::string qr = cloud_code();
  cloud_.clear_record();
  const std::string own = code_text({peer_.address(0)}, qr, cloud_.base_url());

  EXPECT_EQ(scan("id=q-only"), fail(std::string(kQrInvalidText)));
  set_account(AccountSessionView{});
  EXPECT_EQ(scan("id=q-only"), fail(std::string(kQrInvalidText)));  // the code is read first
  EXPECT_EQ(scan(own), fail(std::string(kQrScanSignedOutText)));
  EXPECT_TRUE(cloud_.requests().empty());
  expect_nothing_else(0);

  // A code naming another cloud: that cloud never gets the token, and ours is not told.
  sign_in_phone();
  const auto foreign = scan(code_text({}, qr, "https://cloud.elsewhere.test"));
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_TRUE(foreign->cloud_skipped);
  EXPECT_TRUE(cloud_.requests_to("POST /v1/auth/qr/*/scan").empty());
  EXPECT_EQ(desk_status(qr), "pending");
}

TEST_F(PhoneQrLogin, ConfirmThroughTheCloudAlone) {
  const std::string qr = cloud_code();
  const auto done = confirm(code_text({}, qr, cloud_.base_url()), "  TEMPORARY ", 100000);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->cloud_skipped);
  const auto c = cloud_client();
  const auto s = rt_->block_on(rc::qr_status(c, qr, secret_));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status, "confirmed");
  EXPECT_EQ(s->trust_mode, pc::DeviceTrustMode::Temporary);
  EXPECT_EQ(s->idle_timeout_mins, 720U);
  ASSERT_TRUE(s->login);
  EXPECT_EQ(s->login->lease.device_id, kDesk);
}

TEST_F(PhoneQrLogin, ConfirmOverTheLanCarriesTheCloudSignedLeaseAndNoToken) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"bare", "200"}));
  // No cloud code: only the LAN path can confirm.
  const auto done = confirm(code_text({peer_.address(0), peer_.address(1)}, "", cloud_.base_url()), "other", 0);
  ASSERT_TRUE(done) << done.error();
  const auto refused = peer_.next_request();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, 0);
  const auto req = peer_.next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->first, 1);
  EXPECT_TRUE(req->second.starts_with("POST /qr/confirm HTTP/1.1\r\n"));
  const std::string body = test::request_body(req->second);
  EXPECT_EQ(body.find(login_.access_token), std::string::npos);
  EXPECT_EQ(body.find(login_.refresh_token), std::string::npos);

  const auto json = boost::json::parse(body).as_object();
  const auto text = [](const boost::json::value& v) -> std::string { return v.is_string() ? std::string(v.get_string()) : "(not text)"; };
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nonce", "trust_mode", "idle_timeout_mins", "login", "cloud_url"}));
  EXPECT_EQ(text(json.at("id")), "lan-1");
  EXPECT_EQ(text(json.at("nonce")), "nonce-1");
  EXPECT_EQ(text(json.at("trust_mode")), "trusted");
  EXPECT_EQ(json.at("idle_timeout_mins"), 5);
  EXPECT_EQ(text(json.at("cloud_url")), cloud_.base_url());
  const auto& login = json.at("login").as_object();
  std::vector<std::string> login_keys;
  for (const auto& kv : login) login_keys.emplace_back(kv.key());
  EXPECT_EQ(login_keys, (std::vector<std::string>{"user_id", "email", "display_name", "avatar", "access_token",
                                                  "refresh_token", "policy", "lease"}));
  EXPECT_EQ(text(login.at("user_id")), login_.lease.user_id);
  EXPECT_EQ(text(login.at("email")), kPhoneOwnerEmail);
  EXPECT_EQ(text(login.at("display_name")), "Ann");
  EXPECT_EQ(text(login.at("access_token")), "");
  EXPECT_EQ(text(login.at("refresh_token")), "");

  // The lease is the cloud's, signed, and names the desktop and its key.
  const auto lease = pc::read_cloud_reply<proto::records::DeviceMeshLease>(boost::json::serialize(login.at("lease")));
  ASSERT_TRUE(lease) << lease.error();
  const auto checked = rc::check_own_lease_with_key(*lease, cloud_.authority_pubkey_hex(), {kDesk, kDeskKey},
                                                    cloud_.now_ms());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, rc::LeaseTrust::verified);
}

TEST_F(PhoneQrLogin, NoCloudSignedLeaseMeansNoLanConfirmation) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"204"}));
  const std::string text = code_text({peer_.address(0)}, "", cloud_.base_url());
  struct Case {
    std::string name;
    std::function<void(AccountSessionView&)> change;
    bool policy_fails = false;
  };
  const std::vector<Case> cases = {
      {"an e-mail and no lease", [](AccountSessionView& a) { a.lease.reset(); }},
      {"no cloud session", [](AccountSessionView& a) { a.access_token.reset(); a.cloud_url.reset(); }},
      {"the cloud withholds the lease", [](AccountSessionView&) {}, true},
  };
  for (const auto& c : cases) {
    AccountSessionView a = state_->account.view();
    const AccountSessionView kept = a;
    c.change(a);
    set_account(a);
    if (c.policy_fails) cloud_.script("GET /v1/mesh/policy", test::ScriptedReply::json(500, R"({"error":"down"})"));
    EXPECT_EQ(confirm(text), fail(std::string(kQrConfirmFailedText))) << c.name;
    cloud_.clear_scripts();
    set_account(kept);
  }
  expect_nothing_else(0);
  EXPECT_EQ(confirm("tavoremote://qrlogin?dev=x"), fail(std::string(kQrMissingIdText)));
  set_account(AccountSessionView{});
  EXPECT_EQ(confirm(text), fail(std::string(kQrConfirmSignedOutText)));
}

TEST_F(PhoneQrLogin, ConfirmNeverSendsTheTokenToTheCloudACodeNames) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"204"}));
  const std::string qr = cloud_code();
  // Without a LAN path nothing confirms, and the code's cloud was not used.
  const auto alone = confirm(code_text({}, qr, "https://cloud.elsewhere.test"));
  EXPECT_EQ(alone, fail(std::string(kQrConfirmFailedText)));
  // With one, the desktop gets its lease from the account's own cloud; the result says the
  // cloud path was skipped.
  const auto lan = confirm(code_text({peer_.address(0)}, qr, "https://cloud.elsewhere.test"));
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_TRUE(lan->cloud_skipped);
  EXPECT_TRUE(cloud_.requests_to("POST /v1/auth/qr/*/confirm").empty());
  EXPECT_EQ(desk_status(qr), "pending");
  const auto req = peer_.next_request();
  ASSERT_TRUE(req);
  EXPECT_NE(test::request_body(req->second).find(R"("cloud_url":")" + cloud_.base_url() + "\"}"), std::string::npos);
}

}  // namespace
}  // namespace tavo::app::phone_qr_login_tests
