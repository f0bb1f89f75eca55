#pragma once
// The bodies of the account calls: sign-in, registration, refresh, profile, passwords,
// account deletion and the policy refresh. Requests are written, responses read (the
// login response also written: a phone hands it to a desktop it signs in). Passwords,
// codes and tokens are values the records only carry.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "proto/records/enums.hpp"

namespace tavo::proto::cloud {

/// Sign in with e-mail and password from this device.
struct CloudLoginRequest {
  std::string email;
  std::string password;
  std::string device_id;
  std::string device_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;

  friend bool operator==(const CloudLoginRequest&, const CloudLoginRequest&) = default;
};

/// Create an account and sign this device in.
struct CloudRegisterRequest {
  std::string email;
  std::string password;
  std::string display_name;
  std::string device_id;
  std::string device_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;

  friend bool operator==(const CloudRegisterRequest&, const CloudRegisterRequest&) = default;
};

/// The signed-in session: sign-in, registration, refresh, QR login and single sign-on.
struct CloudLoginResponse {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string avatar;
  std::string access_token;
  std::string refresh_token;
  json::RawJson policy;
  records::DeviceMeshLease lease;

  friend bool operator==(const CloudLoginResponse&, const CloudLoginResponse&) = default;
};

/// Renew the session.
struct CloudRefreshRequest {
  std::string refresh_token;
  std::string device_id;

  friend bool operator==(const CloudRefreshRequest&, const CloudRefreshRequest&) = default;
};

/// The account profile.
struct CloudUserProfileResponse {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string avatar;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const CloudUserProfileResponse&, const CloudUserProfileResponse&) = default;
};

/// Change the profile; only the values given are sent ("{}" with none).
struct CloudUpdateProfileRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;

  friend bool operator==(const CloudUpdateProfileRequest&, const CloudUpdateProfileRequest&) = default;
};

struct CloudChangePasswordRequest {
  std::string current_password;
  std::string new_password;

  friend bool operator==(const CloudChangePasswordRequest&, const CloudChangePasswordRequest&) = default;
};

/// Ask the cloud to send a reset code in `locale`.
struct CloudForgotPasswordRequest {
  std::string email;
  std::string locale;

  friend bool operator==(const CloudForgotPasswordRequest&, const CloudForgotPasswordRequest&) = default;
};

struct CloudForgotPasswordResponse {
  bool ok = false;
  std::uint32_t cooldown_secs = 0;

  friend bool operator==(const CloudForgotPasswordResponse&, const CloudForgotPasswordResponse&) = default;
};

/// Set a new password with the reset code.
struct CloudResetPasswordRequest {
  std::string email;
  std::string code;
  std::string new_password;

  friend bool operator==(const CloudResetPasswordRequest&, const CloudResetPasswordRequest&) = default;
};

/// Delete the account; the password confirms it.
struct CloudDeleteAccountRequest {
  std::string password;

  friend bool operator==(const CloudDeleteAccountRequest&, const CloudDeleteAccountRequest&) = default;
};

/// The current policy and a renewed lease of this device.
struct CloudPolicyRefreshResponse {
  std::string user_id;
  std::string display_name;
  std::string avatar;
  json::RawJson policy;
  records::DeviceMeshLease lease;

  friend bool operator==(const CloudPolicyRefreshResponse&, const CloudPolicyRefreshResponse&) = default;
};

/// The cloud's answer to "which address do you see me from".
struct WhoAmIBody {
  std::string observed_ip;

  friend bool operator==(const WhoAmIBody&, const WhoAmIBody&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::CloudLoginRequest> = FieldTable{
    required("email", &proto::cloud::CloudLoginRequest::email),
    required("password", &proto::cloud::CloudLoginRequest::password),
    required("device_id", &proto::cloud::CloudLoginRequest::device_id),
    required("device_name", &proto::cloud::CloudLoginRequest::device_name),
    required("os_platform", &proto::cloud::CloudLoginRequest::os_platform),
    required("node_kind", &proto::cloud::CloudLoginRequest::node_kind),
    optional("apk_flavor", &proto::cloud::CloudLoginRequest::apk_flavor),
    required("public_key_hex", &proto::cloud::CloudLoginRequest::public_key_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudLoginRequest> = "CloudLoginRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudRegisterRequest> = FieldTable{
    required("email", &proto::cloud::CloudRegisterRequest::email),
    required("password", &proto::cloud::CloudRegisterRequest::password),
    required("display_name", &proto::cloud::CloudRegisterRequest::display_name),
    required("device_id", &proto::cloud::CloudRegisterRequest::device_id),
    required("device_name", &proto::cloud::CloudRegisterRequest::device_name),
    required("os_platform", &proto::cloud::CloudRegisterRequest::os_platform),
    required("node_kind", &proto::cloud::CloudRegisterRequest::node_kind),
    optional("apk_flavor", &proto::cloud::CloudRegisterRequest::apk_flavor),
    required("public_key_hex", &proto::cloud::CloudRegisterRequest::public_key_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudRegisterRequest> = "CloudRegisterRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudLoginResponse> = FieldTable{
    required("user_id", &proto::cloud::CloudLoginResponse::user_id),
    required("email", &proto::cloud::CloudLoginResponse::email),
    required("display_name", &proto::cloud::CloudLoginResponse::display_name),
    defaulted("avatar", &proto::cloud::CloudLoginResponse::avatar),
    required("access_token", &proto::cloud::CloudLoginResponse::access_token),
    defaulted("refresh_token", &proto::cloud::CloudLoginResponse::refresh_token),
    required("policy", &proto::cloud::CloudLoginResponse::policy),
    required("lease", &proto::cloud::CloudLoginResponse::lease),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudLoginResponse> = "CloudLoginResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudLoginResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudRefreshRequest> = FieldTable{
    required("refresh_token", &proto::cloud::CloudRefreshRequest::refresh_token),
    required("device_id", &proto::cloud::CloudRefreshRequest::device_id),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudRefreshRequest> = "CloudRefreshRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudUserProfileResponse> = FieldTable{
    required("user_id", &proto::cloud::CloudUserProfileResponse::user_id),
    required("email", &proto::cloud::CloudUserProfileResponse::email),
    required("display_name", &proto::cloud::CloudUserProfileResponse::display_name),
    defaulted("avatar", &proto::cloud::CloudUserProfileResponse::avatar),
    required("updated_at_ms", &proto::cloud::CloudUserProfileResponse::updated_at_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudUserProfileResponse> = "CloudUserProfileResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudUserProfileResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudUpdateProfileRequest> = FieldTable{
    optional("display_name", &proto::cloud::CloudUpdateProfileRequest::display_name),
    optional("avatar", &proto::cloud::CloudUpdateProfileRequest::avatar),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudUpdateProfileRequest> = "CloudUpdateProfileRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudChangePasswordRequest> = FieldTable{
    required("current_password", &proto::cloud::CloudChangePasswordRequest::current_password),
    required("new_password", &proto::cloud::CloudChangePasswordRequest::new_password),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudChangePasswordRequest> = "CloudChangePasswordRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudForgotPasswordRequest> = FieldTable{
    required("email", &proto::cloud::CloudForgotPasswordRequest::email),
    required("locale", &proto::cloud::CloudForgotPasswordRequest::locale),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudForgotPasswordRequest> = "CloudForgotPasswordRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudForgotPasswordResponse> = FieldTable{
    required("ok", &proto::cloud::CloudForgotPasswordResponse::ok),
    required("cooldown_secs", &proto::cloud::CloudForgotPasswordResponse::cooldown_secs),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudForgotPasswordResponse> = "CloudForgotPasswordResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudForgotPasswordResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudResetPasswordRequest> = FieldTable{
    required("email", &proto::cloud::CloudResetPasswordRequest::email),
    required("code", &proto::cloud::CloudResetPasswordRequest::code),
    required("new_password", &proto::cloud::CloudResetPasswordRequest::new_password),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudResetPasswordRequest> = "CloudResetPasswordRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudDeleteAccountRequest> = FieldTable{
    required("password", &proto::cloud::CloudDeleteAccountRequest::password),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeleteAccountRequest> = "CloudDeleteAccountRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudPolicyRefreshResponse> = FieldTable{
    required("user_id", &proto::cloud::CloudPolicyRefreshResponse::user_id),
    defaulted("display_name", &proto::cloud::CloudPolicyRefreshResponse::display_name),
    defaulted("avatar", &proto::cloud::CloudPolicyRefreshResponse::avatar),
    required("policy", &proto::cloud::CloudPolicyRefreshResponse::policy),
    required("lease", &proto::cloud::CloudPolicyRefreshResponse::lease),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudPolicyRefreshResponse> = "CloudPolicyRefreshResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudPolicyRefreshResponse);

template <>
inline constexpr auto record_fields<proto::cloud::WhoAmIBody> = FieldTable{
    defaulted("observed_ip", &proto::cloud::WhoAmIBody::observed_ip),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::WhoAmIBody> = "WhoAmIBody";
TAVO_DECLARE_RECORD_READER(proto::cloud::WhoAmIBody);

}  // namespace tavo::json
