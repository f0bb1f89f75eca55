#pragma once
// The bodies of the sign-in flows that need no typed password (QR login, single sign-on),
// of device enrolment and of remote sign-out. Requests are written, responses read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/records/enums.hpp"

namespace tavo::proto::cloud {

/// The trust a QR or single sign-on sign-in gives a device: kept on disk, or in memory only.
enum class DeviceTrustMode : std::uint8_t { Trusted, Temporary };

/// The idle time-out, in minutes, when a status reply names none.
inline constexpr std::uint32_t kDefaultIdleTimeoutMins = 30;

/// Create a QR challenge for this device.
struct CloudQrCreateRequest {
  std::string device_id;
  std::string device_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;

  friend bool operator==(const CloudQrCreateRequest&, const CloudQrCreateRequest&) = default;
};

/// The challenge; `secret` stays with the device that shows the code.
struct CloudQrCreateResponse {
  std::string qr_id;
  std::string secret;
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const CloudQrCreateResponse&, const CloudQrCreateResponse&) = default;
};

/// A challenge as the polling device sees it; `login` once confirmed.
struct CloudQrStatusResponse {
  std::string status;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = kDefaultIdleTimeoutMins;
  std::optional<CloudLoginResponse> login;

  friend bool operator==(const CloudQrStatusResponse&, const CloudQrStatusResponse&) = default;
};

/// The scanning device's confirmation.
struct CloudQrConfirmRequest {
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 0;

  friend bool operator==(const CloudQrConfirmRequest&, const CloudQrConfirmRequest&) = default;
};

/// Start a single sign-on ticket; `code_challenge_sha256` is the SHA-256 hex of the verifier.
struct CloudAppSsoStartRequest {
  std::string product;
  std::string code_challenge_sha256;
  std::string device_id;
  std::string device_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;
  std::optional<std::string> provider_hint;
  std::optional<std::uint16_t> loopback_port;

  friend bool operator==(const CloudAppSsoStartRequest&, const CloudAppSsoStartRequest&) = default;
};

/// The ticket.
struct CloudAppSsoStartResponse {
  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;
  std::string control_origin;
  std::uint64_t expires_at_ms = 0;
  std::vector<PublicOAuthProviderBrief> oauth_providers;

  friend bool operator==(const CloudAppSsoStartResponse&, const CloudAppSsoStartResponse&) = default;
};

struct CloudAppSsoPollRequest {
  std::string code_verifier;
  std::string device_id;

  friend bool operator==(const CloudAppSsoPollRequest&, const CloudAppSsoPollRequest&) = default;
};

/// A ticket's state; `login` once approved.
struct CloudAppSsoPollResponse {
  std::string status;
  std::optional<std::string> approved_email;
  std::optional<std::string> approved_name;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = kDefaultIdleTimeoutMins;
  std::optional<CloudLoginResponse> login;

  friend bool operator==(const CloudAppSsoPollResponse&, const CloudAppSsoPollResponse&) = default;
};

/// Ask for an enrolment token.
struct CloudDeviceEnrollCreateRequest {
  std::optional<std::string> preset_name;
  std::optional<std::uint32_t> ttl_secs;
  bool allow_mcp = false;

  friend bool operator==(const CloudDeviceEnrollCreateRequest&, const CloudDeviceEnrollCreateRequest&) = default;
};

/// The token; also the page's answer of the enrolment command.
struct CloudDeviceEnrollCreateResponse {
  std::string enroll_token;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> preset_name;
  bool allow_mcp = false;

  friend bool operator==(const CloudDeviceEnrollCreateResponse&, const CloudDeviceEnrollCreateResponse&) = default;
};

/// Redeem an enrolment token: the joining device describes itself as it does for a QR
/// login (written only; nothing sends it yet).
struct CloudDeviceEnrollRedeemRequest {
  std::string enroll_token;
  std::string device_id;
  std::string device_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;

  friend bool operator==(const CloudDeviceEnrollRedeemRequest&, const CloudDeviceEnrollRedeemRequest&) = default;
};

/// The joined device's session and what its token granted (read only; nothing asks for
/// it yet).
struct CloudDeviceEnrollRedeemResponse {
  CloudLoginResponse login;
  std::optional<std::string> preset_name;
  bool allow_mcp = false;

  friend bool operator==(const CloudDeviceEnrollRedeemResponse&, const CloudDeviceEnrollRedeemResponse&) = default;
};

/// Sign another device of the account out.
struct CloudRemoteDeviceSignOutRequest {
  std::string caller_platform;

  friend bool operator==(const CloudRemoteDeviceSignOutRequest&, const CloudRemoteDeviceSignOutRequest&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto enum_names<proto::cloud::DeviceTrustMode> = std::array{
    EnumName<proto::cloud::DeviceTrustMode>{proto::cloud::DeviceTrustMode::Trusted, "trusted"},
    EnumName<proto::cloud::DeviceTrustMode>{proto::cloud::DeviceTrustMode::Temporary, "temporary"},
};

template <>
inline constexpr auto record_fields<proto::cloud::CloudQrCreateRequest> = FieldTable{
    required("device_id", &proto::cloud::CloudQrCreateRequest::device_id),
    required("device_name", &proto::cloud::CloudQrCreateRequest::device_name),
    required("os_platform", &proto::cloud::CloudQrCreateRequest::os_platform),
    required("node_kind", &proto::cloud::CloudQrCreateRequest::node_kind),
    optional("apk_flavor", &proto::cloud::CloudQrCreateRequest::apk_flavor),
    required("public_key_hex", &proto::cloud::CloudQrCreateRequest::public_key_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudQrCreateRequest> = "CloudQrCreateRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudQrCreateResponse> = FieldTable{
    required("qr_id", &proto::cloud::CloudQrCreateResponse::qr_id),
    required("secret", &proto::cloud::CloudQrCreateResponse::secret),
    required("expires_at_ms", &proto::cloud::CloudQrCreateResponse::expires_at_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudQrCreateResponse> = "CloudQrCreateResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudQrCreateResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudQrStatusResponse> = FieldTable{
    required("status", &proto::cloud::CloudQrStatusResponse::status),
    defaulted("scanner_email", &proto::cloud::CloudQrStatusResponse::scanner_email),
    defaulted("scanner_name", &proto::cloud::CloudQrStatusResponse::scanner_name),
    defaulted("trust_mode", &proto::cloud::CloudQrStatusResponse::trust_mode, proto::cloud::DeviceTrustMode::Trusted),
    defaulted("idle_timeout_mins", &proto::cloud::CloudQrStatusResponse::idle_timeout_mins, proto::cloud::kDefaultIdleTimeoutMins),
    defaulted("login", &proto::cloud::CloudQrStatusResponse::login),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudQrStatusResponse> = "CloudQrStatusResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudQrStatusResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudQrConfirmRequest> = FieldTable{
    required("trust_mode", &proto::cloud::CloudQrConfirmRequest::trust_mode),
    required("idle_timeout_mins", &proto::cloud::CloudQrConfirmRequest::idle_timeout_mins),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudQrConfirmRequest> = "CloudQrConfirmRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudAppSsoStartRequest> = FieldTable{
    required("product", &proto::cloud::CloudAppSsoStartRequest::product),
    required("code_challenge_sha256", &proto::cloud::CloudAppSsoStartRequest::code_challenge_sha256),
    required("device_id", &proto::cloud::CloudAppSsoStartRequest::device_id),
    required("device_name", &proto::cloud::CloudAppSsoStartRequest::device_name),
    required("os_platform", &proto::cloud::CloudAppSsoStartRequest::os_platform),
    required("node_kind", &proto::cloud::CloudAppSsoStartRequest::node_kind),
    optional("apk_flavor", &proto::cloud::CloudAppSsoStartRequest::apk_flavor),
    required("public_key_hex", &proto::cloud::CloudAppSsoStartRequest::public_key_hex),
    optional("provider_hint", &proto::cloud::CloudAppSsoStartRequest::provider_hint),
    optional("loopback_port", &proto::cloud::CloudAppSsoStartRequest::loopback_port),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudAppSsoStartRequest> = "CloudAppSsoStartRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudAppSsoStartResponse> = FieldTable{
    required("ticket_id", &proto::cloud::CloudAppSsoStartResponse::ticket_id),
    required("verification_code", &proto::cloud::CloudAppSsoStartResponse::verification_code),
    required("authorize_url", &proto::cloud::CloudAppSsoStartResponse::authorize_url),
    required("control_origin", &proto::cloud::CloudAppSsoStartResponse::control_origin),
    required("expires_at_ms", &proto::cloud::CloudAppSsoStartResponse::expires_at_ms),
    defaulted("oauth_providers", &proto::cloud::CloudAppSsoStartResponse::oauth_providers),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudAppSsoStartResponse> = "CloudAppSsoStartResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudAppSsoStartResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudAppSsoPollRequest> = FieldTable{
    required("code_verifier", &proto::cloud::CloudAppSsoPollRequest::code_verifier),
    required("device_id", &proto::cloud::CloudAppSsoPollRequest::device_id),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudAppSsoPollRequest> = "CloudAppSsoPollRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudAppSsoPollResponse> = FieldTable{
    required("status", &proto::cloud::CloudAppSsoPollResponse::status),
    defaulted("approved_email", &proto::cloud::CloudAppSsoPollResponse::approved_email),
    defaulted("approved_name", &proto::cloud::CloudAppSsoPollResponse::approved_name),
    defaulted("trust_mode", &proto::cloud::CloudAppSsoPollResponse::trust_mode, proto::cloud::DeviceTrustMode::Trusted),
    defaulted("idle_timeout_mins", &proto::cloud::CloudAppSsoPollResponse::idle_timeout_mins, proto::cloud::kDefaultIdleTimeoutMins),
    defaulted("login", &proto::cloud::CloudAppSsoPollResponse::login),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudAppSsoPollResponse> = "CloudAppSsoPollResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudAppSsoPollResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudDeviceEnrollCreateRequest> = FieldTable{
    optional("preset_name", &proto::cloud::CloudDeviceEnrollCreateRequest::preset_name),
    optional("ttl_secs", &proto::cloud::CloudDeviceEnrollCreateRequest::ttl_secs),
    required("allow_mcp", &proto::cloud::CloudDeviceEnrollCreateRequest::allow_mcp),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeviceEnrollCreateRequest> = "CloudDeviceEnrollCreateRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudDeviceEnrollCreateResponse> = FieldTable{
    required("enroll_token", &proto::cloud::CloudDeviceEnrollCreateResponse::enroll_token).masked_in_text_form(),
    required("expires_at_ms", &proto::cloud::CloudDeviceEnrollCreateResponse::expires_at_ms),
    defaulted("preset_name", &proto::cloud::CloudDeviceEnrollCreateResponse::preset_name),
    defaulted("allow_mcp", &proto::cloud::CloudDeviceEnrollCreateResponse::allow_mcp),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeviceEnrollCreateResponse> = "CloudDeviceEnrollCreateResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudDeviceEnrollCreateResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudDeviceEnrollRedeemRequest> = FieldTable{
    required("enroll_token", &proto::cloud::CloudDeviceEnrollRedeemRequest::enroll_token).masked_in_text_form(),
    required("device_id", &proto::cloud::CloudDeviceEnrollRedeemRequest::device_id),
    required("device_name", &proto::cloud::CloudDeviceEnrollRedeemRequest::device_name),
    required("os_platform", &proto::cloud::CloudDeviceEnrollRedeemRequest::os_platform),
    required("node_kind", &proto::cloud::CloudDeviceEnrollRedeemRequest::node_kind),
    optional("apk_flavor", &proto::cloud::CloudDeviceEnrollRedeemRequest::apk_flavor),
    required("public_key_hex", &proto::cloud::CloudDeviceEnrollRedeemRequest::public_key_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeviceEnrollRedeemRequest> = "CloudDeviceEnrollRedeemRequest";

template <>
inline constexpr auto record_fields<proto::cloud::CloudDeviceEnrollRedeemResponse> = FieldTable{
    required("login", &proto::cloud::CloudDeviceEnrollRedeemResponse::login),
    defaulted("preset_name", &proto::cloud::CloudDeviceEnrollRedeemResponse::preset_name),
    defaulted("allow_mcp", &proto::cloud::CloudDeviceEnrollRedeemResponse::allow_mcp),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeviceEnrollRedeemResponse> = "CloudDeviceEnrollRedeemResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudDeviceEnrollRedeemResponse);

template <>
inline constexpr auto record_fields<proto::cloud::CloudRemoteDeviceSignOutRequest> = FieldTable{
    required("caller_platform", &proto::cloud::CloudRemoteDeviceSignOutRequest::caller_platform),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudRemoteDeviceSignOutRequest> = "CloudRemoteDeviceSignOutRequest";

}  // namespace tavo::json
