// The test cloud's routes as curl sees them: statuses, bodies byte for byte and the
// cloud's rules (tokens that rotate and expire, leases that verify, QR codes that move
// from pending to confirmed).

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "crash/anonymous.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "support/test_cloud/curl_peer.hpp"

namespace tavo::test {
namespace {

namespace pc = proto::cloud;
using proto::records::RemoteNodeKind;

// Sends requests with curl to a test cloud in the same process and compares the replies with what
// the routes must give. Accounts, policies and clock changes are often set directly on the cloud
// object, which also shows facts that are read without a route, such as reset codes. Helper
// functions hold the shared checks for records, errors and leases, and the fixture gives each test
// its own cloud and a curl that trusts it. Within a test the steps build on earlier tokens,
// devices and counters, so moving one can change what the later ones expect.
constexpr std::string_view kDeskKey = "1111111111111111111111111111111111111111111111111111111111111111";
// Differs from the desk's key so that a lease or a device carrying the wrong key shows up in a
// comparison. Both are 64 hex digits, or 32 bytes.
constexpr std::string_view kPhoneKey = "2222222222222222222222222222222222222222222222222222222222222222";

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// The body read as T and written again gives the same bytes: the cloud wrote the record's
// keys in declared order and nothing else.
template <class T>
T exact_record(const CurlReply& r) {
  auto read = pc::read_cloud_reply<T>(r.body);
  EXPECT_TRUE(read) << r.body << ": " << read.error();
  // ASSERT macros need a function that returns void, so a body that does not read is reported by
  // EXPECT and an empty record is returned. The caller then goes on with default values instead of
  // dereferencing a missing one.
  if (!read) return T{};
  EXPECT_EQ(pc::write_cloud_json(*read), r.body);
  return *read;
}

// curl exits with 0 on an HTTP error status because it is run without --fail, so a nonzero exit
// here means the exchange itself broke. The text is put between the quotes unescaped and must
// therefore hold no quote or backslash.
void expect_error(const CurlReply& r, unsigned status, std::string_view text) {
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.status, status) << r.head;
  EXPECT_EQ(r.body, "{\"error\":\"" + std::string(text) + "\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

void expect_ok(const CurlReply& r) {
  EXPECT_EQ(r.status, 200u) << r.head << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// Checks the signature against this cloud's authority key and then that the lease names the
// expected device, key and user and carries the same policy text as the login. Validity is judged
// at now_epoch_ms(), not at the cloud's own clock, so call it before advance_clock has moved the
// two apart.
void expect_lease_for(const TestCloud& cloud, const pc::CloudLoginResponse& login, std::string_view device_id,
                      std::string_view key) {
  const auto& lease = login.lease;
  EXPECT_TRUE(pc::verify_device_mesh_lease(lease, cloud.authority_pubkey_hex(),
                                           static_cast<std::uint64_t>(now_epoch_ms())));
  EXPECT_EQ(lease.device_id, device_id);
  EXPECT_EQ(lease.public_key_hex, key);
  EXPECT_EQ(lease.user_id, login.user_id);
  EXPECT_EQ(lease.policy.text(), login.policy.text());
}

class TestCloudRoutes : public ::testing::Test {
 protected:
  // The path is appended as it stands, so callers percent-encode ids and query values themselves.
  std::string url(std::string_view path) const { return cloud.base_url() + std::string(path); }

  std::string login_body(const std::string& password, const std::string& device_id, std::string_view key) const {
    return pc::write_cloud_json(pc::CloudLoginRequest{"ann@example.test", password, device_id, "Desk", "linux",
                                                      RemoteNodeKind::LinuxDesktop, std::nullopt, std::string(key)});
  }

  // Must stay before curl: members are built in declared order, and the CurlPeer constructor reads
  // the cloud's CA. GoogleTest makes a new fixture for each test, so numbered ids and codes start
  // afresh.
  TestCloud cloud;
  CurlPeer curl{cloud};
};

TEST_F(TestCloudRoutes, AccountRoutesRegisterSignInRefreshAndChangeThePassword) {
  // Kept in a variable because the same registration is sent again below to get the 409.
  const std::string reg = pc::write_cloud_json(pc::CloudRegisterRequest{
      "ann@example.test", "secret-one", "Ann", "desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
      std::nullopt, std::string(kDeskKey)});
  const auto registered = curl.request("POST", url("/v1/auth/register"), reg);
  ASSERT_EQ(registered.status, 200u) << registered.body;
  EXPECT_EQ(registered.header("Content-Length"), std::to_string(registered.body.size()));
  const auto first = exact_record<pc::CloudLoginResponse>(registered);
  EXPECT_EQ(first.email, "ann@example.test");
  EXPECT_EQ(first.display_name, "Ann");
  // This is the policy of an account for which the test has set none.
  EXPECT_EQ(first.policy.text(), R"({"max_devices":10,"plan":"test"})");
  expect_lease_for(cloud, first, "desk-1", kDeskKey);
  expect_error(curl.request("POST", url("/v1/auth/register"), reg), 409, "email already registered");

  expect_error(curl.request("POST", url("/v1/auth/login"), login_body("wrong", "desk-1", kDeskKey)), 401,
               "invalid email or password");
  const auto signed_in = exact_record<pc::CloudLoginResponse>(
      curl.request("POST", url("/v1/auth/login"), login_body("secret-one", "desk-1", kDeskKey)));
  // Signing in again on the same device still hands out a new access token.
  EXPECT_NE(signed_in.access_token, first.access_token);

  // Profile: read, then change only the name ("avatar" left out keeps the avatar).
  const auto profile = exact_record<pc::CloudUserProfileResponse>(
      curl.request("GET", url("/v1/auth/profile"), std::nullopt, {bearer(signed_in.access_token)}));
  EXPECT_EQ(profile.user_id, first.user_id);
  EXPECT_EQ(profile.display_name, "Ann");
  const auto changed = exact_record<pc::CloudUserProfileResponse>(curl.request(
      "PUT", url("/v1/auth/profile"), R"({"display_name":"Ann B"})", {bearer(signed_in.access_token)}));
  EXPECT_EQ(changed.display_name, "Ann B");
  EXPECT_EQ(changed.avatar, "");

  // Refresh rotates: the new pair works, the used refresh token is gone, and a refresh
  // token is bound to its device.
  const auto refresh_body = [](const std::string& token, const std::string& device) {
    return pc::write_cloud_json(pc::CloudRefreshRequest{token, device});
  };
  // The attempt from the wrong device must not use up the token: the next call sends the same one
  // from desk-1 and succeeds.
  expect_error(curl.request("POST", url("/v1/auth/refresh"), refresh_body(signed_in.refresh_token, "other")), 401,
               "invalid refresh token");
  const auto refreshed = exact_record<pc::CloudLoginResponse>(
      curl.request("POST", url("/v1/auth/refresh"), refresh_body(signed_in.refresh_token, "desk-1")));
  EXPECT_NE(refreshed.refresh_token, signed_in.refresh_token);
  // The name changed through the profile route has to appear in later logins.
  EXPECT_EQ(refreshed.display_name, "Ann B");
  expect_lease_for(cloud, refreshed, "desk-1", kDeskKey);
  // The same token and device as in the refresh that worked, now refused because a refresh token
  // is good for one use.
  expect_error(curl.request("POST", url("/v1/auth/refresh"), refresh_body(signed_in.refresh_token, "desk-1")), 401,
               "invalid refresh token");

  // Password change, then a reset by the mailed code.
  expect_error(curl.request("POST", url("/v1/auth/change-password"),
                            R"({"current_password":"nope","new_password":"secret-two"})",
                            {bearer(refreshed.access_token)}),
               403, "current password is incorrect");
  // The old password is still the current one here, since the refused change before it altered
  // nothing.
  expect_ok(curl.request("POST", url("/v1/auth/change-password"),
                         R"({"current_password":"secret-one","new_password":"secret-two"})",
                         {bearer(refreshed.access_token)}));
  expect_error(curl.request("POST", url("/v1/auth/login"), login_body("secret-one", "desk-1", kDeskKey)), 401,
               "invalid email or password");
  const auto forgot =
      curl.request("POST", url("/v1/auth/password/forgot"), R"({"email":"ann@example.test","locale":"zh-CN"})");
  EXPECT_EQ(forgot.status, 200u);
  EXPECT_EQ(forgot.body, R"({"ok":true,"cooldown_secs":60})");
  // Codes are numbered from 100001, so a test can predict the first one.
  ASSERT_EQ(cloud.reset_code("ann@example.test"), "100001");
  // A wrong guess leaves the real code usable, as the next reset with 100001 shows.
  expect_error(curl.request("POST", url("/v1/auth/password/reset"),
                            R"({"email":"ann@example.test","code":"999999","new_password":"secret-3"})"),
               400, "invalid reset code");
  expect_ok(curl.request("POST", url("/v1/auth/password/reset"),
                         R"({"email":"ann@example.test","code":"100001","new_password":"secret-3"})"));
  EXPECT_EQ(curl.request("POST", url("/v1/auth/login"), login_body("secret-3", "desk-1", kDeskKey)).status, 200u);

  // Deleting the account ends its tokens.
  expect_error(curl.request("POST", url("/v1/auth/delete-account"), R"({"password":"x"})",
                            {bearer(refreshed.access_token)}),
               403, "password is incorrect");
  // This access token was issued before the password change and the reset and is still accepted,
  // so neither of them ends tokens already handed out. Deleting the account does.
  expect_ok(curl.request("POST", url("/v1/auth/delete-account"), R"({"password":"secret-3"})",
                         {bearer(refreshed.access_token)}));
  expect_error(curl.request("GET", url("/v1/auth/profile"), std::nullopt, {bearer(refreshed.access_token)}), 401,
               "invalid access token");
}

TEST_F(TestCloudRoutes, ResetCodesKeepACoolDownOnTheCloudsClock) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const std::string forgot = R"({"email":"ann@example.test","locale":"zh-CN"})";
  EXPECT_EQ(curl.request("POST", url("/v1/auth/password/forgot"), forgot).body, R"({"ok":true,"cooldown_secs":60})");
  // The refused request also makes no new code: the one on record is still 100001.
  expect_error(curl.request("POST", url("/v1/auth/password/forgot"), forgot), 429,
               "please wait before asking for another reset code");
  EXPECT_EQ(cloud.reset_code("ann@example.test"), "100001");
  // Exactly the 60 seconds named in the reply are enough; no extra second is needed.
  cloud.advance_clock(std::chrono::seconds(60));
  EXPECT_EQ(curl.request("POST", url("/v1/auth/password/forgot"), forgot).status, 200u);
  EXPECT_EQ(cloud.reset_code("ann@example.test"), "100002");
}

TEST_F(TestCloudRoutes, FeedbackTicketsAreFoundOnlyWithTheirLookupToken) {
  const auto receipt = exact_record<pc::CloudFeedbackSubmitResponse>(curl.request(
      "POST", url("/v1/feedback/submit"), R"({"product":"tavo-remote","description":"slow","screenshots":[]})"));
  EXPECT_EQ(receipt.feedback_id, "fb-1");
  // The ticket was sent without a token, so it has no submitter.
  EXPECT_EQ(cloud.feedback_submitter("fb-1"), "");
  // A token is optional on this route, but one that is sent has to be valid. An unknown token is
  // refused rather than treated as no token.
  expect_error(curl.request("POST", url("/v1/feedback/submit"), R"({"product":"p","description":"d"})",
                            {bearer("at_unknown")}),
               401, "invalid access token");
  ASSERT_TRUE(cloud.add_feedback_reply("fb-1", "Support", "thanks"));
  const std::string wrong = R"({"tickets":[{"feedback_id":"fb-1","lookup_token":"lt_x"}]})";
  // A wrong lookup token gives an empty list with no error, the same shape as a lookup that finds
  // nothing.
  EXPECT_EQ(curl.request("POST", url("/v1/feedback/lookup"), wrong).body, R"({"items":[]})");
  const auto found = exact_record<pc::ItemsReply<pc::CloudFeedbackStatusItem>>(curl.request(
      "POST", url("/v1/feedback/lookup"),
      R"({"tickets":[{"feedback_id":"fb-1","lookup_token":")" + receipt.lookup_token + R"("}]})"));
  ASSERT_EQ(found.items.size(), 1u);
  // The ticket counts as answered because of the reply added above through the cloud object.
  EXPECT_EQ(found.items[0].status, "answered");
  EXPECT_EQ(found.items[0].replies.at(0).body_text, "thanks");

  // Built once as a string because the cloud is later expected to hold exactly these bytes.
  const std::string crash = R"({"product":"tavo-remote","app_version":"1","crash_kind":"panic","error_summary":"e",)"
                            R"("location":"main.cpp:1","uptime_secs":1,"occurred_at_ms":2,"consented_fields":[]})";
  const auto answer = curl.request("POST", url("/v1/public/crash-reports"), crash);
  // The expected fingerprint is computed with the crash library's own function from the report's
  // fields, so the cloud and that function must agree.
  EXPECT_EQ(answer.body, R"({"accepted":true,"crash_id":"crash-1","fingerprint":")" +
                             crash::compute_crash_fingerprint("tavo-remote", "panic", std::nullopt, "main.cpp:1", "e") +
                             R"("})");
  EXPECT_EQ(cloud.crash_report_bodies(), std::vector<std::string>{crash});
  const auto listed = curl.request("GET", url("/v1/public/announcements?product=tavo-remote"));
  EXPECT_TRUE(listed.body.starts_with(R"({"items":[{"id":"ann-1")")) << listed.body;
  // Announcements are filtered by product, and an unknown product gets an empty list instead of an
  // error.
  EXPECT_EQ(curl.request("GET", url("/v1/public/announcements?product=other")).body, R"({"items":[]})");
}

TEST_F(TestCloudRoutes, BearerTokensAreCheckedAndExpireOnTheCloudsClock) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const auto login = cloud.sign_in_device("ann@example.test", {"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                               std::nullopt, std::string(kDeskKey)});
  expect_error(curl.request("GET", url("/v1/mesh/nodes")), 401, "missing bearer token");
  // Another scheme counts as no bearer token at all, so the answer is the same as for a request
  // without the header.
  expect_error(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {"Authorization: Basic eDp5"}), 401,
               "missing bearer token");
  expect_error(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {bearer("at_unknown")}), 401,
               "invalid access token");
  EXPECT_EQ(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {bearer(login.access_token)}).status, 200u);
  // Moves only the cloud's clock. The token was accepted just before, and 16 minutes take it past
  // its lifetime without any waiting.
  cloud.advance_clock(std::chrono::minutes(16));
  // An expired token has its own message, different from the one for a token the cloud does not
  // know.
  expect_error(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {bearer(login.access_token)}), 401,
               "access token expired");
  // The refresh token outlives the access token and brings a fresh pair.
  const auto refreshed = curl.request(
      "POST", url("/v1/auth/refresh"), pc::write_cloud_json(pc::CloudRefreshRequest{login.refresh_token, "desk-1"}));
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  // The new access token is accepted although the clock stays moved, so its lifetime starts at the
  // cloud's present time.
  EXPECT_EQ(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt,
                         {bearer(exact_record<pc::CloudLoginResponse>(refreshed).access_token)})
                .status,
            200u);
}

TEST_F(TestCloudRoutes, MeshRoutesListRegisterRefreshPolicyAndSignOut) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  // Set before the sign-ins and expected again, as the same text, in the policy refresh below.
  cloud.set_policy("ann@example.test", R"({"allow_mcp":true})");
  // The space and the slash in the id are there on purpose: they force the query and the path
  // below to be percent-encoded.
  const auto desk = cloud.sign_in_device("ann@example.test", {"desk 1/a", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                              std::nullopt, std::string(kDeskKey)});
  const auto phone = cloud.sign_in_device("ann@example.test",
                                          {"phone-1", "Phone", "ios", RemoteNodeKind::AndroidDevice,
                                           proto::records::AndroidApkFlavor::Full, std::string(kPhoneKey)});
  // The phone acts as the caller in the rest of the test, also when the request concerns the desk.
  const std::string auth = bearer(phone.access_token);

  // Registration makes the device online and answers its summary.
  pc::MeshDeviceRegistration reg;
  // The same id as the signed-in phone, so registering updates that device. The list therefore has
  // two entries and not three.
  reg.device_id = "phone-1";
  reg.display_name = "Phone";
  reg.os_platform = "ios";
  reg.node_kind = RemoteNodeKind::AndroidDevice;
  reg.apk_flavor = proto::records::AndroidApkFlavor::Full;
  reg.public_key_hex = kPhoneKey;
  reg.trp_port = 17582;
  reg.lan_addrs = {"192.168.1.5:17582"};
  const auto registered = exact_record<pc::MeshNodeSummary>(
      curl.request("POST", url("/v1/mesh/devices/register"), pc::write_mesh_device_registration(reg), {auth}));
  EXPECT_TRUE(registered.online);
  EXPECT_EQ(registered.trp_port, 17582);

  const auto nodes = curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {auth});
  ASSERT_EQ(nodes.status, 200u);
  const auto list = pc::read_mesh_node_list_reply(nodes.body);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entries.size(), 2u);
  // Writing the parsed entries again must give the body byte for byte, which also fixes the order
  // of keys and devices.
  EXPECT_EQ(pc::write_mesh_node_list(list->entries), nodes.body);
  EXPECT_EQ(list->entries[0].device_id, "desk 1/a");
  // The desk has signed in but never registered, and signing in alone does not make a device
  // online.
  EXPECT_FALSE(list->entries[0].online);
  EXPECT_EQ(list->entries[1].lan_addrs, reg.lan_addrs);

  // Policy refresh for a device named in an encoded query: a fresh lease for that device.
  const auto policy = exact_record<pc::CloudPolicyRefreshResponse>(
      curl.request("GET", url("/v1/mesh/policy?device_id=desk%201%2Fa"), std::nullopt, {auth}));
  EXPECT_EQ(policy.policy.text(), R"({"allow_mcp":true})");
  // The lease is for the device named in the query, although the phone's token made the request.
  EXPECT_EQ(policy.lease.device_id, "desk 1/a");
  EXPECT_TRUE(pc::verify_device_mesh_lease(policy.lease, cloud.authority_pubkey_hex(),
                                           static_cast<std::uint64_t>(now_epoch_ms())));
  // An id the account does not have gives 404, while leaving the parameter out gives 400.
  expect_error(curl.request("GET", url("/v1/mesh/policy?device_id=nobody"), std::nullopt, {auth}), 404,
               "device not found");
  expect_error(curl.request("GET", url("/v1/mesh/policy"), std::nullopt, {auth}), 400, "missing device_id");

  // Enrolment token: the request's values come back, the time is the cloud's now + ttl.
  const auto enroll = exact_record<pc::CloudDeviceEnrollCreateResponse>(curl.request(
      "POST", url("/v1/mesh/devices/enroll-token"), R"({"preset_name":"Lab","ttl_secs":1800,"allow_mcp":false})",
      {auth}));
  EXPECT_EQ(enroll.preset_name, "Lab");
  EXPECT_FALSE(enroll.allow_mcp);
  // The cloud's time is read after the reply, so it is a little later than the time the token was
  // made. If 200 ms passed, the expiry is now + 1799800 ms, which lies between the two bounds. The
  // lower one allows a second of delay.
  EXPECT_GE(enroll.expires_at_ms, cloud.now_ms() + 1799 * 1000);
  EXPECT_LE(enroll.expires_at_ms, cloud.now_ms() + 1800 * 1000);

  // Remote sign-out of the desk (its id percent-encoded in the path): gone from the list,
  // its token refused.
  expect_error(curl.request("POST", url("/v1/mesh/devices/nobody/signout"), R"({"caller_platform":"ios"})", {auth}),
               404, "device not found");
  // %2F keeps the slash inside the id's path segment; a bare slash would split the id in two.
  expect_ok(curl.request("POST", url("/v1/mesh/devices/desk%201%2Fa/signout"), R"({"caller_platform":"ios"})",
                         {auth}));
  EXPECT_EQ(cloud.device_ids("ann@example.test"), std::vector<std::string>{"phone-1"});
  // The desk's access token has not run out. It is refused because signing the device out ended
  // it.
  expect_error(curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {bearer(desk.access_token)}), 401,
               "invalid access token");

  // The key and the observed address need no token.
  const auto key = curl.request("GET", url("/v1/mesh/authority-pubkey"));
  EXPECT_EQ(key.body, "{\"authority_pubkey_hex\":\"" + cloud.authority_pubkey_hex() + "\"}");
  EXPECT_EQ(curl.request("GET", url("/v1/rendezvous/whoami")).body, R"({"observed_ip":"127.0.0.1"})");
}

TEST_F(TestCloudRoutes, DevicesAddedAtOnceJoinTheNodeListInOrderOnlineAsAsked) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const auto desk = cloud.sign_in_device("ann@example.test", {"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                              std::nullopt, std::string(kDeskKey)});
  const auto registration = [](std::string id, std::uint16_t port) {
    pc::MeshDeviceRegistration r;
    r.device_id = std::move(id);
    // Reads r.device_id and not id, which has been moved from by this line.
    r.display_name = "Box " + r.device_id;
    r.os_platform = "windows";
    r.node_kind = RemoteNodeKind::WindowsDesktop;
    r.trp_port = port;
    r.lan_addrs = {"10.0.0.9:" + std::to_string(port)};
    r.requires_pin = true;
    return r;
  };
  // Returns the number of devices the account now has: desk-1 plus the two boxes.
  EXPECT_EQ(cloud.add_mesh_devices("ann@example.test", {registration("box-1", 17582), registration("box-2", 17583)}, true),
            3u);
  // The same id again replaces the device in its place; this time offline.
  EXPECT_EQ(cloud.add_mesh_devices("ann@example.test", {registration("box-1", 17590)}, false), 3u);
  // In the process an unknown account is an exception; the control port answers the same mistake
  // with 400.
  EXPECT_THROW(cloud.add_mesh_devices("nobody@example.test", {registration("box-3", 1)}, true), std::runtime_error);

  const auto nodes = curl.request("GET", url("/v1/mesh/nodes"), std::nullopt, {bearer(desk.access_token)});
  const auto list = pc::read_mesh_node_list_reply(nodes.body);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entries.size(), 3u);
  // box-1 was sent again last but keeps its second place, with the new port and online state.
  EXPECT_EQ(list->entries[1].device_id, "box-1");
  EXPECT_FALSE(list->entries[1].online);
  EXPECT_EQ(list->entries[1].trp_port, 17590);
  EXPECT_EQ(list->entries[2].device_id, "box-2");
  // The later call named only box-1, so box-2 stays online as first added.
  EXPECT_TRUE(list->entries[2].online);
  EXPECT_TRUE(list->entries[2].requires_pin);
  EXPECT_EQ(list->entries[2].lan_addrs, std::vector<std::string>{"10.0.0.9:17583"});
  EXPECT_EQ(list->entries[2].user_id, list->entries[0].user_id);
}

TEST_F(TestCloudRoutes, PeerCodesResolveToTheAddedNodeElseTheAccountsDevice) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const auto desk = cloud.sign_in_device("ann@example.test", {"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                              std::nullopt, std::string(kDeskKey)});
  const std::string auth = bearer(desk.access_token);
  // This node belongs to no account; it can be found only because the test puts it up with
  // add_resolvable_peer.
  pc::MeshNodeSummary added;
  added.device_id = "far-host";
  added.display_name = "Far";
  added.lan_addrs = {"10.1.2.3:17582"};
  cloud.add_resolvable_peer(added);
  const auto resolve = [&](const std::string& code, std::vector<std::string> headers) {
    return curl.request("POST", url("/v1/mesh/peers/resolve"), R"({"peer_code":")" + code + "\"}", std::move(headers));
  };
  // Compares the whole record, so each field has to come back as it was put up. The route takes
  // the derived code and, in the next line, the plain device id.
  EXPECT_EQ(exact_record<pc::MeshNodeSummary>(resolve(pc::derive_peer_code("far-host"), {auth})), added);
  EXPECT_EQ(exact_record<pc::MeshNodeSummary>(resolve("far-host", {auth})), added);
  // No added node matches this code, so the search goes on to the devices of the account that owns
  // the token.
  EXPECT_EQ(exact_record<pc::MeshNodeSummary>(resolve(pc::derive_peer_code("desk-1"), {auth})).device_id, "desk-1");
  expect_error(resolve("100000000", {auth}), 404, "peer not found");
  // The code is one that would resolve, which shows that the token is checked before the lookup.
  expect_error(resolve(pc::derive_peer_code("far-host"), {}), 401, "missing bearer token");
  expect_error(curl.request("POST", url("/v1/mesh/peers/resolve"), "{}", {auth}), 400, "missing peer_code");
  expect_error(curl.request("GET", url("/v1/mesh/peers/resolve"), std::nullopt, {auth}), 405, "method not allowed");
}

TEST_F(TestCloudRoutes, RelayReceiptsAreTakenFromADeviceWithAToken) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const auto desk = cloud.sign_in_device("ann@example.test", {"desk-1", "Desk", "linux", RemoteNodeKind::LinuxDesktop,
                                                              std::nullopt, std::string(kDeskKey)});
  const std::string receipt = R"({"session_id":"rs-1","role":"host","tx_bytes":10,"rx_bytes":20,"closed":true})";
  expect_ok(curl.request("POST", url("/v1/relay/client-receipt"), receipt, {bearer(desk.access_token)}));
  expect_error(curl.request("POST", url("/v1/relay/client-receipt"), receipt), 401, "missing bearer token");
  // The body reads well and fails on the value of the role, so the message names the role instead
  // of calling the body invalid.
  expect_error(curl.request("POST", url("/v1/relay/client-receipt"),
                            R"({"session_id":"rs-1","role":"relay","tx_bytes":1,"rx_bytes":2,"closed":false})",
                            {bearer(desk.access_token)}),
               400, "invalid role relay");
  const auto unreadable = curl.request("POST", url("/v1/relay/client-receipt"), R"({"session_id":"rs-1"})",
                                       {bearer(desk.access_token)});
  EXPECT_EQ(unreadable.status, 400u);
  // Only the start is compared, since the rest is the reader's own detail.
  EXPECT_TRUE(unreadable.body.starts_with(R"({"error":"invalid request body: )")) << unreadable.body;
  EXPECT_EQ(curl.request("GET", url("/v1/relay/client-receipt"), std::nullopt, {bearer(desk.access_token)}).status,
            405u);
  // The record keeps each one as sent.
  const auto taken = cloud.requests_to("POST /v1/relay/client-receipt");
  ASSERT_FALSE(taken.empty());
  // Several posts went to this route, and the first is the accepted one. The comparison is with
  // the raw text that was sent.
  EXPECT_EQ(taken.front().body, receipt);
}

TEST_F(TestCloudRoutes, QrCodeGoesFromPendingToScannedToConfirmedWithTheDesktopsLogin) {
  cloud.add_account("ann@example.test", "secret-one", "Ann");
  const auto phone = cloud.sign_in_device("ann@example.test", {"phone-1", "Phone", "ios", RemoteNodeKind::AndroidDevice,
                                                               std::nullopt, std::string(kPhoneKey)});
  // An id and a secret that need escaping: the cloud matches them decoded.
  cloud.set_next_qr("q 1/x", "s+e=cret");
  const std::string create = pc::write_cloud_json(
      pc::CloudQrCreateRequest{"desk-9", "Desk", "linux", RemoteNodeKind::LinuxDesktop, std::nullopt,
                               std::string(kDeskKey)});
  const auto created = exact_record<pc::CloudQrCreateResponse>(curl.request("POST", url("/v1/auth/qr/create"), create));
  EXPECT_EQ(created.qr_id, "q 1/x");
  EXPECT_EQ(created.secret, "s+e=cret");
  // A code lives for 180 seconds from its creation. The lower bound leaves ten seconds for the
  // request itself.
  EXPECT_LE(created.expires_at_ms, cloud.now_ms() + 180000);
  EXPECT_GE(created.expires_at_ms, cloud.now_ms() + 170000);

  // The plus sign is sent as %2B because a bare one in a query may be read as a space, and the
  // secret would then not match.
  const std::string status_url = url("/v1/auth/qr/q%201%2Fx/status?secret=s%2Be%3Dcret");
  EXPECT_EQ(curl.request("GET", status_url).body, R"({"status":"pending"})");
  // The code exists and only the secret is wrong, so this is 403; an id that does not exist gives
  // 404.
  expect_error(curl.request("GET", url("/v1/auth/qr/q%201%2Fx/status?secret=wrong")), 403, "invalid secret");
  expect_error(curl.request("GET", url("/v1/auth/qr/nope/status?secret=x")), 404, "qr not found");

  const auto scanned = curl.request("POST", url("/v1/auth/qr/q%201%2Fx/scan"), std::nullopt, {bearer(phone.access_token)});
  EXPECT_EQ(scanned.body, R"({"ok":true,"status":"scanned"})");
  // After the scan the waiting desktop can show who scanned, but the reply holds no login until
  // the phone confirms.
  EXPECT_EQ(curl.request("GET", status_url).body,
            R"({"status":"scanned","scanner_email":"ann@example.test","scanner_name":"Ann"})");

  expect_ok(curl.request("POST", url("/v1/auth/qr/q%201%2Fx/confirm"), R"({"trust_mode":"temporary","idle_timeout_mins":45})",
                         {bearer(phone.access_token)}));
  // The desktop gets its login by asking the same status URL again. It never sends a password or a
  // token.
  const auto confirmed = exact_record<pc::CloudQrStatusResponse>(curl.request("GET", status_url));
  EXPECT_EQ(confirmed.status, "confirmed");
  EXPECT_EQ(confirmed.trust_mode, pc::DeviceTrustMode::Temporary);
  EXPECT_EQ(confirmed.idle_timeout_mins, 45u);
  ASSERT_TRUE(confirmed.login);
  expect_lease_for(cloud, *confirmed.login, "desk-9", kDeskKey);
  // Confirming adds the desktop to the phone's account, behind the device that was already there.
  EXPECT_EQ(cloud.device_ids("ann@example.test"), (std::vector<std::string>{"phone-1", "desk-9"}));
  // A second confirm with another trust mode is refused and does not replace the first.
  expect_error(curl.request("POST", url("/v1/auth/qr/q%201%2Fx/confirm"), R"({"trust_mode":"trusted","idle_timeout_mins":30})",
                            {bearer(phone.access_token)}),
               409, "qr already confirmed");

  // A code past its time.
  const auto late = exact_record<pc::CloudQrCreateResponse>(curl.request("POST", url("/v1/auth/qr/create"), create));
  // One second past the 180 that a code lives. The phone's access token, which was signed in at
  // the start, is still good after about three minutes, so the scan below fails on the code and
  // not on the token.
  cloud.advance_clock(std::chrono::seconds(181));
  expect_error(curl.request("GET", url("/v1/auth/qr/" + late.qr_id + "/status?secret=" + late.secret)), 410,
               "qr code expired");
  expect_error(curl.request("POST", url("/v1/auth/qr/" + late.qr_id + "/scan"), std::nullopt,
                            {bearer(phone.access_token)}),
               410, "qr code expired");
}

TEST_F(TestCloudRoutes, RefusesUnknownRoutesOtherMethodsAndBodiesThatDoNotRead) {
  expect_error(curl.request("GET", url("/v1/nothing")), 404, "no route GET /v1/nothing");
  // The path is known and only the method is wrong, so the answer is 405 and not the 404 of an
  // unknown route.
  expect_error(curl.request("GET", url("/v1/auth/login")), 405, "method not allowed");
  const auto bad = curl.request("POST", url("/v1/auth/login"), R"({"email":"a"})");
  EXPECT_EQ(bad.status, 400u);
  // The message names the first field that is missing after "email"; what follows that is not
  // compared.
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"invalid request body: missing field `password`)")) << bad.body;
  // A body past 1 MiB is refused with 413 and the connection closed.
  const auto big = curl.request("POST", url("/v1/auth/login"), std::string(1024 * 1024 + 1, ' '));
  // The body is 1048577 spaces, one byte over the limit. The status alone is checked, because a
  // connection closed during the upload can make curl report an error even when it has read the
  // reply.
  EXPECT_EQ(big.status, 413u);
}

}  // namespace
}  // namespace tavo::test
