#pragma once
// Signing this device in by a QR code that a signed-in phone scans. A start makes a
// challenge (id, secret nonce, a LAN listener for 185 s, a cloud code when the cloud
// answers within 4.5 s) and the URI to show; the page then polls it. The phone confirms
// through the cloud or over the LAN; a confirmation is activated by the one poll that
// takes it. A login handed over the LAN is taken only with a lease that verifies under
// the configured authority key and names this device and its key.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/account.hpp"
#include "base/result.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

class RemoteAppState;

/// How long a challenge lives, and its listener (a little longer, for a late poll).
inline constexpr std::uint64_t kDesktopQrLifetimeMs = 180'000;
inline constexpr std::uint64_t kDesktopQrListenerMs = 185'000;
/// LAN requests with a wrong id or nonce after which the challenge is withdrawn.
inline constexpr std::uint32_t kDesktopQrGuessLimit = 20;
/// Requests one listener serves at once; more are closed unanswered.
inline constexpr int kDesktopQrConnectionLimit = 16;

/// What the start and every poll give the page.
struct DesktopQrLoginChallengeView {
  std::string qr_id;
  std::string qr_uri;
  std::uint64_t expires_at_ms = 0;
  std::string status;  // "pending", "scanned", "confirmed" or "expired"
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  proto::cloud::DeviceTrustMode trust_mode = proto::cloud::DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = proto::cloud::kDefaultIdleTimeoutMins;
  std::optional<AccountSessionView> session;  // the activated account, on confirmation
  /// The start's code drawn as a QR picture (SVG text, qr_picture.hpp); polls leave it out.
  std::optional<std::string> qr_svg;

  friend bool operator==(const DesktopQrLoginChallengeView&, const DesktopQrLoginChallengeView&) = default;
};

/// The view as compact JSON, keys in the order above, absent values as null (the session
/// without its tokens, as the account is always shown).
std::string write_desktop_qr_view_json(const DesktopQrLoginChallengeView& view);

/// The clock and the LAN addresses a challenge uses; empty members take the system's
/// (the wall clock in ms since 1970; this device's LAN addresses, each with the port).
struct DesktopQrEnvironment {
  std::function<std::uint64_t()> now_ms;
  std::function<std::vector<std::string>(std::uint16_t port)> lan_addresses;
};

/// Replaces any challenge with a new one and returns its "pending" view, with the code
/// drawn as a picture. `cloud_url`
/// (trimmed, without trailing "/") names the cloud, else the official API URL. A cloud
/// that fails or takes more than 4.5 s leaves the challenge LAN-only (empty `cid`).
/// Errors, nothing stored: "unable to bind local QR auth listener: <reason>";
/// "DESKTOP_QR_UNREACHABLE: ..." (with the cloud's failure) when the cloud gave no code
/// and this device has no LAN address, so that no phone could answer one.
boost::asio::awaitable<Result<DesktopQrLoginChallengeView>> start_desktop_qr_challenge(
    RemoteAppState& state, std::optional<std::string> cloud_url, DesktopQrEnvironment env = {});

/// The challenge `qr_id` now: "expired" without it or past its expiry (which withdraws
/// it), the cloud's word when it answers within 1.5 s, and on a confirmation the
/// activated account (the challenge then leaves the slot). Error, for a confirmation whose
/// lease fails this device's check: "LEASE_INVALID: <reason>"; the challenge is withdrawn
/// and nothing activated.
boost::asio::awaitable<Result<DesktopQrLoginChallengeView>> poll_desktop_qr_challenge(
    RemoteAppState& state, std::string qr_id, DesktopQrEnvironment env = {});

}  // namespace tavo::app

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::DesktopQrLoginChallengeView> = FieldTable{
    required("qr_id", &app::DesktopQrLoginChallengeView::qr_id),
    required("qr_uri", &app::DesktopQrLoginChallengeView::qr_uri),
    required("expires_at_ms", &app::DesktopQrLoginChallengeView::expires_at_ms),
    required("status", &app::DesktopQrLoginChallengeView::status),
    optional("scanner_email", &app::DesktopQrLoginChallengeView::scanner_email).written_as_null_when_absent(),
    optional("scanner_name", &app::DesktopQrLoginChallengeView::scanner_name).written_as_null_when_absent(),
    required("trust_mode", &app::DesktopQrLoginChallengeView::trust_mode),
    required("idle_timeout_mins", &app::DesktopQrLoginChallengeView::idle_timeout_mins),
    optional("session", &app::DesktopQrLoginChallengeView::session).written_as_null_when_absent(),
    optional("qr_svg", &app::DesktopQrLoginChallengeView::qr_svg).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::DesktopQrLoginChallengeView> = "DesktopQrLoginChallengeView";

}  // namespace tavo::json
