#pragma once
// What the QR sign-in commands answer the page with. Keys and the rule for each absent
// value (null or left out) are what the page reads by.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::proto::cloud {

/// The QR challenge a device shows while it waits to be signed in, with the cloud's view
/// of it; `Session` is the account as the page sees it once signed in.
template <class Session>
struct DesktopQrLoginChallengeView {
  std::string qr_id;
  std::string qr_uri;  // the text inside the QR code
  std::uint64_t expires_at_ms = 0;
  std::string status;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = kDefaultIdleTimeoutMins;
  std::optional<Session> session;

  friend bool operator==(const DesktopQrLoginChallengeView&, const DesktopQrLoginChallengeView&) = default;
};

/// What a signed-in device learned from a desktop's QR code.
struct ScannedQrLoginInfo {
  std::string qr_uri;
  std::string qr_id;
  std::string desktop_device_id;
  std::string desktop_name;
  std::string os_platform;
  std::vector<std::string> lan_addrs;
  std::optional<std::string> cloud_qr_id;
  std::string cloud_url;

  friend bool operator==(const ScannedQrLoginInfo&, const ScannedQrLoginInfo&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <class Session>
inline constexpr auto record_fields<proto::cloud::DesktopQrLoginChallengeView<Session>> = FieldTable{
    required("qr_id", &proto::cloud::DesktopQrLoginChallengeView<Session>::qr_id),
    required("qr_uri", &proto::cloud::DesktopQrLoginChallengeView<Session>::qr_uri),
    required("expires_at_ms", &proto::cloud::DesktopQrLoginChallengeView<Session>::expires_at_ms),
    required("status", &proto::cloud::DesktopQrLoginChallengeView<Session>::status),
    optional("scanner_email", &proto::cloud::DesktopQrLoginChallengeView<Session>::scanner_email)
        .written_as_null_when_absent(),
    optional("scanner_name", &proto::cloud::DesktopQrLoginChallengeView<Session>::scanner_name)
        .written_as_null_when_absent(),
    required("trust_mode", &proto::cloud::DesktopQrLoginChallengeView<Session>::trust_mode),
    required("idle_timeout_mins", &proto::cloud::DesktopQrLoginChallengeView<Session>::idle_timeout_mins),
    optional("session", &proto::cloud::DesktopQrLoginChallengeView<Session>::session).written_as_null_when_absent(),
};
template <class Session>
inline constexpr std::string_view record_name<proto::cloud::DesktopQrLoginChallengeView<Session>> =
    "DesktopQrLoginChallengeView";

template <>
inline constexpr auto record_fields<proto::cloud::ScannedQrLoginInfo> = FieldTable{
    required("qr_uri", &proto::cloud::ScannedQrLoginInfo::qr_uri),
    required("qr_id", &proto::cloud::ScannedQrLoginInfo::qr_id),
    required("desktop_device_id", &proto::cloud::ScannedQrLoginInfo::desktop_device_id),
    required("desktop_name", &proto::cloud::ScannedQrLoginInfo::desktop_name),
    required("os_platform", &proto::cloud::ScannedQrLoginInfo::os_platform),
    required("lan_addrs", &proto::cloud::ScannedQrLoginInfo::lan_addrs),
    optional("cloud_qr_id", &proto::cloud::ScannedQrLoginInfo::cloud_qr_id).written_as_null_when_absent(),
    required("cloud_url", &proto::cloud::ScannedQrLoginInfo::cloud_url),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::ScannedQrLoginInfo> = "ScannedQrLoginInfo";

}  // namespace tavo::json
