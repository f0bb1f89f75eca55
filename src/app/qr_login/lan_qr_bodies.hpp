#pragma once
// The two bodies a phone posts to the QR listener of the device showing the code: the
// scan notice and the confirmation that hands over a login. Optional keys are written as
// null and have no default: the array form needs every key.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

/// "POST /qr/scan": the phone has scanned the code.
struct LanQrScanBody {
  std::string id;
  std::string nonce;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;

  friend bool operator==(const LanQrScanBody&, const LanQrScanBody&) = default;
};

/// "POST /qr/confirm": the login to sign in with and how long it may stay idle.
struct LanQrConfirmBody {
  std::string id;
  std::string nonce;
  proto::cloud::DeviceTrustMode trust_mode = proto::cloud::DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 0;
  proto::cloud::CloudLoginResponse login;
  std::optional<std::string> cloud_url;

  friend bool operator==(const LanQrConfirmBody&, const LanQrConfirmBody&) = default;
};

}  // namespace tavo::app

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::LanQrScanBody> = FieldTable{
    required("id", &app::LanQrScanBody::id),
    required("nonce", &app::LanQrScanBody::nonce),
    optional("scanner_email", &app::LanQrScanBody::scanner_email).written_as_null_when_absent(),
    optional("scanner_name", &app::LanQrScanBody::scanner_name).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::LanQrScanBody> = "LanQrScanBody";
TAVO_DECLARE_RECORD_READER(app::LanQrScanBody);

template <>
inline constexpr auto record_fields<app::LanQrConfirmBody> = FieldTable{
    required("id", &app::LanQrConfirmBody::id),
    required("nonce", &app::LanQrConfirmBody::nonce),
    required("trust_mode", &app::LanQrConfirmBody::trust_mode),
    required("idle_timeout_mins", &app::LanQrConfirmBody::idle_timeout_mins),
    required("login", &app::LanQrConfirmBody::login),
    optional("cloud_url", &app::LanQrConfirmBody::cloud_url).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::LanQrConfirmBody> = "LanQrConfirmBody";
TAVO_DECLARE_RECORD_READER(app::LanQrConfirmBody);

}  // namespace tavo::json
