// The account, enrolment and QR calls against the test cloud: exact request bodies and
// targets, the text of each outcome (transport, status, undecodable reply), that no
// status is retried, and the lease check of every login this device receives.

#include "remote/cloud/account_api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "remote/cloud/cloud_client.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/enroll_api.hpp"
#include "remote/cloud/qr_login_api.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/host_signed_lease.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud {
namespace {

using namespace std::chrono_literals;
namespace pc = proto::cloud;
using proto::records::AndroidApkFlavor;
using proto::records::RemoteNodeKind;

const std::string kDeskKey(64, 'd');
const std::string kEmail = "ann@example.test";
const std::string kPassword = "secret-one";

class AccountApiTest : public net::net_test::NetTest {
 public:
  template <class T>
  T go(boost::asio::awaitable<T> work) { return run(std::move(work)); }

  pc::CloudLoginRequest login_request(std::string device_id = "desk-1") const {
    return {kEmail, kPassword, std::move(device_id), "Desk", "linux", RemoteNodeKind::LinuxDesktop, std::nullopt,
            kDeskKey};
  }

 protected:
  void SetUp() override {
    saved_ = cloud_trust_settings();
    test::put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
    trust_key(cloud_.authority_pubkey_hex());
    cloud_.add_account(kEmail, kPassword, "Ann");
    api_ = std::make_unique<CloudClient>(cloud_.base_url(), client(), client());
  }
  void TearDown() override {
    set_cloud_trust_settings(saved_);
  }

  /// The key configured for the test cloud (empty: none).
  void trust_key(const std::string& key) {
    CloudTrustSettings t;
    t.extra_ca_file = (dir_.path() / "ca.pem").string();
    if (!key.empty()) t.clouds = {{cloud_.base_url(), key}};
    set_cloud_trust_settings(t);
  }

  HttpClientHandle client() {
    auto s = cloud_http_client_settings(true);
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto built = HttpClient::build(s);
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }

  ReceivedLogin sign_in() {
    auto r = run(cloud_login(*api_, login_request()));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ReceivedLogin{};
  }

  std::string last_body(const std::string& route) const {
    const auto all = cloud_.requests_to(route);
    return all.empty() ? std::string("(none)") : all.back().body;
  }

  CloudTrustSettings saved_;
  test::TempDir dir_{"tavo-account-api"};
  test::TestCloud cloud_;
  std::unique_ptr<CloudClient> api_;
};

TEST_F(AccountApiTest, AccountCallsSendExactBodiesAndReadTheirRecords) {
  auto reg = run(cloud_register(*api_,
                                pc::CloudRegisterRequest{"bo@example.test", "pw-123456", "Bo", "desk-2", "Desk 2",
                                                         "linux", RemoteNodeKind::LinuxDesktop, std::nullopt, kDeskKey}));
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->lease_trust, LeaseTrust::verified);
  EXPECT_EQ(last_body("POST /v1/auth/register"),
            R"({"email":"bo@example.test","password":"pw-123456","display_name":"Bo","device_id":"desk-2",)"
            R"("device_name":"Desk 2","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":")" +
                kDeskKey + R"("})");

  auto with_flavor = login_request();
  with_flavor.apk_flavor = AndroidApkFlavor::Full;
  const auto login = run(cloud_login(*api_, with_flavor));
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->login.lease.device_id, "desk-1");
  EXPECT_EQ(last_body("POST /v1/auth/login"),
            R"({"email":"ann@example.test","password":"secret-one","device_id":"desk-1","device_name":"Desk",)"
            R"("os_platform":"linux","node_kind":"linux_desktop","apk_flavor":"full","public_key_hex":")" +
                kDeskKey + R"("})");
  const std::string token = login->login.access_token;

  const auto profile = run(get_profile(*api_, token));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->display_name, "Ann");
  EXPECT_EQ(cloud_.requests_to("GET /v1/auth/profile").back().header("Authorization"), "Bearer " + token);

  // Neither value: "{}"; values go as given, blanks included.
  ASSERT_TRUE(run(update_profile(*api_, token, std::nullopt, std::nullopt)));
  EXPECT_EQ(last_body("PUT /v1/auth/profile"), "{}");
  const auto changed = run(update_profile(*api_, token, std::string(" Ann B "), std::string("")));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(last_body("PUT /v1/auth/profile"), R"({"display_name":" Ann B ","avatar":""})");
  EXPECT_EQ(changed->display_name, " Ann B ");

  const auto forgot = run(request_password_reset(*api_, "  ann@example.test\t", " en-GB "));
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_TRUE(forgot->ok);
  EXPECT_EQ(last_body("POST /v1/auth/password/forgot"), R"({"email":"ann@example.test","locale":"en-GB"})");
  const auto code = cloud_.reset_code(kEmail);
  ASSERT_TRUE(code);
  ASSERT_TRUE(run(confirm_password_reset(*api_, " ann@example.test ", " " + *code + " ", " new pw ")));
  EXPECT_EQ(last_body("POST /v1/auth/password/reset"),
            R"({"email":"ann@example.test","code":")" + *code + R"(","new_password":" new pw "})");

  ASSERT_TRUE(run(change_password(*api_, token, " new pw ", "third-pw")));
  EXPECT_EQ(last_body("POST /v1/auth/change-password"), R"({"current_password":" new pw ","new_password":"third-pw"})");
  const auto wrong = run(delete_account(*api_, token, "nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "password is incorrect");  // the cloud's text, no prefix
  ASSERT_TRUE(run(delete_account(*api_, token, "third-pw")));
  EXPECT_EQ(last_body("POST /v1/auth/delete-account"), R"({"password":"third-pw"})");
}

TEST_F(AccountApiTest, RefreshRotatesTheTokensAndChecksTheLease) {
  const auto first = sign_in();
  const OwnDevice own{"desk-1", kDeskKey};
  const auto renewed = run(refresh_session(*api_, first.login.refresh_token, own));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(last_body("POST /v1/auth/refresh"),
            R"({"refresh_token":")" + first.login.refresh_token + R"(","device_id":"desk-1"})");
  EXPECT_NE(renewed->login.refresh_token, first.login.refresh_token);
  EXPECT_NE(renewed->login.access_token, first.login.access_token);
  EXPECT_EQ(renewed->lease_trust, LeaseTrust::verified);
  // The used refresh token is gone; the new one works.
  const auto again = run(refresh_session(*api_, first.login.refresh_token, own));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "invalid refresh token");
  ASSERT_TRUE(run(refresh_session(*api_, renewed->login.refresh_token, own)));

  // A lease that does not name this device, its key, or that another authority signed is
  // refused; without a configured key it is kept unverified.
  const auto other_device = cloud_.sign_in_device(kEmail, test::TestDevice{"desk-9", "D9", "linux",
                                                                           RemoteNodeKind::LinuxDesktop, {}, kDeskKey});
  const auto other_key = cloud_.sign_in_device(
      kEmail, test::TestDevice{"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop, {}, std::string(64, 'e')});
  struct Case {
    const char* what;
    std::optional<pc::CloudLoginResponse> scripted;
    std::string key;
    std::string error;  // "" for success
    LeaseTrust trust = LeaseTrust::verified;
  } cases[] = {
      {"another device", other_device, cloud_.authority_pubkey_hex(), "LEASE_INVALID: lease names another device"},
      {"another key", other_key, cloud_.authority_pubkey_hex(), "LEASE_INVALID: lease names another device key"},
      {"another authority", std::nullopt, test::TestAuthority().pubkey_hex(),
       "LEASE_INVALID: invalid device mesh lease Ed25519 signature"},
      {"no key configured", std::nullopt, "", "", LeaseTrust::unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trust_key(cloud_.authority_pubkey_hex());
    const auto login = sign_in();
    trust_key(c.key);
    if (c.scripted) cloud_.script("POST /v1/auth/refresh", test::ScriptedReply::json(200, pc::write_cloud_json(*c.scripted)));
    const auto r = run(refresh_session(*api_, login.login.refresh_token, own));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->lease_trust, c.trust);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  // Expired: the cloud's clock is two days behind, its 24 h lease over by ours.
  trust_key(cloud_.authority_pubkey_hex());
  cloud_.advance_clock(-48h);
  const auto stale = run(cloud_login(*api_, login_request()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "LEASE_INVALID: device mesh lease expired or not yet valid");
}

/// One call of each kind, its route, and its texts.
struct CallCase {
  const char* name;
  std::string route;
  std::string transport;      // prefix of a transport failure
  std::string status_prefix;  // "" or "qr_create_" etc.
  std::optional<std::string> decode;  // prefix of an unreadable 2xx reply; none: not read
  std::string path;                   // the URL's path, as the decode text shows it
  std::function<Result<void>(AccountApiTest&, const CloudClient&)> call;
};

constexpr std::string_view kToken = "at_sensitive_bearer_0123456789";

template <class T>
Result<void> dropped(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

TEST_F(AccountApiTest, TransportStatusAndDecodeTextsOfEveryCall) {
  const OwnDevice own{"desk-1", kDeskKey};
  const pc::CloudQrCreateRequest qr_create_request{"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                   std::nullopt, kDeskKey};
  const std::string secret = "s+e=cret";
  const std::vector<CallCase> calls = {
      {"login", "POST /v1/auth/login", "cloud login request failed: ", "", "invalid cloud login response: ",
       "/v1/auth/login",
       [](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(cloud_login(c, t.login_request())));
       }},
      {"register", "POST /v1/auth/register", "cloud register request failed: ", "",
       "invalid cloud register response: ", "/v1/auth/register",
       [](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(cloud_register(c, {})));
       }},
      {"refresh", "POST /v1/auth/refresh", "cloud session refresh failed: ", "", "invalid cloud refresh response: ",
       "/v1/auth/refresh",
       [own](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(refresh_session(c, "rt_x", own)));
       }},
      {"get profile", "GET /v1/auth/profile", "fetch profile failed: ", "", "decode profile response failed: ",
       "/v1/auth/profile",
       [](AccountApiTest& t, const CloudClient& c) { return dropped(t.go(get_profile(c, kToken))); }},
      {"update profile", "PUT /v1/auth/profile", "update profile failed: ", "",
       "decode update profile response failed: ", "/v1/auth/profile",
       [](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(update_profile(c, kToken, std::string("n"), std::nullopt)));
       }},
      {"change password", "POST /v1/auth/change-password", "change password failed: ", "", std::nullopt, "",
       [](AccountApiTest& t, const CloudClient& c) { return t.go(change_password(c, kToken, "a", "b")); }},
      {"delete account", "POST /v1/auth/delete-account", "delete account failed: ", "", std::nullopt, "",
       [](AccountApiTest& t, const CloudClient& c) { return t.go(delete_account(c, kToken, "a")); }},
      {"password forgot", "POST /v1/auth/password/forgot", "password reset request failed: ", "",
       "invalid password reset response: ", "/v1/auth/password/forgot",
       [](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(request_password_reset(c, "a@b.c", "zh-CN")));
       }},
      {"password reset", "POST /v1/auth/password/reset", "password reset confirmation failed: ", "", std::nullopt,
       "", [](AccountApiTest& t, const CloudClient& c) { return t.go(confirm_password_reset(c, "a@b.c", "1", "x")); }},
      {"enroll token", "POST /v1/mesh/devices/enroll-token", "create enroll token failed: ", "",
       "invalid enroll token JSON: ", "/v1/mesh/devices/enroll-token",
       [](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(create_device_enroll_token(c, kToken, {std::nullopt, 1800, false})));
       }},
      {"qr create", "POST /v1/auth/qr/create", "QR create failed: ", "qr_create_", "invalid QR create JSON: ",
       "/v1/auth/qr/create",
       [qr_create_request](AccountApiTest& t, const CloudClient& c) {
         return dropped(t.go(qr_create(c, qr_create_request)));
       }},
      {"qr status", "GET /v1/auth/qr/*/status", "QR status failed: ", "", "invalid QR status JSON: ",
       "/v1/auth/qr/q%201%2Fx/status?secret=",
       [secret](AccountApiTest& t, const CloudClient& c) { return dropped(t.go(qr_status(c, "q 1/x", secret))); }},
      {"qr scan", "POST /v1/auth/qr/*/scan", "QR scan notify failed: ", "qr_scan_", "", "/v1/auth/qr/q%201%2Fx/scan",
       [](AccountApiTest& t, const CloudClient& c) { return dropped(t.go(qr_scan(c, "q 1/x", kToken))); }},
      {"qr confirm", "POST /v1/auth/qr/*/confirm", "QR confirm failed: ", "qr_confirm_", std::nullopt, "",
       [](AccountApiTest& t, const CloudClient& c) {
         return t.go(qr_confirm(c, "q 1/x", kToken, {pc::DeviceTrustMode::Temporary, 45}));
       }},
  };
  using test::ScriptedReply;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const auto status_text = [&](unsigned status, const std::string& message) {
      return call.status_prefix.empty() ? message : call.status_prefix + std::to_string(status) + ": " + message;
    };
    const auto decode_text = [&] {
      return *call.decode + "error decoding response body for url (" + url_for_log(cloud_.base_url() + call.path) +
             ")";
    };
    struct Outcome {
      const char* what;
      std::vector<ScriptedReply> replies;
      std::optional<std::string> error;  // none: success
    };
    ScriptedReply cut;
    cut.close_after = 0;
    const std::vector<Outcome> outcomes = {
        {"503 with an error text, a 200 queued behind it (never retried on a status)",
         {ScriptedReply::json(503, R"({"error":"down for maintenance"})"), ScriptedReply::json(200, "{}")},
         status_text(503, "down for maintenance")},
        {"599 with a plain body", {ScriptedReply::text(599, "upstream broke")},
         status_text(599, "HTTP 599 <unknown status code>: upstream broke")},
        {"403 with only a message", {ScriptedReply::json(403, R"({"message":"not yours"})")},
         status_text(403, "not yours")},
        {"204 without a body", {ScriptedReply{204, {}, {}, "", false}},
         call.decode ? std::optional(decode_text()) : std::nullopt},
        {"a body followed by a second JSON value", {ScriptedReply::json(200, "{} {}")},
         call.decode ? std::optional(decode_text()) : std::nullopt},
        {"closed without a reply (both clients)", {cut, cut}, call.transport},
    };
    for (const auto& o : outcomes) {
      SCOPED_TRACE(o.what);
      cloud_.clear_scripts();
      cloud_.script(call.route, o.replies);
      const auto r = call.call(*this, *api_);
      if (!o.error) {
        EXPECT_TRUE(r) << r.error();
        continue;
      }
      ASSERT_FALSE(r);
      if (o.error == call.transport) {
        EXPECT_TRUE(r.error().starts_with(call.transport)) << r.error();
        EXPECT_GT(r.error().size(), call.transport.size());
      } else {
        EXPECT_EQ(r.error(), *o.error);
      }
      EXPECT_EQ(r.error().find(kToken), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("s%2Be%3Dcret"), std::string::npos) << r.error();
      // The 200 queued behind the 503 was never asked for.
      if (o.replies.size() == 2 && o.replies[0].status == 503) EXPECT_EQ(cloud_.scripted_left(call.route), 1U);
    }
  }
}

TEST_F(AccountApiTest, StatusesAreNeverRetried) {
  cloud_.script("POST /v1/auth/login", {test::ScriptedReply::json(503, R"({"error":"busy"})"),
                                        test::ScriptedReply::json(200, "{}")});
  const auto r = run(cloud_login(*api_, login_request()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "busy");
  EXPECT_EQ(cloud_.requests_to("POST /v1/auth/login").size(), 1U);
  EXPECT_EQ(cloud_.scripted_left("POST /v1/auth/login"), 1U);
}

TEST_F(AccountApiTest, QrLoginEncodesIdAndSecretAndHandsTheDesktopItsLogin) {
  cloud_.set_next_qr("q 1/x", "s+e=cret");
  const auto phone = cloud_.sign_in_device(kEmail, test::TestDevice{"phone-1", "Phone", "ios",
                                                                    RemoteNodeKind::AndroidDevice, {}, kDeskKey});
  const auto created = run(qr_create(*api_, pc::CloudQrCreateRequest{"desk-1", "Desk", "linux",
                                                                    RemoteNodeKind::LinuxDesktop, std::nullopt,
                                                                    kDeskKey}));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->qr_id, "q 1/x");
  EXPECT_EQ(last_body("POST /v1/auth/qr/create"),
            R"({"device_id":"desk-1","device_name":"Desk","os_platform":"linux","node_kind":"linux_desktop",)"
            R"("public_key_hex":")" + kDeskKey + R"("})");

  const auto pending = run(qr_status(*api_, created->qr_id, created->secret));
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->status, "pending");
  EXPECT_EQ(cloud_.requests_to("GET /v1/auth/qr/*/status").back().target,
            "/v1/auth/qr/q%201%2Fx/status?secret=s%2Be%3Dcret");

  const auto scanned = run(qr_scan(*api_, created->qr_id, phone.access_token));
  ASSERT_TRUE(scanned) << scanned.error();
  const auto scan = cloud_.requests_to("POST /v1/auth/qr/*/scan").back();
  EXPECT_EQ(scan.target, "/v1/auth/qr/q%201%2Fx/scan");
  EXPECT_EQ(scan.body, "");
  EXPECT_EQ(scan.header("Content-Type"), std::nullopt);

  ASSERT_TRUE(run(qr_confirm(*api_, created->qr_id, phone.access_token,
                             pc::CloudQrConfirmRequest{pc::DeviceTrustMode::Temporary, 45})));
  const auto confirm = cloud_.requests_to("POST /v1/auth/qr/*/confirm").back();
  EXPECT_EQ(confirm.target, "/v1/auth/qr/q%201%2Fx/confirm");
  EXPECT_EQ(confirm.body, R"({"trust_mode":"temporary","idle_timeout_mins":45})");
  EXPECT_EQ(confirm.header("Authorization"), "Bearer " + phone.access_token);

  const auto done = run(qr_status(*api_, created->qr_id, created->secret));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "confirmed");
  ASSERT_TRUE(done->login);
  EXPECT_EQ(done->login->lease.device_id, "desk-1");

  // A wrong secret: the cloud's text alone; an unknown code answered 404 without a body.
  const auto refused = run(qr_status(*api_, created->qr_id, "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid secret");
  cloud_.script("GET /v1/auth/qr/*/status", test::ScriptedReply{404, {}, {}, ""});
  const auto missing = run(qr_status(*api_, "nope", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
}

TEST_F(AccountApiTest, EnrollTokenBodyAndReply) {
  const auto login = sign_in();
  const auto token = run(create_device_enroll_token(*api_, login.login.access_token,
                                                    pc::CloudDeviceEnrollCreateRequest{"Lab", 1800, true}));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->preset_name, "Lab");
  EXPECT_TRUE(token->allow_mcp);
  EXPECT_EQ(last_body("POST /v1/mesh/devices/enroll-token"), R"({"preset_name":"Lab","ttl_secs":1800,"allow_mcp":true})");
  cloud_.script("POST /v1/mesh/devices/enroll-token",
                test::ScriptedReply::json(200, R"({"enroll_token":"et_1","expires_at_ms":5})"));
  const auto bare = run(create_device_enroll_token(*api_, login.login.access_token,
                                                   pc::CloudDeviceEnrollCreateRequest{std::nullopt, 1800, false}));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->preset_name, std::nullopt);
  EXPECT_FALSE(bare->allow_mcp);
  EXPECT_EQ(last_body("POST /v1/mesh/devices/enroll-token"), R"({"ttl_secs":1800,"allow_mcp":false})");
}

}  // namespace
}  // namespace tavo::remote::cloud
