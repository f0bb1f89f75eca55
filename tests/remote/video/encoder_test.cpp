#include "remote/video/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "remote/frame_ws/nal_units.hpp"
#include "remote/video/avcodec_decoder.hpp"

namespace tavo::remote::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture with smooth colour gradients and a few hard edges.
Bytes test_picture(std::uint32_t w, std::uint32_t h, int phase = 0) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(((x + y + phase) / 32) % 2 ? 200 : 40);
      p[3] = 255;
    }
  return px;
}

double mean_abs_error(const Bytes& a, const Bytes& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a[i]) - int(b[i]));
    ++n;
  }
  return n ? sum / n : 1e9;
}

TEST(ScaledEvenDims, Table) {
  struct Case {
    std::uint32_t w, h, max;
    std::uint32_t ew, eh;
  };
  const Case kCases[] = {
      {2560, 1440, 720, 1280, 720}, {1080, 2400, 720, 576, 1280}, {3840, 2160, 1089, 1936, 1088},
      {5000, 3000, 0, 4096, 2458},  {1921, 1081, 0, 1920, 1080},  {10, 10, 0, 16, 16},
      {3840, 2160, 1088, 1920, 1080}, {1280, 720, 720, 1280, 720},  {100, 50, 100, 100, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
    EXPECT_EQ(compute_scaled_even_dims(c.w, c.h, c.max), std::pair(c.ew, c.eh));
  }
}

TEST(QValues, FollowBitsPerPixel) {
  EXPECT_EQ(calc_h264_q_values(1920, 1080, 6'000'000), std::tuple(19, 36, 65));
  EXPECT_EQ(calc_h264_q_values(1920, 1080, 100'000'000), std::tuple(12, 29, 95));
  EXPECT_EQ(calc_h264_q_values(8, 8, 0), std::tuple(26, 42, 35));
}

TEST(X264Encoder, FirstFrameIsADecodableKeyframeWithParameterSets) {
  auto enc = new_with_codec(320, 180, 30, 2'000'000, false);
  ASSERT_TRUE(enc) << enc.error();
  const Bytes pic = test_picture(320, 180);
  auto unit = (*enc)->encode_rgba(pic, 320, 180, false);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_TRUE(unit->keyframe);
  EXPECT_EQ(unit->width, 320u);
  auto info = frame_ws::classify_access_unit(unit->bytes, false);
  EXPECT_TRUE(info.sps && info.pps && info.random_access);

  testing::AvcodecH264Decoder dec;
  auto out = dec.decode(unit->bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 320);
  EXPECT_EQ(out->height, 180);
  EXPECT_LT(mean_abs_error(out->rgba, pic), 12.0);  // colours survive the BT.709 round trip

  // Later frames are deltas without parameter sets; a forced keyframe repeats them.
  auto delta = (*enc)->encode_rgba(test_picture(320, 180, 5), 320, 180, false);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->keyframe);
  EXPECT_FALSE(frame_ws::classify_access_unit(delta->bytes, false).sps);
  ASSERT_TRUE(dec.decode(delta->bytes));
  auto forced = (*enc)->encode_rgba(pic, 320, 180, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
  EXPECT_TRUE(frame_ws::classify_access_unit(forced->bytes, false).sps);
}

TEST(X264Encoder, ScalesRestartsOnSizeChangeAndFallsBackFromHevc) {
  auto enc = new_with_codec(17, 17, 0, 1, true);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_FALSE((*enc)->is_hevc());
  EXPECT_EQ((*enc)->width(), 16u);
  EXPECT_EQ((*enc)->fps(), 1u);
  EXPECT_EQ((*enc)->bitrate(), kMinBitrate);

  (*enc)->set_bitrate(2'000'000);
  (*enc)->set_bitrate(2'030'000);
  EXPECT_EQ((*enc)->bitrate(), 2'000'000u);
  (*enc)->set_bitrate(2'040'000);
  EXPECT_EQ((*enc)->bitrate(), 2'040'000u);
  (*enc)->set_fps(200);
  EXPECT_EQ((*enc)->fps(), 144u);

  const Bytes big = test_picture(640, 360);
  auto unit = (*enc)->encode_rgba_scaled(big, 640, 360, 180, false);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(std::pair(unit->width, unit->height), std::pair(320u, 180u));
  EXPECT_TRUE(unit->keyframe);  // a new session starts with a keyframe
  EXPECT_EQ((*enc)->bitrate(), 2'040'000u);  // the new session keeps the rates
  testing::AvcodecH264Decoder dec;
  auto out = dec.decode(unit->bytes);
  ASSERT_TRUE(out);
  Bytes sampled(320 * 180 * 4);  // nearest neighbour: every other pixel of every other row
  for (std::size_t y = 0; y < 180; ++y)
    for (std::size_t x = 0; x < 320; ++x)
      std::copy_n(&big[(2 * y * 640 + 2 * x) * 4], 4, &sampled[(y * 320 + x) * 4]);
  EXPECT_LT(mean_abs_error(out->rgba, sampled), 12.0);
  EXPECT_EQ(data_rate_limit_bytes(2'040'000), 918'000u);
  EXPECT_EQ(data_rate_limit_bytes(100'000), 196'608u);
}

// Pictures that change whole, as a scroll of a full text area does: noise, new each time.
Bytes noise_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < px.size(); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    px[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(x);
  }
  return px;
}

TEST(X264Encoder, NoUnitTakesMoreThanAQuarterSecondOfTheLinksRate) {
  constexpr std::uint32_t kW = 640, kH = 360;
  constexpr std::uint32_t kLink = 300'000;  // bytes per second: a quarter second is 75,000
  // The largest of five pictures that change whole, and whether each decodes in turn.
  const auto largest = [](Bitrate link_rate, int size_change_at) {
    auto enc = new_with_codec(kW, kH, 30, 4'000'000, false);
    if (!enc) throw std::runtime_error(enc.error());
    (*enc)->set_link_rate(link_rate);
    testing::AvcodecH264Decoder dec;
    std::size_t most = 0;
    for (int i = 0; i < 5; ++i) {
      const std::uint32_t max_height = i >= size_change_at ? 180 : 0;
      auto unit = (*enc)->encode_rgba_scaled(noise_picture(kW, kH, i), kW, kH, max_height, false);
      EXPECT_TRUE(unit) << unit.error();
      if (!unit) return most;
      EXPECT_TRUE(dec.decode(unit->bytes)) << "unit " << i;
      most = std::max(most, unit->bytes.size());
    }
    return most;
  };
  const std::size_t unbounded = largest(Bitrate{}, 99);
  // Without the link's rate a unit may take a quarter second of the bitrate: more than a
  // quarter second of this link.
  EXPECT_GT(unbounded, kLink / 4 + kLink / 20);
  // x264 keeps to its buffer within about a tenth on pictures like these.
  const std::size_t bounded = largest(Bitrate::of_bytes_per_second(kLink), 99);
  EXPECT_LE(bounded, kLink / 4 + kLink / 20) << "unbounded: " << unbounded;
  // A session made anew for another size keeps the cut.
  EXPECT_LE(largest(Bitrate::of_bytes_per_second(kLink), 2), kLink / 4 + kLink / 20);
}

// A desktop of text: dark marks in lines on a light page, and a line typed a mark a picture.
Bytes text_page(std::uint32_t w, std::uint32_t h, int typed) {
  Bytes px(static_cast<std::size_t>(w) * h * 4, 0xF0);
  std::uint32_t x = 12345;
  const auto mark = [&](std::uint32_t mx, std::uint32_t my) {
    for (std::uint32_t y = my; y < my + 14 && y < h; ++y)
      for (std::uint32_t xx = mx; xx < mx + 7 && xx < w; ++xx)
        for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * w + xx) * 4 + c] = 0x20;
  };
  for (std::uint32_t line = 0; line * 20 + 20 < h; ++line)
    for (std::uint32_t col = 0; col * 9 + 9 < w; ++col) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      if (line == 3 ? static_cast<int>(col) < typed : x % 3 != 0) mark(col * 9, line * 20);
    }
  return px;
}

// The session starts on a link it knows little of and learns it is fast: from then on the
// picture is sharp, whatever the start was. The bitrate is a ceiling, not a target: a page
// of text that needs less takes less.
TEST(X264Encoder, AFastLinkGetsASharpPictureAndNoMoreBitsThanItNeeds) {
  constexpr std::uint32_t kW = 960, kH = 540;
  auto enc = new_with_codec(kW, kH, 30, 375'000, false);
  ASSERT_TRUE(enc) << enc.error();
  (*enc)->set_link_rate(Bitrate{500'000});  // the start estimate
  testing::AvcodecH264Decoder dec;
  Bytes last_decoded;
  std::size_t bytes_late = 0;
  for (int i = 0; i < 60; ++i) {
    if (i == 10) {
      (*enc)->set_bitrate(20'000'000);
      (*enc)->set_link_rate(Bitrate{24'000'000});
    }
    auto unit = (*enc)->encode_rgba(text_page(kW, kH, i), kW, kH, false);
    ASSERT_TRUE(unit) << unit.error();
    auto out = dec.decode(unit->bytes);
    ASSERT_TRUE(out) << "unit " << i;
    last_decoded = out->rgba;
    if (i >= 30) bytes_late += unit->bytes.size();
  }
  EXPECT_LT(mean_abs_error(last_decoded, text_page(kW, kH, 59)), 2.0);
  // 30 pictures of one mark more each: far below the 20 Mbit/s the ceiling allows.
  EXPECT_LT(bytes_late * 8, 2'000'000u);
}

TEST(X264Encoder, RefusesBadSources) {
  auto enc = new_with_codec(64, 64, 30, 1'000'000, false);
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)->encode_rgba(Bytes(64 * 4), 1, 64, false).error(),
            "RGBA source dimensions out of supported 2..=32768 range");
  EXPECT_EQ((*enc)->encode_rgba(Bytes(64 * 64 * 4 - 1), 64, 64, false).error(),
            "RGBA frame shorter than expected dimensions");
}

}  // namespace
}  // namespace tavo::remote::video
