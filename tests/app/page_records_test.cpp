// Golden JSON of the QR sign-in and cloud answers the page reads by key: which absent
// values are null and which are left out.
#include <gtest/gtest.h>

#include <string>

#include "app/state/account.hpp"
#include "json/writer.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/page_records.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {
namespace {

using proto::cloud::write_cloud_json;

TEST(PageRecords, UnscannedQrChallengeWritesScannerAndSessionAsNull) {
  proto::cloud::DesktopQrLoginChallengeView<AccountSessionView> v;
  v.qr_id = "q1";
  v.qr_uri = "tavoremote://qrlogin?id=q1";
  v.expires_at_ms = 1700000000000;
  v.status = "pending";
  EXPECT_EQ(write_cloud_json(v),
            R"({"qr_id":"q1","qr_uri":"tavoremote://qrlogin?id=q1","expires_at_ms":1700000000000,"status":"pending",)"
            R"("scanner_email":null,"scanner_name":null,"trust_mode":"trusted","idle_timeout_mins":30,"session":null})");
  v.scanner_email = "a@b.c";
  v.trust_mode = proto::cloud::DeviceTrustMode::Temporary;
  AccountSessionView session;
  session.signed_in = true;
  session.access_token = "secret-token";
  v.session = session;
  const std::string written = write_cloud_json(v);
  EXPECT_NE(written.find(R"("scanner_email":"a@b.c","scanner_name":null,"trust_mode":"temporary")"), std::string::npos);
  EXPECT_NE(written.find(R"("session":{"signed_in":true,"email":null)"), std::string::npos) << written;
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
}

TEST(PageRecords, ScannedQrWithoutCloudChallenge) {
  proto::cloud::ScannedQrLoginInfo s{"tavoremote://qrlogin?x", "q", "desk-1", "Desk", "windows", {}, std::nullopt,
                                     "https://api.example"};
  EXPECT_EQ(write_cloud_json(s),
            R"({"qr_uri":"tavoremote://qrlogin?x","qr_id":"q","desktop_device_id":"desk-1","desktop_name":"Desk",)"
            R"("os_platform":"windows","lan_addrs":[],"cloud_qr_id":null,"cloud_url":"https://api.example"})");
}

TEST(PageRecords, CloudAnswersHandedBackUnchanged) {
  EXPECT_EQ(write_cloud_json(proto::cloud::CloudDeviceEnrollCreateResponse{"t", 5, std::nullopt, true}),
            R"({"enroll_token":"t","expires_at_ms":5,"allow_mcp":true})");
  EXPECT_EQ(write_cloud_json(proto::cloud::CloudDeviceEnrollCreateResponse{"t", 5, "kiosk", false}),
            R"({"enroll_token":"t","expires_at_ms":5,"preset_name":"kiosk","allow_mcp":false})");
  EXPECT_EQ(write_cloud_json(proto::cloud::CloudFeedbackSubmitResponse{"f", "lt", 9}),
            R"({"feedback_id":"f","lookup_token":"lt","created_at_ms":9})");
  std::vector<proto::cloud::PublicOAuthProviderBrief> providers{{"gh", "GitHub", ""}};
  std::string list;
  json::write_value_text(list, providers);
  EXPECT_EQ(list, R"([{"provider_code":"gh","display_name":"GitHub","icon_url":""}])");
}

}  // namespace
}  // namespace tavo::app
