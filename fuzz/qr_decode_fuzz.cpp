// Pictures handed to the QR reader come from the page (any size it claims, any pixels):
// sizes outside the limits or larger than the buffer are refused without reading a pixel,
// and any picture that fits is searched without reading past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/qr_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t w = 0, h = 0;
  std::memcpy(&w, data, 4);
  std::memcpy(&h, data + 4, 4);
  const std::span<const std::uint8_t> pixels(data + 8, size - 8);
  (void)tavo::platform::decode_qr_code(pixels, w, h);
  // The same bytes as a small picture that fits, so that the search itself runs too.
  const std::uint32_t fit_w = 1 + w % 96;
  const std::size_t rows = pixels.size() / (std::size_t{fit_w} * 4);
  if (rows >= 1) (void)tavo::platform::decode_qr_code(pixels, fit_w, static_cast<std::uint32_t>(rows));
  return 0;
}
