// Signing another device out through the test cloud: the request as it arrives (path,
// body, headers), the cloud's effect, and the texts of refusals and transport failures.

#include "remote/cloud/device_signout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::device_signout_test {
namespace {

using namespace std::chrono_literals;
using proto::records::RemoteNodeKind;

constexpr const char* kEmail = "ann@example.test";
// The star stands for the device id, so one pattern both scripts and finds the requests for any
// device.
constexpr const char* kRoute = "POST /v1/mesh/devices/*/signout";
// Blank, slash, plus and equals sign would each change or break a URL path if sent raw, so this id
// shows whether the client escapes it as a single path segment.
const std::string kDeskId = "desk 1/a+b=c";

// Each test starts with a fresh cloud holding one account with two signed-in devices: the phone,
// which asks, and the desk, which is to be signed out.
class DeviceSignOutTest : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    // Written before any client is made, because building a client reads this file and fails
    // without it.
    test::put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
    cloud_.add_account(kEmail, "secret-one", "Ann");
    desk_ = cloud_.sign_in_device(kEmail, {kDeskId, "Desk", "linux", RemoteNodeKind::LinuxDesktop, std::nullopt,
                                           std::string(64, 'a')});
    phone_ = cloud_.sign_in_device(kEmail, {"phone-1", "Phone", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
                                            std::string(64, 'b')});
  }

  /// A client of the test cloud trusting its CA; `proxy` routes the general client.
  HttpClientHandle http(bool direct, std::optional<ProxySettings> proxy = ProxySettings{}) {
    auto s = cloud_http_client_settings(direct);
    // A direct client never has proxy settings. The default for the general one is present but
    // empty, which keeps proxy variables of the machine's environment out of the test.
    s.proxy = direct ? std::nullopt : std::move(proxy);
    s.extra_ca_file = (dir_.path() / "ca.pem").string();
    auto built = HttpClient::build(s);
    // Throws because the ASSERT macros cannot be used in a function that returns a value.
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }
  // The proxy goes to the general client alone, so a test can break that route while the direct
  // one still works.
  CloudClient client(std::string base, std::optional<ProxySettings> proxy = ProxySettings{}) {
    return CloudClient(std::move(base), http(false, std::move(proxy)), http(true));
  }
  // Runs the call to its end. The fixed "ios" is the caller's platform and comes back in the
  // request body checked below.
  Result<void> sign_out(const CloudClient& c, const std::string& token, const std::string& target) {
    return run(sign_out_remote_device(c, token, "ios", target));
  }

  test::TempDir dir_{"tavo-device-signout"};
  test::TestCloud cloud_;
  proto::cloud::CloudLoginResponse desk_;
  proto::cloud::CloudLoginResponse phone_;
};

TEST_F(DeviceSignOutTest, TheCloudForgetsTheDeviceAndItsTokens) {
  const auto c = client(cloud_.base_url());
  const auto done = sign_out(c, phone_.access_token, kDeskId);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(cloud_.device_ids(kEmail), std::vector<std::string>{"phone-1"});

  const auto sent = cloud_.requests_to(kRoute);
  ASSERT_EQ(sent.size(), 1U);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  // The blank becomes %20, the slash %2F, the plus %2B and the equals sign %3D, so the id stays
  // one segment in front of "/signout".
  EXPECT_EQ(r.target, "/v1/mesh/devices/desk%201%2Fa%2Bb%3Dc/signout");
  EXPECT_EQ(r.body, R"({"caller_platform":"ios"})");
  // The count catches an authorization header sent twice, which reading its value alone might not
  // show.
  EXPECT_EQ(r.header_count("Authorization"), 1U);
  EXPECT_EQ(r.header("Authorization"), "Bearer " + phone_.access_token);
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // The desk's own token is revoked with it; a second sign-out finds no such device.
  EXPECT_EQ(sign_out(c, desk_.access_token, "phone-1").error(), "invalid access token");
  EXPECT_EQ(sign_out(c, phone_.access_token, kDeskId).error(), "device not found");
}

TEST_F(DeviceSignOutTest, RepliesAndTheirOutcomes) {
  // A scripted answer and the exact error text the caller should see for it.
  struct Case {
    test::ScriptedReply reply;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {test::ScriptedReply::json(200, R"({"ok":true})"), ""},
      // Any 2xx is success: the body is not read.
      {test::ScriptedReply::text(204, ""), ""},
      {test::ScriptedReply::text(202, "not json at all"), ""},
      {test::ScriptedReply::json(403, R"({"error":"not your device"})"), "not your device"},
      {test::ScriptedReply::json(409, R"({"message":"busy elsewhere"})"), "busy elsewhere"},
      {test::ScriptedReply::text(503, "try later"), "HTTP 503 Service Unavailable: try later"},
      {test::ScriptedReply::text(599, ""), "HTTP 599 <unknown status code>"},
  };
  const auto c = client(cloud_.base_url());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply.status);
    // Scripted anew before each call, so every row gets its own reply and the cloud does not act
    // on the request.
    cloud_.script(kRoute, k.reply);
    const auto done = sign_out(c, phone_.access_token, kDeskId);
    if (k.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), k.error);
    }
  }
  // The 503 and 599 rows matter here: a retry after a server error would push the count above the
  // number of rows.
  EXPECT_EQ(cloud_.requests_to(kRoute).size(), cases.size()) << "one request per call";
  EXPECT_EQ(cloud_.device_ids(kEmail).size(), 2U) << "scripted replies leave the cloud as it was";
}

TEST_F(DeviceSignOutTest, TransportFailuresAreNamedAndNeverRetriedDirect) {
  // The general client's proxy is closed: the direct client would reach the cloud, but
  // this call is made once, on the general client.
  const ProxySettings dead{"http://127.0.0.1:" + std::to_string(net::net_test::closed_port()), "", ""};
  const auto via_dead_proxy = sign_out(client(cloud_.base_url(), dead), phone_.access_token, kDeskId);
  ASSERT_FALSE(via_dead_proxy);
  EXPECT_TRUE(via_dead_proxy.error().starts_with("remote device signout failed: ")) << via_dead_proxy.error();
  // The direct client could have reached the cloud, so an empty request list proves that it was
  // not tried.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(cloud_.device_ids(kEmail).size(), 2U);

  // The base carries a query value and the request a token, to check that a connection error
  // repeats neither.
  const auto closed = sign_out(client("https://127.0.0.1:" + std::to_string(net::net_test::closed_port()) + "/api?key=hidden-key"),
                               phone_.access_token, kDeskId);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("remote device signout failed: ")) << closed.error();
  EXPECT_FALSE(closed.error().contains("hidden-key")) << closed.error();
  EXPECT_FALSE(closed.error().contains(phone_.access_token));

  // Plain http to a host that is not local is refused before anything is sent, and this refusal
  // carries the same prefix as a failed connection.
  const auto insecure = sign_out(client("http://cloud.example"), phone_.access_token, kDeskId);
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(insecure.error().starts_with("remote device signout failed: CLOUD_URL_INSECURE: ")) << insecure.error();
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace tavo::remote::cloud::device_signout_test
