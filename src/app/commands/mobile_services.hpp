#pragma once
// The phone's own services for the page: screen recording for hosting, biometrics, the
// camera permission, the clipboard and QR codes in camera frames. Each command makes one
// call into the device bridge, on the blocking pool (the bridge waits on the main loop or
// on the user); a call that fails to join answers its description.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/async_body.hpp"

namespace tavo::app::commands {

inline constexpr std::string_view kDefaultBiometricReason = "验证面容 ID 或触控 ID 以解锁 TaVo 远程";
inline constexpr std::string_view kClipboardWriteFailed = "UIPasteboard write failed";
inline constexpr std::string_view kInvalidQrFrame = "invalid base64 QR frame";

/// The reason shown by the biometric prompt: the page's title as given (also when empty),
/// else the default reason; a title holding a NUL becomes the empty text, for which the
/// bridge shows the default itself.
std::string biometric_reason(std::optional<std::string_view> title);

/// Whether a QR frame of `width` x `height` pixels is searched at all: each side 1 to
/// 4,096. Tested before any size is computed from them.
bool qr_frame_size_ok(std::uint64_t width, std::uint64_t height);

/// request_mobile_screen_capture, authenticate_mobile_biometric,
/// ensure_mobile_camera_permission, read_local_clipboard_text,
/// write_local_clipboard_text, decode_qr_rgba_frame.
std::span<const AsyncBodyEntry> mobile_service_async_bodies();

}  // namespace tavo::app::commands
