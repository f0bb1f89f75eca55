#pragma once
// The text inside a desktop's sign-in QR code, as the signed-in phone reads it:
// "tavoremote://qrlogin?v=1&id=..&n=..&dev=..&name=..&os=..&pk=..&lan=..&cid=..&cloud=..",
// every value percent-encoded. Also the node kind a desktop's platform name stands for.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/cloud/page_records.hpp"
#include "proto/records/enums.hpp"

namespace tavo::app {

/// Codes longer than this are refused unread.
inline constexpr std::size_t kMaxQrLoginTextBytes = 4096;
inline constexpr std::string_view kQrInvalidText = "无效的 TaVo 远程登录二维码";
inline constexpr std::string_view kQrMissingIdText = "二维码缺少会话标识";
inline constexpr std::string_view kQrMissingDeviceText = "二维码缺少目标设备标识";

/// A parsed code: what the page is shown, and the two values it never sees.
struct QrLoginUri {
  proto::cloud::ScannedQrLoginInfo info;
  std::string nonce;           // "n", "" when absent
  std::string public_key_hex;  // "pk", "" when absent

  friend bool operator==(const QrLoginUri&, const QrLoginUri&) = default;
};

/// Reads a scanned text: the full link, or its query alone (leading "?"s allowed) when it
/// holds both "id=" and "dev=". Defaults: name "TaVo Desktop", os "macos", cloud the
/// official API URL of the trust settings. Errors: kQrInvalidText (also for a text longer
/// than kMaxQrLoginTextBytes), kQrMissingIdText, kQrMissingDeviceText.
Result<QrLoginUri> parse_qr_login_uri(std::string_view text);

/// The node kind of a platform name (trimmed, ASCII case ignored); "mac_os_desktop" for
/// any name it does not know.
proto::records::RemoteNodeKind node_kind_from_os(std::string_view os_platform);

}  // namespace tavo::app
