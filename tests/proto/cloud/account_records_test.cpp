/*
 * Pins the exact JSON text written for account requests and the values or error texts that come
 * from reading account replies. Requests go through write_cloud_json and are compared as whole
 * strings or fragments, so key order counts. Replies start from the shared lease text, which
 * login() wraps into a full login reply; tests then cut or extend that text and read it with
 * read_cloud_reply. The expected errors carry column numbers, so a change in the length of the
 * shared text moves them.
 */
#include "proto/cloud/account_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/cloud/cloud_cases.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::proto::cloud {
namespace {

// The policy holds "b" before "a", and the write-back test finds that object by its exact 18
// characters. Lengthening any value here also shifts the expected columns 325 and 365 below.
constexpr std::string_view kLease =
    R"({"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"android_device","apk_flavor":"full","display_name":"n","os_platform":"ios","public_key_hex":"k","policy":{"b":1,"a":[true]},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

// Builds a login reply without avatar and refresh_token, both of which the reader fills in. Pass
// extra as bare members with no leading comma; it lands after the lease, so an error in it is
// reported near the end of the text.
std::string login(std::string_view extra = {}) {
  return R"({"user_id":"u","email":"e","display_name":"D","access_token":"at","policy":{"z":null,"a":{}},"lease":)" +
         std::string(kLease) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(AccountRequests, WriteTheirKeysInOrderAndLeaveOutWhatIsAbsent) {
  CloudLoginRequest l{"a@b.c", "pw", "dev", "Phone", "ios", records::RemoteNodeKind::LinuxDesktop, std::nullopt, "ab"};
  EXPECT_EQ(write_cloud_json(l),
            R"({"email":"a@b.c","password":"pw","device_id":"dev","device_name":"Phone","os_platform":"ios","node_kind":"linux_desktop","public_key_hex":"ab"})");
  // With the flavor set, its key appears between node_kind and public_key_hex; while it was
  // nullopt the key was left out, not written as null.
  l.apk_flavor = records::AndroidApkFlavor::Full;
  EXPECT_NE(write_cloud_json(l).find(R"("node_kind":"linux_desktop","apk_flavor":"full","public_key_hex")"),
            std::string::npos);
  CloudRegisterRequest r{"e", "p", "Me", "d", "n", "ios", records::RemoteNodeKind::AndroidDevice,
                         records::AndroidApkFlavor::Full, "k"};
  EXPECT_EQ(write_cloud_json(r),
            R"({"email":"e","password":"p","display_name":"Me","device_id":"d","device_name":"n","os_platform":"ios","node_kind":"android_device","apk_flavor":"full","public_key_hex":"k"})");
  EXPECT_EQ(write_cloud_json(CloudUpdateProfileRequest{}), "{}");
  // The first member is absent, so avatar becomes the first key and no stray comma precedes it.
  EXPECT_EQ(write_cloud_json(CloudUpdateProfileRequest{std::nullopt, "pic"}), R"({"avatar":"pic"})");
  EXPECT_EQ(write_cloud_json(CloudRefreshRequest{"rt", "d"}), R"({"refresh_token":"rt","device_id":"d"})");
  EXPECT_EQ(write_cloud_json(CloudChangePasswordRequest{"a", "b"}), R"({"current_password":"a","new_password":"b"})");
  EXPECT_EQ(write_cloud_json(CloudForgotPasswordRequest{"e", "zh-CN"}), R"({"email":"e","locale":"zh-CN"})");
  EXPECT_EQ(write_cloud_json(CloudResetPasswordRequest{"e", "123", "n"}),
            R"({"email":"e","code":"123","new_password":"n"})");
  EXPECT_EQ(write_cloud_json(CloudDeleteAccountRequest{"p"}), R"({"password":"p"})");
}

TEST(CloudLoginResponse, DefaultsAndWritingBack) {
  auto r = read_cloud_reply<CloudLoginResponse>(login());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->avatar, "");
  EXPECT_EQ(r->refresh_token, "");
  EXPECT_EQ(r->lease.apk_flavor, records::AndroidApkFlavor::Full);
  const std::string written = write_cloud_json(*r);
  // The defaulted avatar and refresh_token are written as empty strings, and policy keys come out
  // sorted: z,a turns into a,z, and the lease's b,a into a,b.
  EXPECT_EQ(written,
            R"({"user_id":"u","email":"e","display_name":"D","avatar":"","access_token":"at","refresh_token":"","policy":{"a":{},"z":null},"lease":)" +
                std::string(kLease).replace(std::string(kLease).find(R"({"b":1,"a":[true]})"), 18,
                                            R"({"a":[true],"b":1})") +
                "}");
  // Equality holds although the key order changed, so policies compare by content.
  EXPECT_EQ(read_cloud_text<CloudLoginResponse>(written).value(), *r);
}

TEST(CloudLoginResponse, RefusesWhatTheRulesRefuse) {
  std::string no_lease = login();
  // The search text includes the closing quote, so it cannot match "lease_id". Cutting there and
  // closing the object leaves 93 characters, the column reported.
  no_lease = no_lease.substr(0, no_lease.find(R"(,"lease")")) + "}";
  std::string no_policy = login();
  // Erases the 27 characters of the outer policy and its trailing comma. The outer one comes
  // first, so the lease keeps its own policy, which does not stand in for the missing one.
  no_policy.erase(no_policy.find(R"("policy")"), 27);
  // Arrays are read by position, and the length named is the index of the first required element
  // that is absent. With three elements, avatar at index 3 takes its default and access_token at
  // index 4 is missing, hence "invalid length 4"; with five, refresh_token defaults and policy at
  // index 6 fails. A bad value stops reading at once, so the unknown node kind is reported ahead
  // of the missing fields.
  const cases::Case rows[] = {
      {no_lease, "missing field `lease` at line 1 column 93"},
      {no_policy, "missing field `policy` at line 1 column 325"},
      {login(R"("avatar":null)"), "invalid type: null, expected a string at line 1 column 365"},
      {R"({"lease":null})", "invalid type: null, expected struct DeviceMeshLease at line 1 column 13"},
      {R"({"user_id":"u","email":"e","display_name":"d"})", "missing field `access_token` at line 1 column 46"},
      {R"(["u","e","d"])", "invalid length 4, expected struct CloudLoginResponse with 8 elements at line 1 column 13"},
      {R"(["u","e","d","","t"])", "invalid length 6, expected struct CloudLoginResponse with 8 elements at line 1 column 20"},
      {R"({"lease":{"node_kind":"LinuxServer"}})",
       "unknown variant `LinuxServer`, expected one of `tavo_vm_instance`, `android_device`, `windows_desktop`, "
       "`mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop` at line 1 column 35"},
  };
  cases::expect_cases(rows, [](const std::string& t) { return read_cloud_reply<CloudLoginResponse>(t); });
}

// The observed address: missing gives the empty text, other keys are passed over, and
// null or another type is an error naming the record where a record was expected.
TEST(WhoAmIBody, ReadsTheObservedAddressOrNothing) {
  auto read = [](const std::string& t) { return read_cloud_reply<WhoAmIBody>(t); };
  EXPECT_EQ(read(R"({"observed_ip":"203.0.113.7","port":1})").value().observed_ip, "203.0.113.7");
  EXPECT_EQ(read("{}").value().observed_ip, "");
  // An empty array works like an empty object because the one field read has a default.
  EXPECT_EQ(read("[]").value().observed_ip, "");
  const cases::Case rows[] = {
      {R"({"observed_ip":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"observed_ip":7})", "invalid type: integer `7`, expected a string at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct WhoAmIBody at line 1 column 1"},
  };
  cases::expect_cases(rows, read);
}

TEST(AccountResponses, ProfileForgotPasswordAndPolicy) {
  // The unknown lease key is passed over even with a value of the wrong type. Three array elements
  // give length 4 again, since avatar defaults before the required updated_at_ms.
  const cases::Case profile[] = {
      {R"({"user_id":"u","email":"e","display_name":"d","updated_at_ms":5,"lease":1})", ""},
      {R"({"user_id":"u","email":"e","display_name":"d","updated_at_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"user_id":"u","email":"e","display_name":"d","updated_at_ms":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 65"},
      {R"(["u","e","d"])", "invalid length 4, expected struct CloudUserProfileResponse with 5 elements at line 1 column 13"},
  };
  cases::expect_cases(profile, [](const std::string& t) { return read_cloud_reply<CloudUserProfileResponse>(t); });
  // 4294967295 is the largest value a u32 holds; one more is refused, not wrapped to 0.
  const cases::Case forgot[] = {
      {R"({"ok":true,"cooldown_secs":4294967295})", ""},
      {R"({"ok":true,"cooldown_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"ok":true})", "missing field `cooldown_secs` at line 1 column 11"},
  };
  cases::expect_cases(forgot, [](const std::string& t) { return read_cloud_reply<CloudForgotPasswordResponse>(t); });
  // A policy may be an array as well as an object, while the lease must be a real record: null is
  // refused below.
  auto p = read_cloud_reply<CloudPolicyRefreshResponse>(R"({"user_id":"u","policy":[],"lease":)" + std::string(kLease) + "}");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->display_name, "");
  EXPECT_EQ(p->avatar, "");
  EXPECT_EQ(read_cloud_reply<CloudPolicyRefreshResponse>(R"({"user_id":"u","policy":{},"lease":null})").error(),
            "invalid type: null, expected struct DeviceMeshLease at line 1 column 39");
}

}  // namespace
}  // namespace tavo::proto::cloud
