#include "platform/qr_decode.hpp"

#include <zbar.h>

#include <memory>
#include <vector>

#include "base/utf8.hpp"

namespace tavo::platform {
namespace {

// zbar.h declares its C interface inside namespace zbar when read as C++.
using namespace zbar;

struct ScannerDeleter {
  void operator()(zbar_image_scanner_t* s) const noexcept { zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
  void operator()(zbar_image_t* i) const noexcept { zbar_image_destroy(i); }
};

// Byte-mode text is UTF-8 in practice; bytes that are not UTF-8 are read as Latin-1,
// the code's own default.
std::string code_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::optional<std::string> decode_qr_code(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height) {
  if (width == 0 || height == 0 || width > kQrMaxSide || height > kQrMaxSide) return std::nullopt;
  const std::size_t pixels = std::size_t{width} * height;
  if (rgba.size() < pixels * 4) return std::nullopt;

  // zbar reads grey pictures; alpha is not premultiplied, so colour is taken as it is.
  std::vector<std::uint8_t> grey(pixels);
  const std::uint8_t* p = rgba.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 4)
    grey[i] = static_cast<std::uint8_t>((p[0] * 77u + p[1] * 150u + p[2] * 29u) >> 8);

  // A scanner per call: zbar's scanner keeps state while it scans, and calls may overlap.
  std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
  std::unique_ptr<zbar_image_t, ImageDeleter> image(zbar_image_create());
  if (!scanner || !image) return std::nullopt;
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // The bytes as coded: zbar's own guess of their character set takes UTF-8 for Latin-1.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), width, height);
  zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
  if (zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
  for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s != nullptr; s = zbar_symbol_next(s)) {
    if (zbar_symbol_get_type(s) != ZBAR_QRCODE) continue;
    const unsigned n = zbar_symbol_get_data_length(s);
    if (n == 0) continue;
    return code_text(std::string_view(zbar_symbol_get_data(s), n));
  }
  return std::nullopt;
}

}  // namespace tavo::platform
