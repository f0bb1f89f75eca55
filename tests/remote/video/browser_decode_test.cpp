// Our x264 encoder's stream decoded by the page's live view in Debian's chromium (WebCodecs).
#include <gtest/gtest.h>

#include <fstream>

#include "remote/video/encoder.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;

TEST(EncoderInTheBrowser, TheLiveViewDecodesAcknowledgesAndPaintsOurStream) {
  TAVO_REQUIRE_PROGRAM(chromium, "chromium");
  TAVO_REQUIRE_PROGRAM(node, "node");
  constexpr std::uint32_t kWidth = 320, kHeight = 240;
  auto encoder = new_with_codec(kWidth, kHeight, 30, 2'000'000, false);
  ASSERT_TRUE(encoder) << encoder.error();
  // The colour the script checks for: 0x3366cc.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x33;
    rgba[i + 1] = 0x66;
    rgba[i + 2] = 0xcc;
    rgba[i + 3] = 0xff;
  }
  tavo::test::TempDir dir("tavo-x264-browser");
  const auto units = dir.path() / "units";
  {
    std::ofstream out(units, std::ios::binary);
    for (int i = 0; i < 60; ++i) {
      auto unit = (*encoder)->encode_rgba(rgba, kWidth, kHeight, i % 30 == 0);
      ASSERT_TRUE(unit) << unit.error();
      const auto n = static_cast<std::uint32_t>(unit->bytes.size());
      const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 24)};
      out.write(length, 4);
      out.write(reinterpret_cast<const char*>(unit->bytes.data()), n);
    }
  }
  auto out = tavo::test::run_program(
      {node, tavo::test::source_dir() + "/frontend/test/browser/live_decode.mjs", chromium, units.string()}, 120s,
      (dir.path() / "node.err").string());
  ASSERT_TRUE(out);
  std::ifstream err(dir.path() / "node.err");
  const std::string err_text{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  ASSERT_EQ(out->exit_code, 0) << out->out << err_text;
  EXPECT_NE(out->out.find("\"frames\":60"), std::string::npos) << out->out;
}

}  // namespace
}  // namespace tavo::remote::video
