#pragma once
// Reading a QR code out of a picture (zbar), on the calling thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavo::platform {

/// The largest side of a picture that is searched for a code.
inline constexpr std::uint32_t kQrMaxSide = 4096;

/// Text of the first QR code with a non-empty text in `rgba` (R, G, B, A per pixel, rows
/// of width x 4 bytes); none when there is none. A width or height outside 1 to 4,096 (so
/// tested before anything is computed from them) or fewer than width x height x 4 bytes
/// answers none without reading a pixel.
std::optional<std::string> decode_qr_code(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height);

}  // namespace tavo::platform
