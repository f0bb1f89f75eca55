#include "proto/cloud/sign_in_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/cloud/cloud_cases.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::proto::cloud {
namespace {

TEST(SignInRequests, WriteTheirKeysAndLeaveOutWhatIsAbsent) {
  CloudQrCreateRequest qr{"d", "Phone", "ios", records::RemoteNodeKind::AndroidDevice,
                          records::AndroidApkFlavor::Full, "k"};
  EXPECT_EQ(write_cloud_json(qr),
            R"({"device_id":"d","device_name":"Phone","os_platform":"ios","node_kind":"android_device","apk_flavor":"full","public_key_hex":"k"})");
  qr.apk_flavor.reset();
  EXPECT_EQ(write_cloud_json(qr).find("apk_flavor"), std::string::npos);
  EXPECT_EQ(write_cloud_json(CloudQrConfirmRequest{DeviceTrustMode::Temporary, 15}),
            R"({"trust_mode":"temporary","idle_timeout_mins":15})");
  CloudAppSsoStartRequest sso{"tavo-remote", std::string(64, 'c'), "d", "n", "ios", records::RemoteNodeKind::AndroidDevice,
                              records::AndroidApkFlavor::Full, "k", std::nullopt, std::nullopt};
  EXPECT_EQ(write_cloud_json(sso), R"({"product":"tavo-remote","code_challenge_sha256":")" + std::string(64, 'c') +
                                       R"(","device_id":"d","device_name":"n","os_platform":"ios","node_kind":"android_device","apk_flavor":"full","public_key_hex":"k"})");
  sso.provider_hint = "github";
  sso.loopback_port = 43210;
  EXPECT_TRUE(write_cloud_json(sso).ends_with(R"("public_key_hex":"k","provider_hint":"github","loopback_port":43210})"));
  EXPECT_EQ(write_cloud_json(CloudAppSsoPollRequest{"v", "d"}), R"({"code_verifier":"v","device_id":"d"})");
  EXPECT_EQ(write_cloud_json(CloudDeviceEnrollCreateRequest{}), R"({"allow_mcp":false})");
  EXPECT_EQ(write_cloud_json(CloudDeviceEnrollCreateRequest{"p", 600, true}),
            R"({"preset_name":"p","ttl_secs":600,"allow_mcp":true})");
  EXPECT_EQ(write_cloud_json(CloudRemoteDeviceSignOutRequest{"ios"}), R"({"caller_platform":"ios"})");
}

TEST(QrStatus, DefaultsAndRefusals) {
  auto pending = read_cloud_reply<CloudQrStatusResponse>(R"(["pending"])");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->trust_mode, DeviceTrustMode::Trusted);
  EXPECT_EQ(pending->idle_timeout_mins, 30u);
  EXPECT_FALSE(pending->login || pending->scanner_email || pending->scanner_name);
  auto temp = read_cloud_reply<CloudQrStatusResponse>(R"({"status":"confirmed","trust_mode":{"temporary":null},"login":null})");
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_EQ(temp->trust_mode, DeviceTrustMode::Temporary);
  const cases::Case rows[] = {
      {R"({"status":"scanned","scanner_email":null})", ""},
      {R"({"status":"scanned","scanner_email":5})", "invalid type: integer `5`, expected a string at line 1 column 37"},
      {R"({"status":"s","trust_mode":"Temporary"})",
       "unknown variant `Temporary`, expected `trusted` or `temporary` at line 1 column 38"},
      {R"({"status":"s","trust_mode":null})", "expected value at line 1 column 28"},
      {R"({"status":"s","idle_timeout_mins":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"status":"s","idle_timeout_mins":null})", "invalid type: null, expected u32 at line 1 column 38"},
      {R"({"status":"s","login":{"user_id":"u","email":"e","display_name":"d","access_token":"t","policy":{}}})",
       "missing field `lease` at line 1 column 99"},
      {"{}", "missing field `status` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct CloudQrStatusResponse with 6 elements at line 1 column 2"},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_cloud_reply<CloudQrStatusResponse>(t); });
  const cases::Case create[] = {
      {R"({"qr_id":"q","secret":"s","expires_at_ms":1})", ""},
      {R"({"qr_id":"q","secret":"s"})", "missing field `expires_at_ms` at line 1 column 26"},
      {R"({"expires_at_ms":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 19"},
      {R"({"expires_at_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"(["q","s"])", "invalid length 2, expected struct CloudQrCreateResponse with 3 elements at line 1 column 9"},
  };
  cases::expect_cases(create, [](const std::string& t) { return read_cloud_reply<CloudQrCreateResponse>(t); });
}

TEST(AppSso, StartAndPollReplies) {
  const cases::Case start[] = {
      {R"({"ticket_id":"t","verification_code":"v","authorize_url":"u","control_origin":"o","expires_at_ms":1})", ""},
      {R"({"ticket_id":"t","verification_code":"v","authorize_url":"u","control_origin":"o"})",
       "missing field `expires_at_ms` at line 1 column 82"},
      {"{}", "missing field `ticket_id` at line 1 column 2"},
      {R"({"oauth_providers":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"oauth_providers":[{"provider_code":"p","display_name":"P","icon_url":null}]})",
       "invalid type: null, expected a string at line 1 column 75"},
  };
  cases::expect_cases(start, [](const std::string& t) { return read_cloud_reply<CloudAppSsoStartResponse>(t); });
  auto s = read_cloud_reply<CloudAppSsoStartResponse>(
      R"({"ticket_id":"t","verification_code":"v","authorize_url":"u","control_origin":"o","expires_at_ms":1})");
  EXPECT_TRUE(s->oauth_providers.empty());

  auto poll = read_cloud_reply<CloudAppSsoPollResponse>(R"({"status":"pending"})");
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_EQ(poll->trust_mode, DeviceTrustMode::Trusted);
  EXPECT_EQ(poll->idle_timeout_mins, 30u);
  EXPECT_FALSE(poll->login || poll->approved_email || poll->approved_name);
  const cases::Case rows[] = {
      {R"({"status":"approved","login":null})", ""},
      {R"({"status":"s","trust_mode":"Trusted"})",
       "unknown variant `Trusted`, expected `trusted` or `temporary` at line 1 column 36"},
      {R"({"status":"s","idle_timeout_mins":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 36"},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_cloud_reply<CloudAppSsoPollResponse>(t); });
}

TEST(DeviceEnroll, ReplyReadsAndWritesBackForThePage) {
  auto r = read_cloud_reply<CloudDeviceEnrollCreateResponse>(R"({"enroll_token":"t","expires_at_ms":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->preset_name);
  EXPECT_FALSE(r->allow_mcp);
  EXPECT_EQ(write_cloud_json(*r), R"({"enroll_token":"t","expires_at_ms":1,"allow_mcp":false})");
  const cases::Case rows[] = {
      {R"(["t",1])", ""},
      {R"(["t"])", "invalid length 1, expected struct CloudDeviceEnrollCreateResponse with 4 elements at line 1 column 5"},
      {R"({"enroll_token":"t","expires_at_ms":1,"allow_mcp":null})",
       "invalid type: null, expected a boolean at line 1 column 54"},
      {R"({"enroll_token":"t","expires_at_ms":1,"preset_name":null})", ""},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_cloud_reply<CloudDeviceEnrollCreateResponse>(t); });
}

TEST(DeviceEnroll, RedeemRequestAndReply) {
  CloudDeviceEnrollRedeemRequest redeem{"tok", "d", "Phone", "ios", records::RemoteNodeKind::AndroidDevice,
                                        std::nullopt, "k"};
  EXPECT_EQ(write_cloud_json(redeem),
            R"({"enroll_token":"tok","device_id":"d","device_name":"Phone","os_platform":"ios","node_kind":"android_device","public_key_hex":"k"})");
  redeem.apk_flavor = records::AndroidApkFlavor::Full;
  EXPECT_NE(write_cloud_json(redeem).find(R"("node_kind":"android_device","apk_flavor":"full","public_key_hex")"),
            std::string::npos);

  const std::string login =
      R"({"user_id":"u","email":"e","display_name":"d","access_token":"t","policy":{"p":1},"lease":{"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"android_device","display_name":"n","os_platform":"ios","public_key_hex":"k","policy":{},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}})";
  auto r = read_cloud_reply<CloudDeviceEnrollRedeemResponse>(R"({"login":)" + login + "}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->login.access_token, "t");
  EXPECT_EQ(r->login.lease.device_id, "d");
  EXPECT_FALSE(r->preset_name);
  EXPECT_FALSE(r->allow_mcp);
  const cases::Case rows[] = {
      {R"({"login":)" + login + R"(,"preset_name":null,"allow_mcp":true})", ""},
      {"[" + login + R"(,"office"])", ""},
      {R"({"allow_mcp":true})", "missing field `login` at line 1 column 18"},
      {R"({"login":null})", "invalid type: null, expected struct CloudLoginResponse at line 1 column 13"},
      {R"({"login":{"user_id":"u"}})", "missing field `email` at line 1 column 24"},
      {R"({"login":)" + login + R"(,"allow_mcp":null})", "invalid type: null, expected a boolean at line 1 column 331"},
      {"[]", "invalid length 0, expected struct CloudDeviceEnrollRedeemResponse with 3 elements at line 1 column 2"},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_cloud_reply<CloudDeviceEnrollRedeemResponse>(t); });
}

}  // namespace
}  // namespace tavo::proto::cloud
