#include "app/qr_login/qr_picture.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace tavo::app {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> qr_svg(std::string_view text) {
  if (text.size() > kQrPictureMaxBytes) {
    return fail(fmt::format("QR_TOO_LONG: {} bytes, at most {} fit one code", text.size(), kQrPictureMaxBytes));
  }
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) return fail(fmt::format("QR_ENCODE: {}", errno == 0 ? "refused" : std::strerror(errno)));
  const int width = code->width;
  const int side = width + 2 * kQrQuietModules;
  std::string out = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      side);
  // One rectangle per run of dark modules in a row (bit 0 of a module's byte is its colour).
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
    for (int x = 0; x < width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1) != 0) ++run;
      out += fmt::format("M{} {}h{}v1h-{}z", x + kQrQuietModules, y + kQrQuietModules, run, run);
      x += run;
    }
  }
  out += R"("/></svg>)";
  return out;
}

}  // namespace tavo::app
