// The computer's sign-in code drawn as a picture: read back by zbar, it is the text again.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/qr_login/qr_picture.hpp"
#include "platform/qr_decode.hpp"

namespace tavo::app {
namespace {

// Reads a decimal number at `at`, moving past it; nullopt when none is there.
std::optional<int> number(std::string_view text, std::size_t& at) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data() + at) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

// Takes `word` at `at`, moving past it.
bool take(std::string_view text, std::size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

// Paints the picture at `scale` pixels per unit, as RGBA: the white square, then each
// dark rectangle of the path ("M x y h w v 1 h -w z"). Anything else in the picture fails
// the reading, so the picture holds nothing but the code.
std::optional<std::vector<std::uint8_t>> paint(std::string_view svg, int scale, int& side) {
  std::size_t at = 0;
  if (!take(svg, at, R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )")) return std::nullopt;
  const auto units = number(svg, at);
  if (!units || !take(svg, at, " ")) return std::nullopt;
  const std::string size = std::to_string(*units);
  const std::string head = size + R"(" shape-rendering="crispEdges"><rect width=")" + size + R"(" height=")" + size +
                           R"(" fill="#fff"/><path fill="#000" d=")";
  if (!take(svg, at, head)) return std::nullopt;
  side = *units * scale;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side * 4, 255);
  while (!take(svg, at, R"("/></svg>)")) {
    std::optional<int> x, y, w, back;
    if (!take(svg, at, "M") || !(x = number(svg, at)) || !take(svg, at, " ") || !(y = number(svg, at)) ||
        !take(svg, at, "h") || !(w = number(svg, at)) || !take(svg, at, "v1h-") || !(back = number(svg, at)) ||
        !take(svg, at, "z"))
      return std::nullopt;
    if (*w != *back || *w < 1 || *x + *w > *units || *y >= *units) return std::nullopt;
    for (int py = *y * scale; py < (*y + 1) * scale; ++py)
      for (int px_x = *x * scale; px_x < (*x + *w) * scale; ++px_x) {
        std::uint8_t* p = &px[(static_cast<std::size_t>(py) * side + px_x) * 4];
        p[0] = p[1] = p[2] = 0;
      }
  }
  if (at != svg.size()) return std::nullopt;
  return px;
}

TEST(QrPicture, ZbarReadsTheTextBackOutOfThePicture) {
  const std::string desktop_link =
      "tavoremote://qrlogin?v=1&id=tqr_0123456789abcdef0123&n=0123456789abcdef0123456789abcdef&dev=tcremote-a1b2c3d4e5f6"
      "&name=Desk%20%E4%BD%A0%E5%A5%BD&os=ios&pk=" +
      std::string(64, 'a') + "&lan=192.168.1.9%3A40001%2C10.0.0.7%3A40001&cid=qr-1&cloud=https%3A%2F%2Fapi.example.test";
  for (const std::string& text : {std::string("tavoremote://qrlogin?id=q"), desktop_link, std::string(2'000, 'Z')}) {
    SCOPED_TRACE(text.size());
    const auto svg = qr_svg(text);
    ASSERT_TRUE(svg) << svg.error();
    int side = 0;
    const auto px = paint(*svg, 3, side);
    ASSERT_TRUE(px) << *svg;
    EXPECT_EQ(platform::decode_qr_code(*px, side, side), text);
  }
}

TEST(QrPicture, ATextBeyondOneCodeIsRefused) {
  EXPECT_TRUE(qr_svg(std::string(kQrPictureMaxBytes, 'a')));
  const auto refused = qr_svg(std::string(kQrPictureMaxBytes + 1, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("QR_TOO_LONG: ")) << refused.error();
}

}  // namespace
}  // namespace tavo::app
