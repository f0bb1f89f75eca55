#include "remote/video/frame_image.hpp"

#include <gtest/gtest.h>

#include <spng.h>

#include "proto/wire/video.hpp"
#include "remote/frame_ws/client_media.hpp"
#include "remote/frame_ws/fake_link.hpp"

namespace tavo::remote::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using proto::wire::VideoFrameCodec;
using proto::wire::VideoFrameHeader;

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  return px;
}

Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = seed;
  for (auto& b : px) b = static_cast<std::uint8_t>((s = s * 1103515245u + 12345u) >> 16);
  return px;
}

TEST(Downscale, SizesAndSkips) {
  struct Case {
    std::uint32_t w, h, s;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
  };
  const Case kCases[] = {
      {1920, 1080, 720, std::pair(1280u, 720u)}, {1080, 1920, 720, std::pair(720u, 1280u)},
      {10, 5, 3, std::pair(6u, 3u)},              {10, 5, 5, std::nullopt},
      {10, 5, 0, std::nullopt},                   {7, 9, 1, std::pair(2u, 2u)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.s);
    auto out = downscale_rgba_if_needed(solid(c.w, c.h, 9, 9, 9), c.w, c.h, c.s);
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
      EXPECT_EQ(std::pair(out->width, out->height), *c.out);
    }
  }
  EXPECT_FALSE(downscale_rgba_if_needed(Bytes(10), 10, 5, 3));  // unusable
}

TEST(Downscale, BilinearWeightsAtHalfPixelCentres) {
  // 4 x 4 -> 2 x 2: each output pixel averages a 2 x 2 block exactly.
  Bytes px;
  for (int row = 0; row < 4; ++row) px.insert(px.end(), {0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 40, 0, 0, 255});
  auto out = downscale_rgba_if_needed(px, 4, 4, 2);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->width, 2u);
  EXPECT_EQ(out->rgba[0], 50);
  EXPECT_EQ(out->rgba[4], 120);
  EXPECT_EQ(out->rgba[3], 255);
}

TEST(Crop, CutsToTheFrameOrExplains) {
  const Bytes px = solid(1920, 1080, 1, 2, 3);
  auto c = crop_rgba_subrect(px, 1920, 1080, {1900, 10, 100, 100});
  ASSERT_TRUE(c);
  EXPECT_EQ(std::pair(c->width, c->height), std::pair(20u, 100u));
  EXPECT_EQ(crop_rgba_subrect(px, 1920, 1080, {1920, 0, 5, 5}).error(),
            "COORD_OUT_OF_BOUNDS: crop origin (1920, 0) outside monitor 1920x1080");
  EXPECT_EQ(crop_rgba_subrect(px, 1920, 1080, {0, 0, 0, 5}).error(),
            "INVALID_ARGUMENT: crop width and height must be > 0");
  EXPECT_EQ(crop_rgba_subrect(Bytes(4), 1920, 1080, {0, 0, 5, 5}).error(), "empty framebuffer");
}

TEST(Rgb565, ValuesAndQuantisation) {
  auto value = [](const Bytes& px, std::uint8_t level) {
    auto v = rgba_to_rgb565(px, 1, level);
    return static_cast<unsigned>(v[0] | (v[1] << 8));
  };
  EXPECT_EQ(value(solid(1, 1, 255, 0, 0), 0), 0xF800u);
  EXPECT_EQ(value(solid(1, 1, 255, 255, 255), 0), 0xFFFFu);
  EXPECT_EQ(value(solid(1, 1, 255, 255, 255), 3), 0xF79Eu);
  EXPECT_EQ(value(solid(1, 1, 255, 255, 255), 4), 0xE71Cu);
  const Bytes a = rgba_to_rgb565(solid(8, 4, 0, 0, 0), 32, 0);
  Bytes b = a;
  b[2 * (1 * 8 + 2)] = 1;  // (2, 1)
  b[2 * (3 * 8 + 5)] = 1;  // (5, 3)
  EXPECT_EQ(compute_dirty_rect_rgb565(a, b, 8, 4), (DirtyRect{2, 1, 4, 3, 2}));
  EXPECT_EQ(compute_dirty_rect_rgb565(a, a, 8, 4), DirtyRect{});
  EXPECT_EQ(compute_dirty_rect_rgb565(a, Bytes(3), 8, 4), DirtyRect{});
}

TEST(Png, ReadsBackWithLibspngAndHonoursTheBound) {
  const Bytes px = noise(37, 21, 7);
  auto png = encode_rgba_png(37, 21, px);
  ASSERT_TRUE(png);
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png->data(), png->size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 37u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  Bytes back(px.size());
  ASSERT_EQ(spng_decode_image(ctx, back.data(), back.size(), SPNG_FMT_RGBA8, 0), 0);  // CRCs checked
  spng_ctx_free(ctx);
  EXPECT_EQ(back, px);

  auto bounded = encode_scaled_rgba_png_bounded(solid(1080, 2400, 5, 5, 5), 1080, 2400, 1280);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(std::pair(bounded->width, bounded->height), std::pair(576u, 1280u));
  EXPECT_FALSE(encode_rgba_png(0, 1, {}));
  EXPECT_EQ(encode_scaled_rgba_png_bounded(Bytes(3), 2, 2, 0).error(), "failed to encode thumbnail PNG");
}

// The encoders' scratch comes back whole, not cut to the last stream's length (which the
// next large picture would zero again to its full size), and what a larger picture left
// in it never reaches a smaller one's PNG.
TEST(Png, ScratchComesBackWholeAndLeftBytesReachNoPicture) {
  const std::size_t scanlines = (64 * 4 + 1) * 48;
  ASSERT_TRUE(encode_rgba_png(64, 48, solid(64, 48, 9, 9, 9)));  // compresses to a few hundred bytes
  Bytes first = take_scratch_bytes(), second = take_scratch_bytes();
  EXPECT_GE(first.size(), scanlines);
  EXPECT_GE(second.size(), scanlines);
  give_scratch_bytes(std::move(first));
  give_scratch_bytes(std::move(second));

  const Bytes small = noise(9, 5, 3);
  auto png = encode_rgba_png(9, 5, small);
  ASSERT_TRUE(png);
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png->data(), png->size()), 0);
  Bytes back(small.size());
  ASSERT_EQ(spng_decode_image(ctx, back.data(), back.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(back, small);
  EXPECT_EQ(encode_rgba_png(9, 5, small), png) << "the same picture, the same bytes";
}

TEST(Dhash, StableForTheSamePictureAndZeroGradientForFlat) {
  const Bytes a = noise(64, 48, 1);
  EXPECT_EQ(compute_rgba_dhash64(a, 64, 48), compute_rgba_dhash64(Bytes(a), 64, 48));
  EXPECT_EQ(compute_rgba_dhash64(solid(64, 48, 0, 0, 0), 64, 48) >> 32, 0u);
  EXPECT_NE(compute_rgba_dhash64(a, 64, 48), compute_rgba_dhash64(noise(64, 48, 2), 64, 48));
  EXPECT_EQ(compute_rgba_dhash64(a, 0, 48), 0u);
  // A horizontal ramp brightens left to right: every gradient bit is set.
  Bytes ramp(64 * 8 * 4);
  for (std::size_t i = 0; i < ramp.size(); i += 4) ramp[i] = ramp[i + 1] = ramp[i + 2] = static_cast<std::uint8_t>((i / 4) % 64 * 4);
  EXPECT_EQ(compute_rgba_dhash64(ramp, 64, 8) >> 32, 0xFFFFFFFFu);
}

TEST(VideoPackets, RawAndZlibPicturesDecodeOnTheController) {
  auto store = std::make_shared<frame_ws::LatestRemoteFrameStore>();
  frame_ws::ClientMedia media(store);
  frame_ws::testing::FakeLink link;
  const Bytes flat = solid(64, 32, 10, 20, 30);
  auto pkt = encode_video_frame_packet(flat, 64, 32, 9, 3, 0);
  EXPECT_EQ(VideoFrameHeader::decode_packet(pkt)->header.codec, VideoFrameCodec::ZlibRgba);
  media.ingest_inbound_video_packet(link, pkt);
  ASSERT_TRUE(store->latest());
  EXPECT_EQ(*store->latest()->rgba, flat);
  EXPECT_EQ(store->latest()->frame_tag, 3);
  // Noise does not compress: raw.
  auto raw = encode_video_frame_packet(noise(8, 8, 3), 8, 8, 10, 0, 4);
  auto hdr = VideoFrameHeader::decode_packet(raw)->header;
  EXPECT_EQ(hdr.codec, VideoFrameCodec::RawRgba);
  EXPECT_EQ(std::pair(hdr.width, hdr.height), std::pair(4u, 4u));
  EXPECT_TRUE(hdr.keyframe);
}

TEST(VideoPackets, WanRgb565DeltasRoundTripThroughTheController) {
  auto store = std::make_shared<frame_ws::LatestRemoteFrameStore>();
  frame_ws::ClientMedia media(store);
  frame_ws::testing::FakeLink link;
  Bytes a = solid(64, 36, 200, 100, 50);
  auto first = encode_wan_rgb565_packet_quantized(a, 64, 36, 1, 0, 0, 0, std::nullopt);
  EXPECT_EQ(VideoFrameHeader::decode_packet(first.packet)->header.codec, VideoFrameCodec::ZlibRgb565);
  media.ingest_inbound_video_packet(link, first.packet);
  ASSERT_TRUE(first.previous);

  auto same = encode_wan_rgb565_packet_quantized(a, 64, 36, 2, 0, 0, 0, first.previous);
  EXPECT_TRUE(same.unchanged);
  EXPECT_TRUE(same.packet.empty());

  Bytes b = a;
  for (std::size_t x = 10; x < 20; ++x) b[(12 * 64 + x) * 4 + 1] = 255;  // a green line on row 12
  auto delta = encode_wan_rgb565_packet_quantized(b, 64, 36, 3, 0, 0, 0, same.previous);
  auto hdr = VideoFrameHeader::decode_packet(delta.packet)->header;
  EXPECT_EQ(hdr.codec, VideoFrameCodec::ZlibRgb565Delta);
  EXPECT_FALSE(hdr.keyframe);
  media.ingest_inbound_video_packet(link, delta.packet);
  auto pic = store->latest();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->seq, 3u);
  auto expect = frame_ws::rgb565_to_rgba(rgba_to_rgb565(b, 64 * 36, 0), 64 * 36 * 4);
  EXPECT_EQ(*pic->rgba, *expect);
  // Downscaled on the way: the packet's size follows.
  auto small = encode_wan_rgb565_packet_quantized(noise(64, 36, 1), 64, 36, 4, 0, 18, 4, std::nullopt);
  EXPECT_EQ(std::pair(small.width, small.height), std::pair(32u, 18u));
  // An unusable frame hands the previous one back.
  auto bad = encode_wan_rgb565_packet_quantized(Bytes(3), 64, 36, 5, 0, 0, 0, first.previous);
  EXPECT_TRUE(bad.packet.empty());
  EXPECT_EQ(bad.previous->pixels, first.previous->pixels);
}

}  // namespace
}  // namespace tavo::remote::video
