#include "proto/cloud/account_records.hpp"
#include "proto/cloud/sign_in_records.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"

namespace tavo::proto::cloud {
namespace {

constexpr std::string_view kLeaseJson =
    R"({"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"linux_desktop",)"
    R"("display_name":"n","os_platform":"linux","public_key_hex":"k","policy":{},"issued_at_ms":1,)"
    R"("expires_at_ms":2,"signature_hex":"s"})";

TEST(LeaseReplies, ReadByTheRecordRules) {
  const auto refresh = json::read_json<CloudPolicyRefreshResponse>(
      R"({"user_id":"u","policy":null,"lease":)" + std::string(kLeaseJson) + "}");
  ASSERT_TRUE(refresh) << refresh.error();
  EXPECT_EQ(refresh->display_name, "");
  EXPECT_EQ(refresh->avatar, "");
  EXPECT_EQ(refresh->lease.user_id, "u");

  const auto enroll = json::read_json<CloudDeviceEnrollCreateResponse>(R"({"enroll_token":"t","expires_at_ms":1})");
  ASSERT_TRUE(enroll) << enroll.error();
  EXPECT_EQ(enroll->preset_name, std::nullopt);
  EXPECT_FALSE(enroll->allow_mcp);
  EXPECT_TRUE(json::read_json<CloudDeviceEnrollCreateResponse>(R"(["t",1])"));

  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {R"({"user_id":"u","lease":)" + std::string(kLeaseJson) + "}", "missing field `policy`"},
      {R"({"user_id":"u","policy":{},"lease":null})", "invalid type: null, expected struct DeviceMeshLease"},
      {R"({"enroll_token":"t","expires_at_ms":1,"allow_mcp":null})", "invalid type: null, expected a boolean"},
      {R"(["t"])", "invalid length 1, expected struct CloudDeviceEnrollCreateResponse with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool enroll = c.text.find("enroll") != std::string::npos || c.text == R"(["t"])";
    auto error_of = [](const auto& read) { return read ? std::string("<ok>") : read.error(); };
    const std::string r = enroll ? error_of(json::read_json<CloudDeviceEnrollCreateResponse>(c.text))
                                 : error_of(json::read_json<CloudPolicyRefreshResponse>(c.text));
    EXPECT_TRUE(r.starts_with(c.error)) << r;
  }
}

}  // namespace
}  // namespace tavo::proto::cloud
