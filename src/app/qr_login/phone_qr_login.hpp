#pragma once
// The signed-in phone's two steps of a desktop's QR sign-in: tell the desktop (and the
// account's cloud) that its code was scanned, then confirm the desktop's sign-in through
// the cloud and over the LAN.
//
// What the phone hands out is kept small: the cloud path only ever talks to the account's
// own cloud (a code naming another cloud skips it, and the result says so); no LAN body
// carries a token; the LAN confirmation carries only the desktop's lease as the account's
// cloud signed it, never one made on the phone; LAN posts go only to IP literals of
// loopback, private or link-local ranges (phone_lan_post.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/qr_login/lan_qr_bodies.hpp"
#include "app/qr_login/phone_qr_uri.hpp"
#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace tavo::app {

class RemoteAppState;

inline constexpr std::string_view kQrScanSignedOutText = "请先在手机端登录 TaVo 账号后再扫码授权电脑登录";
inline constexpr std::string_view kQrConfirmSignedOutText = "请先在手机端登录账号";
inline constexpr std::string_view kQrConfirmFailedText =
    "扫码确认失败：请确保手机与电脑处于同一局域网或云端连接正常，并在电脑端刷新二维码重试";

/// Idle time-outs a confirmation may grant, in minutes.
inline constexpr std::uint32_t kQrMinIdleTimeoutMins = 5;
inline constexpr std::uint32_t kQrMaxIdleTimeoutMins = 720;

/// Compact JSON with every key, null for an absent optional value.
std::string write_lan_qr_scan_body(const LanQrScanBody& body);
std::string write_lan_qr_confirm_body(const LanQrConfirmBody& body);

/// The scanned code, and whether the code's cloud differs from the account's (then the
/// cloud was not told; the page should say so).
struct QrScanOutcome {
  proto::cloud::ScannedQrLoginInfo info;
  bool cloud_skipped = false;
};

/// The scan: the account's cloud is told (at most 1.5 s) when the code has a cloud id of
/// that cloud, and the desktop over the LAN (900 ms per address, first taker ends it); no
/// notice can fail it. Errors: the parse texts, then kQrScanSignedOutText.
boost::asio::awaitable<Result<QrScanOutcome>> scan_qr_login_from_mobile(RemoteAppState& state, std::string qr_uri);

/// Whether the code's cloud differed from the account's (its cloud path was skipped).
struct QrConfirmOutcome {
  bool cloud_skipped = false;
};

/// The confirmation: `trust_mode` "temporary" (trimmed, ASCII case ignored) or else
/// trusted; minutes held to 5..720. Confirms through the account's cloud, then, when the
/// account's cloud hands out the desktop's lease, over the LAN (1.5 s per address).
/// Errors: the parse texts, kQrConfirmSignedOutText, kQrConfirmFailedText when neither
/// path took it.
boost::asio::awaitable<Result<QrConfirmOutcome>> confirm_qr_login_from_mobile(RemoteAppState& state,
                                                                             std::string qr_uri,
                                                                             std::string trust_mode,
                                                                             std::uint32_t idle_timeout_mins);

}  // namespace tavo::app

