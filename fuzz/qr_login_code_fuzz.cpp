// A scanned sign-in QR code, and the LAN addresses it names, as the phone reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/qr_login/phone_lan_post.hpp"
#include "app/qr_login/phone_qr_uri.hpp"
#include "base/utf8.hpp"

using namespace tavo::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)node_kind_from_os(text);
  (void)is_lan_qr_target(text);
  const auto uri = parse_qr_login_uri(text);
  if (!uri) return 0;
  if (size > kMaxQrLoginTextBytes) __builtin_trap();
  const auto& info = uri->info;
  if (info.qr_id.empty() || info.desktop_device_id.empty()) __builtin_trap();
  // Every decoded value is valid UTF-8, and the page never gets more than the code held.
  for (const auto* value : {&info.qr_id, &info.desktop_device_id, &info.desktop_name, &info.os_platform,
                            &uri->nonce, &uri->public_key_hex}) {
    if (!tavo::is_valid_utf8(*value)) __builtin_trap();
  }
  if (info.qr_uri.size() > size) __builtin_trap();
  const auto targets = lan_qr_targets(info.lan_addrs);
  if (targets.size() > kMaxQrLanTargets) __builtin_trap();
  for (const auto& address : targets) {
    if (address.find_first_of("\r\n ") != std::string::npos) __builtin_trap();
  }
  return 0;
}
