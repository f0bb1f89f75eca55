#pragma once
// The computer's sign-in code as a picture the page shows and a phone's camera reads:
// the text drawn as a QR code (libqrencode) in SVG.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app {

/// Blank modules kept around the symbol, as the QR standard asks of readers.
inline constexpr int kQrQuietModules = 4;
/// The longest text drawn: a version-40 symbol at level M holds 2,331 bytes.
inline constexpr std::size_t kQrPictureMaxBytes = 2'331;

/// `text` as a standalone SVG picture: one unit per module, black on white, a quiet zone
/// of `kQrQuietModules`, error correction level M. Errors: "QR_TOO_LONG: ..." for a text
/// beyond `kQrPictureMaxBytes`, "QR_ENCODE: <reason>" when the library refuses it.
Result<std::string> qr_svg(std::string_view text);

}  // namespace tavo::app
