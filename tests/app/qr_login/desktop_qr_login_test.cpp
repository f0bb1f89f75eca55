// Signing this device in by QR code against the test cloud and real peers: the challenge
// and its URI, the cloud's scan and confirmation, and the LAN listener driven by curl and
// by a raw Python socket (each reply byte for byte, the refusals, the limits).
#include "app/qr_login/desktop_qr_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/mesh_agent_fixture.hpp"
#include "app/trust_test_cloud.hpp"
#include "app/qr_login/lan_qr_bodies.hpp"
#include "app/qr_login/qr_picture.hpp"
#include "app/qr_login/qr_uri_param.hpp"
#include "base/async.hpp"
#include "base/hex.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/qr_login_api.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::desktop_qr_login_tests {
namespace {

using namespace std::chrono_literals;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

const std::string kPhoneEmail = "ann@example.test";
const test::TestDevice kPhone{"phone-1", "Ann's phone", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                              std::string(64, 'e')};

std::string reply(std::uint16_t status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string kOk = reply(200, "OK", R"({"ok":true})");
const std::string kBadJson = reply(400, "Bad Request", R"({"error":"bad json"})");
const std::string kBadNonce = reply(401, "Unauthorized", R"({"error":"invalid qr nonce"})");
const std::string kNotFound = reply(404, "Not Found", R"({"error":"not found"})");
const std::string kNotVerified = reply(403, "Error", R"({"error":"lease not verified"})");
const std::string kExpiredReply = reply(400, "Bad Request", R"({"error":"qr expired"})");

/// Sends the request bytes (hex) to 127.0.0.1:port, optionally closes its sending side,
/// and prints everything received until the server closes, as hex ("-" for nothing).
constexpr std::string_view kRawClient = R"(
import socket, sys
port, data, mode = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(data)
if mode == "close":
    s.shutdown(socket.SHUT_WR)
got = b""
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    got += chunk
print(got.hex() if got else "-")
)";

using test::qr_uri_param;

class DesktopQrLogin : public test::MeshAgentFixture {
 protected:
  void SetUp() override {
    MeshAgentFixture::SetUp();
    auto rt = Runtime::create(2, "qr-test");
    ASSERT_TRUE(rt) << rt.error();
    runtime_ = std::move(*rt);
    saved_ = rc::cloud_trust_settings();
    test::trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account(kPhoneEmail, "pw", "Ann");
    env_.now_ms = [this] { return rc::now_epoch_ms() + offset_ms_.load(); };
    env_.lan_addresses = [](std::uint16_t port) {
      std::vector<std::string> out;
      for (const char* ip : {"127.0.0.1", "192.168.1.9", "10.0.0.7", "172.16.0.2", "[fe80::1]"})
        out.push_back(std::string(ip) + ":" + std::to_string(port));
      return out;
    };
  }
  void TearDown() override {
    state().desktop_qr_challenge->withdraw();
    state().agent_host->stop_lan_listener();  // a sign-in may have started it on this runtime
    runtime_.reset();
    rc::set_cloud_trust_settings(saved_);
    MeshAgentFixture::TearDown();
  }

  DesktopQrLoginChallengeView start(std::optional<std::string> cloud) {
    auto view = runtime_->block_on(start_desktop_qr_challenge(state(), std::move(cloud), env_));
    if (!view) throw std::runtime_error(view.error());
    return *view;
  }
  DesktopQrLoginChallengeView start() { return start(cloud_.base_url()); }
  Result<DesktopQrLoginChallengeView> poll(std::string qr_id) {
    return runtime_->block_on(poll_desktop_qr_challenge(state(), std::move(qr_id), env_));
  }

  static std::uint16_t port_of(const DesktopQrLoginChallengeView& view) {
    const std::string lan = qr_uri_param(view.qr_uri, "lan");
    return static_cast<std::uint16_t>(std::stoi(lan.substr(lan.find(':') + 1, lan.find(',') - lan.find(':') - 1)));
  }

  /// The raw exchange: what the listener sent back before closing, "-" for nothing.
  std::string raw(std::uint16_t port, std::string_view request, bool close_after = true) {
    const auto out = test::run_program(
        {python_, "-c", std::string(kRawClient), std::to_string(port), hex_encode(byte_view(request)),
         close_after ? "close" : "hold"},
        30s);
    if (!out || out->exit_code != 0) return "(client failed)";
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text == "-") return text;
    auto bytes = hex_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(bad hex)";
  }

  std::string post(std::uint16_t port, std::string_view path, std::string_view body) {
    return raw(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

  static std::string scan_body(const DesktopQrLoginChallengeView& v, std::string nonce,
                               std::optional<std::string> email = std::nullopt,
                               std::optional<std::string> name = std::nullopt) {
    return pc::write_cloud_json(LanQrScanBody{v.qr_id, std::move(nonce), std::move(email), std::move(name)});
  }

  test::TestDevice this_device() const {
    return {state_->device_id, "Desk", "ios", RemoteNodeKind::AndroidDevice, std::nullopt, state_->host_public_key_hex};
  }

  /// A confirmation as a phone of the account sends it with the cloud's lease for this
  /// device (tokens left out).
  LanQrConfirmBody cloud_signed_confirmation(const DesktopQrLoginChallengeView& v, const std::string& nonce) {
    auto login = cloud_.sign_in_device(kPhoneEmail, this_device());
    login.access_token.clear();
    login.refresh_token.clear();
    return {v.qr_id, nonce, pc::DeviceTrustMode::Trusted, 1, std::move(login), cloud_.base_url()};
  }

  AccountSessionView account() {
    return state().account.view();
  }

  std::unique_ptr<Runtime> runtime_;
  rc::CloudTrustSettings saved_;
  test::TestCloud cloud_;
  DesktopQrEnvironment env_;
  std::atomic<std::int64_t> offset_ms_{0};
  std::string python_ = test::find_program("python3");
};

TEST_F(DesktopQrLogin, StartMakesAFreshChallengeAndTheUriThatShowsIt) {
  const std::uint64_t before = env_.now_ms();
  const auto first = start(" " + cloud_.base_url() + "// ");
  EXPECT_TRUE(std::regex_match(first.qr_id, std::regex("tqr_[0-9a-f]{20}"))) << first.qr_id;
  const std::string nonce = qr_uri_param(first.qr_uri, "n");
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.session, std::nullopt);
  EXPECT_GE(first.expires_at_ms, before + kDesktopQrLifetimeMs);
  EXPECT_LE(first.expires_at_ms, env_.now_ms() + kDesktopQrLifetimeMs);

  const std::string port = std::to_string(port_of(first));
  const std::string lan = "127.0.0.1:" + port + ",192.168.1.9:" + port + ",10.0.0.7:" + port;
  const auto& pe = proto::url::percent_encode;
  const auto created = cloud_.requests_to("POST /v1/auth/qr/create");
  ASSERT_EQ(created.size(), 1u);
  const auto request = pc::read_cloud_reply<pc::CloudQrCreateRequest>(created[0].body);
  ASSERT_TRUE(request) << request.error();
  const std::string cid = "qr-1";
  EXPECT_EQ(first.qr_uri, "tavoremote://qrlogin?v=1&id=" + first.qr_id + "&n=" + nonce + "&dev=" +
                              pe(state().device_id) + "&name=" + pe(request->device_name) + "&os=ios&pk=" +
                              state().host_public_key_hex + "&lan=" + pe(lan) + "&cid=" + cid +
                              "&cloud=" + pe(cloud_.base_url()));
  EXPECT_EQ(*request, (pc::CloudQrCreateRequest{state().device_id, request->device_name, "ios",
                                                RemoteNodeKind::AndroidDevice,
                                                proto::records::AndroidApkFlavor::Full,
                                                state().host_public_key_hex}));
  // The start draws the code for the page to show (the picture is read back in
  // qr_picture_test); polls leave it out.
  ASSERT_TRUE(first.qr_svg);
  EXPECT_EQ(*first.qr_svg, qr_svg(first.qr_uri).value());
  EXPECT_EQ(write_desktop_qr_view_json(first),
            R"({"qr_id":")" + first.qr_id + R"(","qr_uri":")" + first.qr_uri + R"(","expires_at_ms":)" +
                std::to_string(first.expires_at_ms) +
                R"(,"status":"pending","scanner_email":null,"scanner_name":null,"trust_mode":"trusted","idle_timeout_mins":30,"session":null,)"
                R"("qr_svg":)" + boost::json::serialize(boost::json::string(*first.qr_svg)) + "}");
  EXPECT_EQ(poll(first.qr_id)->qr_svg, std::nullopt);

  // A new start replaces the challenge: new id and nonce, the old one is gone.
  const auto second = start();
  EXPECT_NE(second.qr_id, first.qr_id);
  EXPECT_NE(qr_uri_param(second.qr_uri, "n"), nonce);
  const auto old = poll(first.qr_id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "expired");
  EXPECT_EQ(poll(second.qr_id)->status, "pending");
}

TEST_F(DesktopQrLogin, ACloudThatDoesNotAnswerLeavesTheChallengeOnTheLan) {
  auto slow = test::ScriptedReply::json(200, R"({"qr_id":"late","secret":"s","expires_at_ms":1})");
  slow.delay = 8s;
  cloud_.script("POST /v1/auth/qr/create", slow);
  const auto view = start();
  EXPECT_EQ(view.status, "pending");
  EXPECT_EQ(qr_uri_param(view.qr_uri, "cid"), "");
  EXPECT_EQ(post(port_of(view), "/qr/scan", scan_body(view, qr_uri_param(view.qr_uri, "n"))), kOk);

  // And with no cloud at all, the same.
  const auto lan_only = start("http://127.0.0.1:1");
  EXPECT_EQ(qr_uri_param(lan_only.qr_uri, "cid"), "");
  EXPECT_EQ(qr_uri_param(lan_only.qr_uri, "cloud"), "http://127.0.0.1:1");
}

// A code that no phone could answer, neither through the cloud nor over the LAN, is not
// offered for its three minutes: the start says why, and the challenge before it is gone.
TEST_F(DesktopQrLogin, WithNoCloudCodeAndNoLanAddressNoCodeIsOffered) {
  const auto before = start();
  env_.lan_addresses = [](std::uint16_t) { return std::vector<std::string>{}; };
  auto refused = runtime_->block_on(start_desktop_qr_challenge(state(), std::string("http://127.0.0.1:1"), env_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("DESKTOP_QR_UNREACHABLE: no phone can answer a sign-in code of this "
                                          "device: the cloud gave none ("))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with(") and this device has no LAN address")) << refused.error();
  EXPECT_EQ(poll(before.qr_id)->status, "expired");
  EXPECT_EQ(poll(before.qr_id)->expires_at_ms, 0u) << "nothing was stored in its place";

  // The cloud alone can answer: the code is offered, with the cloud's code and no address.
  const auto cloud_only = start();
  EXPECT_EQ(cloud_only.status, "pending");
  EXPECT_EQ(qr_uri_param(cloud_only.qr_uri, "lan"), "");
  EXPECT_NE(qr_uri_param(cloud_only.qr_uri, "cid"), "");
}

TEST_F(DesktopQrLogin, ThroughTheCloudTheScanThenTheConfirmationSignTheDeviceIn) {
  const auto view = start();
  const std::string cid = qr_uri_param(view.qr_uri, "cid");
  const auto phone = cloud_.sign_in_device(kPhoneEmail, kPhone);
  auto cloud = rc::CloudClient::create(&state().cloud_caches->http_clients, cloud_.base_url());
  ASSERT_TRUE(cloud) << cloud.error();
  ASSERT_TRUE(runtime_->block_on(rc::qr_scan(*cloud, cid, phone.access_token)));

  auto scanned = poll(view.qr_id);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->status, "scanned");
  EXPECT_EQ(scanned->scanner_email, kPhoneEmail);
  EXPECT_EQ(scanned->scanner_name, "Ann");

  ASSERT_TRUE(runtime_->block_on(
      rc::qr_confirm(*cloud, cid, phone.access_token, pc::CloudQrConfirmRequest{pc::DeviceTrustMode::Temporary, 1000})));
  auto confirmed = poll(view.qr_id);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->status, "confirmed");
  EXPECT_EQ(confirmed->trust_mode, pc::DeviceTrustMode::Temporary);
  EXPECT_EQ(confirmed->idle_timeout_mins, 720u);
  ASSERT_TRUE(confirmed->session && confirmed->session->lease);
  EXPECT_EQ(confirmed->session->lease->device_id, state().device_id);
  EXPECT_EQ(confirmed->session->lease->public_key_hex, state().host_public_key_hex);
  EXPECT_EQ(confirmed->session->email, kPhoneEmail);
  EXPECT_EQ(account(), *confirmed->session);
  EXPECT_EQ(account().trust_mode, "temporary");

  // Taken once: the challenge is over, and its listener with it.
  EXPECT_EQ(poll(view.qr_id)->status, "expired");
  EXPECT_EQ(poll(view.qr_id)->expires_at_ms, 0u);
}

TEST_F(DesktopQrLogin, ACloudLoginWhoseLeaseNamesAnotherDeviceActivatesNothing) {
  const auto view = start();
  auto other = this_device();
  other.device_id = "someone-else";
  const auto login = cloud_.sign_in_device(kPhoneEmail, other);
  cloud_.script("GET /v1/auth/qr/*/status",
                test::ScriptedReply::json(200, R"({"status":"confirmed","login":)" + pc::write_cloud_json(login) + "}"));
  const auto before = account();
  const auto polled = poll(view.qr_id);
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().starts_with("LEASE_INVALID: ")) << polled.error();
  EXPECT_EQ(account(), before);
  EXPECT_EQ(poll(view.qr_id)->status, "expired");
}

TEST_F(DesktopQrLogin, ACloudReplyThatDoesNotReadLeavesTheChallengeAsItWas) {
  const auto view = start();
  cloud_.script("GET /v1/auth/qr/*/status", test::ScriptedReply::json(200, R"({"status":"confirmed","login":{}})"));
  const auto polled = poll(view.qr_id);
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "pending");
  EXPECT_EQ(polled->session, std::nullopt);
  EXPECT_EQ(poll(view.qr_id)->status, "pending");
}

TEST_F(DesktopQrLogin, APollPastTheExpiryWithdrawsTheChallenge) {
  EXPECT_EQ(write_desktop_qr_view_json(*poll("tqr_none")),
            R"({"qr_id":"tqr_none","qr_uri":"","expires_at_ms":0,"status":"expired","scanner_email":null,)"
            R"("scanner_name":null,"trust_mode":"trusted","idle_timeout_mins":30,"session":null,"qr_svg":null})");
  const auto view = start();
  const auto other = poll("tqr_other");
  EXPECT_EQ(other->status, "expired");
  EXPECT_EQ(other->qr_uri, view.qr_uri);  // a wrong id leaves the challenge in place
  EXPECT_EQ(poll(view.qr_id)->status, "pending");

  offset_ms_ = static_cast<std::int64_t>(kDesktopQrLifetimeMs);
  const auto late = poll(view.qr_id);
  EXPECT_EQ(late->status, "expired");
  EXPECT_EQ(late->expires_at_ms, view.expires_at_ms);
  EXPECT_EQ(poll(view.qr_id)->expires_at_ms, 0u);
}

TEST_F(DesktopQrLogin, TheListenerAnswersEachRequestExactly) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const auto view = start();
  const auto port = port_of(view);
  const std::string nonce = qr_uri_param(view.qr_uri, "n");
  std::string wrong = nonce;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string request;
    bool close_after;
    std::string reply;
  };
  const Case kCases[] = {
      {"options", "OPTIONS /qr/confirm HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", false,
       "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"get", "GET /qr/scan HTTP/1.1\r\n\r\n", false, kNotFound},
      {"longer path", "POST /qr/scanner HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, kNotFound},
      {"query", "POST /qr/scan?id=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, kNotFound},
      {"short line", "GET /\r\n\r\n", false, kNotFound},
      {"huge length", "POST /qr/scan HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", false, kBadJson},
      {"not a body", "POST /qr/scan HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", false, kBadJson},
      {"short body, closed",
       "POST /qr/scan HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + std::string(R"({"id":"x","nonce":")") +
           std::string(81, 'a'),
       true, kBadJson},
      {"short body, held open", "POST /qr/scan HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + std::string(100, ' '),
       false, "-"},
      {"no head end in 32 KiB", "POST /qr/scan HTTP/1.1\r\n" + std::string(32 * 1024, 'h'), false, "-"},
      {"no head end, closed", "POST /qr/scan HTTP/1.1\r\nContent-Length: 2\r\n", true, "-"},
      {"wrong nonce", "POST /qr/scan HTTP/1.1\r\nContent-Length: " + std::to_string(scan_body(view, wrong).size()) +
                          "\r\n\r\n" + scan_body(view, wrong),
       false, kBadNonce},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw(port, c.request, c.close_after), c.reply);
  }
  EXPECT_EQ(poll(view.qr_id)->status, "pending");  // nothing above changed it
}

TEST_F(DesktopQrLogin, APhonesLanScanFirstStillShowsWhoScannedThroughTheCloud) {
  const auto view = start();
  // The phone's own order: the cloud's scan notice, then the LAN's, which names nobody.
  const auto phone = cloud_.sign_in_device(kPhoneEmail, kPhone);
  auto cloud = rc::CloudClient::create(&state().cloud_caches->http_clients, cloud_.base_url());
  ASSERT_TRUE(cloud) << cloud.error();
  ASSERT_TRUE(runtime_->block_on(rc::qr_scan(*cloud, qr_uri_param(view.qr_uri, "cid"), phone.access_token)));
  EXPECT_EQ(post(port_of(view), "/qr/scan", scan_body(view, qr_uri_param(view.qr_uri, "n"))), kOk);

  const auto polled = poll(view.qr_id);
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "scanned");
  EXPECT_EQ(polled->scanner_email, kPhoneEmail);
  EXPECT_EQ(polled->scanner_name, "Ann");
}

TEST_F(DesktopQrLogin, CurlScansOnceAndTheFirstScannerStays) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  const auto view = start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_of(view));
  const std::string nonce = qr_uri_param(view.qr_uri, "n");
  const auto run_curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{curl, "-s", "-i", "--max-time", "20", "-H", "Expect:"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = test::run_program(argv, 30s);
    return out ? out->out : std::string("(curl failed)");
  };
  const auto scan = [&](const std::string& email) {
    return run_curl({"-H", "Content-Type: application/json", "--data-binary", scan_body(view, nonce, email, "Someone"),
                     url + "/qr/scan"});
  };
  EXPECT_EQ(scan("first@example.test"), kOk);
  EXPECT_EQ(scan("second@example.test"), kOk);
  EXPECT_EQ(run_curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", url + "/qr/scan"}),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // The cloud's status would report "pending": the LAN's scan stands.
  const auto polled = poll(view.qr_id);
  EXPECT_EQ(polled->status, "scanned");
  EXPECT_EQ(polled->scanner_email, "first@example.test");
  EXPECT_EQ(polled->scanner_name, "Someone");
}

TEST_F(DesktopQrLogin, ALanConfirmationNeedsTheCloudsLeaseForThisDevice) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const auto view = start();
  const auto port = port_of(view);
  const std::string nonce = qr_uri_param(view.qr_uri, "n");
  const auto good = cloud_signed_confirmation(view, nonce);

  auto unsigned_local = good;  // a lease the phone made itself
  unsigned_local.login.lease.signature_hex = "lan-local";
  unsigned_local.cloud_url = std::nullopt;
  auto without_cloud = unsigned_local;
  without_cloud.login.user_id = kPhoneEmail;
  auto other_device = cloud_signed_confirmation(view, nonce);
  {
    auto d = this_device();
    d.device_id = "another-desk";
    other_device.login = cloud_.sign_in_device(kPhoneEmail, d);
  }
  auto other_key = good;
  other_key.login = cloud_.sign_in_device(kPhoneEmail, {state().device_id, "Desk", "ios", RemoteNodeKind::AndroidDevice,
                                                        std::nullopt, std::string(64, 'a')});
  auto tampered = good;
  tampered.login.lease.user_id = "user-999";
  auto unknown_cloud = good;
  unknown_cloud.cloud_url = "https://cloud.elsewhere.example";
  auto wrong_nonce = good;
  wrong_nonce.nonce[0] = wrong_nonce.nonce[0] == 'a' ? 'b' : 'a';

  struct Case {
    std::string name;
    LanQrConfirmBody body;
    std::string reply;
  };
  const Case kCases[] = {
      {"local lease with the account's user", unsigned_local, kNotVerified},
      {"local lease without cloud data", without_cloud, kNotVerified},
      {"lease for another device", other_device, kNotVerified},
      {"lease for another device key", other_key, kNotVerified},
      {"lease altered after signing", tampered, kNotVerified},
      {"a cloud without a configured key", unknown_cloud, kNotVerified},
      {"wrong nonce", wrong_nonce, kBadNonce},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(port, "/qr/confirm", pc::write_cloud_json(c.body)), c.reply);
    const auto polled = poll(view.qr_id);
    EXPECT_EQ(polled->status, "pending");
    EXPECT_EQ(polled->session, std::nullopt);
  }
  EXPECT_FALSE(account().signed_in);

  EXPECT_EQ(post(port, "/qr/confirm", pc::write_cloud_json(good)), kOk);
  const auto confirmed = poll(view.qr_id);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->status, "confirmed");
  EXPECT_EQ(confirmed->idle_timeout_mins, 5u);  // 1 asked
  ASSERT_TRUE(confirmed->session);
  EXPECT_EQ(confirmed->session->lease, good.login.lease);
  EXPECT_EQ(confirmed->session->cloud_url, cloud_.base_url());
  EXPECT_EQ(account(), *confirmed->session);
  EXPECT_EQ(poll(view.qr_id)->status, "expired");
}

TEST_F(DesktopQrLogin, ALateConfirmationIsRefusedAsExpired) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const auto view = start();
  const std::string nonce = qr_uri_param(view.qr_uri, "n");
  offset_ms_ = static_cast<std::int64_t>(kDesktopQrLifetimeMs);
  EXPECT_EQ(post(port_of(view), "/qr/confirm", pc::write_cloud_json(cloud_signed_confirmation(view, nonce))),
            kExpiredReply);
  EXPECT_FALSE(account().signed_in);
}

TEST_F(DesktopQrLogin, TwentyWrongNoncesWithdrawTheChallenge) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const auto view = start();
  const auto port = port_of(view);
  const std::string nonce = qr_uri_param(view.qr_uri, "n");
  for (std::uint32_t i = 1; i < kDesktopQrGuessLimit; ++i) {
    SCOPED_TRACE(i);
    const std::string guess = std::string(31, '0') + "0123456789abcdef"[i % 16];
    ASSERT_EQ(post(port, "/qr/scan", scan_body(view, guess == nonce ? "x" : guess)), kBadNonce);
  }
  EXPECT_EQ(poll(view.qr_id)->status, "pending");
  EXPECT_EQ(post(port, "/qr/scan", scan_body(view, "")), kBadNonce);
  const auto withdrawn = poll(view.qr_id);
  EXPECT_EQ(withdrawn->status, "expired");
  EXPECT_EQ(withdrawn->expires_at_ms, 0u);
}

}  // namespace
}  // namespace tavo::app::desktop_qr_login_tests
