#include <gtest/gtest.h>

#include <spng.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "remote/mcp_core/png_encode.hpp"
#include "remote/mcp_core/projection.hpp"
#include "remote/mcp_core/snapshots.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

using namespace std::chrono_literals;

// Both clocks of the store, moved by the test.
struct TestClocks {
  SnapshotClock::time_point mono = SnapshotClock::time_point{} + 1000h;
  std::uint64_t wall = 1'700'000'000'000;
  McpSnapshotClocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
  void advance(std::chrono::milliseconds mono_by, std::chrono::milliseconds wall_by) {
    mono += mono_by;
    wall += static_cast<std::uint64_t>(wall_by.count());
  }
};

SnapshotMeta record(const TestClocks& c, std::string token, std::optional<std::uint64_t> hash = 0xF0F0) {
  SnapshotMeta m;
  m.token = std::move(token);
  m.host_id = "h";
  m.target_id = "d0";
  m.epoch = 3;
  m.issued_at = m.refreshed_at = c.mono;
  m.refreshed_epoch_ms = c.wall;
  m.snapshot_width = 1280;
  m.snapshot_height = 720;
  m.monitor_width = 1920;
  m.monitor_height = 1080;
  m.crop_rect = {0, 0, 1920, 1080};
  m.dhash64 = m.issued_dhash64 = hash;
  return m;
}

// "fresh", "renew" or "CODE: message" of one lookup.
std::string lookup(McpSnapshotStore& store, const TestClocks& c, std::string_view token, std::string_view host = "h",
                   std::uint64_t epoch = 3, std::optional<LiveFrameStats> frame = std::nullopt) {
  auto r = store.lookup_for_elastic_validation(token, host, "d0", epoch, c.wall, frame);
  if (!r) return r.error().code + ": " + r.error().message;
  return r->needs_renewal ? "renew" : "fresh";
}

const std::string kCeiling =
    "SNAPSHOT_TOKEN_EXPIRED: snapshot_token exceeded 300s hard lifetime ceiling; call tavo_screen_capture for a fresh view";
const std::string kUnknown =
    "SNAPSHOT_TOKEN_UNKNOWN: snapshot_token is unknown or expired (> 300s); call tavo_screen_capture first";
const std::string kNoRenewal =
    "SNAPSHOT_TOKEN_EXPIRED: snapshot_token exceeded TTL and cannot be perceptually renewed; call tavo_screen_capture "
    "for a fresh view";

TEST(SnapshotStore, AgesOnBothClocks) {
  struct Case {
    std::chrono::milliseconds mono, wall;
    bool hashed;
    std::string first, second;
  };
  const Case cases[] = {
      {30'000ms, 30'000ms, true, "fresh", "fresh"},
      {30'001ms, 30'001ms, true, "renew", "renew"},
      {0ms, 30'001ms, true, "renew", "renew"},  // the wall clock alone moved on
      {30'001ms, 0ms, true, "renew", "renew"},
      {300'000ms, 300'000ms, true, "renew", "renew"},
      {300'001ms, 300'001ms, true, kCeiling, kUnknown},  // reported once as expired, then gone
      {0ms, 300'001ms, true, kUnknown, kUnknown},        // the clock was set forward
      {30'000ms, 30'000ms, false, "fresh", "fresh"},
      {30'001ms, 30'001ms, false, kNoRenewal, kNoRenewal},
  };
  for (const auto& c : cases) {
    TestClocks clocks;
    McpSnapshotStore store(clocks.clocks());
    store.insert(record(clocks, "snap_1_aaaaaaaaaaaa", c.hashed ? std::optional<std::uint64_t>(7) : std::nullopt));
    clocks.advance(c.mono, c.wall);
    EXPECT_EQ(lookup(store, clocks, "snap_1_aaaaaaaaaaaa"), c.first) << c.mono.count() << " " << c.wall.count();
    EXPECT_EQ(lookup(store, clocks, "snap_1_aaaaaaaaaaaa"), c.second) << c.mono.count() << " " << c.wall.count();
  }
}

TEST(SnapshotStore, RefusesForeignTokensAndStaleFrames) {
  TestClocks clocks;
  McpSnapshotStore store(clocks.clocks());
  store.insert(record(clocks, "snap_1_aaaaaaaaaaaa"));
  EXPECT_EQ(lookup(store, clocks, "  snap_1_aaaaaaaaaaaa\n"), "fresh");
  EXPECT_EQ(lookup(store, clocks, "snap_1_aaaaaaaaaaaa", "other"),
            "SNAPSHOT_TARGET_MISMATCH: snapshot_token belongs to a different host_id or target_id");
  EXPECT_EQ(lookup(store, clocks, "snap_1_aaaaaaaaaaaa", "h", 4),
            "SNAPSHOT_EPOCH_CHANGED: display resolution or session epoch changed since snapshot was captured; "
            "re-capture screen");
  EXPECT_EQ(store.get_by_token("snap_1_aaaaaaaaaaaa", "other", "d0", 3), std::nullopt);
  struct Frame {
    std::uint64_t age, p95;
    std::string outcome;
  };
  const Frame frames[] = {
      {1'000, 100, "fresh"},
      {1'001, 100, "FRAME_STALE: live stream frame age 1001ms exceeds adaptive freshness threshold 1000ms; re-capture first"},
      {1'200, 400, "fresh"},
      {1'201, 400, "FRAME_STALE: live stream frame age 1201ms exceeds adaptive freshness threshold 1200ms; re-capture first"},
      {5'000, 2'000, "fresh"},
      {5'001, ~std::uint64_t{0}, "FRAME_STALE: live stream frame age 5001ms exceeds adaptive freshness threshold 5000ms; re-capture first"},
  };
  for (const auto& f : frames) {
    EXPECT_EQ(lookup(store, clocks, "snap_1_aaaaaaaaaaaa", "h", 3, LiveFrameStats{f.age, f.p95}), f.outcome);
  }
  auto stale = store.lookup_for_elastic_validation("snap_1_aaaaaaaaaaaa", "h", "d0", 3, clocks.wall,
                                                   LiveFrameStats{9'000, 33});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().retryable);
}

TEST(SnapshotStore, KeepsSixtyFourInOrderAndReplacesSameToken) {
  TestClocks clocks;
  McpSnapshotStore store(clocks.clocks());
  for (int i = 1; i <= 65; ++i) store.insert(record(clocks, "snap_" + std::to_string(i)));
  EXPECT_EQ(store.size(), 64u);
  EXPECT_EQ(lookup(store, clocks, "snap_1"), kUnknown);
  EXPECT_EQ(lookup(store, clocks, "snap_2"), "fresh");
  // The same token again replaces the stored one at the back: the next insert evicts snap_3.
  auto again = record(clocks, "snap_2");
  again.frame_seq = 99;
  store.insert(again);
  store.insert(record(clocks, "snap_66"));
  EXPECT_EQ(store.get_by_token("snap_2", "h", "d0", 3)->frame_seq, 99u);
  EXPECT_EQ(store.get_by_token("snap_3", "h", "d0", 3), std::nullopt);
}

TEST(SnapshotStore, RenewsInPlaceWithinTheIssueCeiling) {
  TestClocks clocks;
  McpSnapshotStore store(clocks.clocks());
  store.insert(record(clocks, "snap_1", 0xAB));
  clocks.advance(40'000ms, 40'000ms);
  EXPECT_EQ(lookup(store, clocks, "snap_1"), "renew");
  auto kept = store.renew_in_place(" snap_1 ", "h", "d0", 3, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dhash64, 0xABu);
  EXPECT_EQ(kept->refreshed_at, clocks.mono);
  EXPECT_EQ(lookup(store, clocks, "snap_1"), "fresh");
  auto replaced = store.renew_in_place("snap_1", "h", "d0", 3, 0xCD);
  EXPECT_EQ(replaced->dhash64, 0xCDu);
  EXPECT_EQ(replaced->issued_dhash64, 0xABu);
  EXPECT_EQ(store.renew_in_place("snap_1", "h", "d0", 4, 0xCD), std::nullopt);
  // A renewal does not move the issue ceiling.
  clocks.advance(260'001ms, 0ms);
  EXPECT_EQ(store.renew_in_place("snap_1", "h", "d0", 3, 0xCD), std::nullopt);
  EXPECT_EQ(lookup(store, clocks, "snap_1"), kCeiling);
}

TEST(SnapshotTokens, NumberFromOneWithTwelveHexDigits) {
  McpSnapshots snapshots;
  const auto first = snapshots.next_token();
  const auto second = snapshots.next_token();
  EXPECT_TRUE(first.starts_with("snap_1_"));
  EXPECT_TRUE(second.starts_with("snap_2_"));
  EXPECT_EQ(first.size(), 7u + 12u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(first.substr(7), second.substr(7));
}

TEST(SnapshotTokens, MonitorSizeChangeRaisesOnce) {
  McpSnapshots snapshots;
  int raised = 0;
  const auto raise = [&] { ++raised; };
  snapshots.remember_monitor_size("h", "d0", {1280, 720}, raise);
  snapshots.remember_monitor_size("h", "d0", {1280, 720}, raise);
  EXPECT_EQ(raised, 0);
  snapshots.remember_monitor_size("h", "d0", {1920, 1080}, raise);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(snapshots.captured_monitor_size("h", "d0"), std::pair(1920u, 1080u));
  snapshots.clear();
  EXPECT_EQ(snapshots.captured_monitor_size("h", "d0"), std::nullopt);
}

// A display that changes size is seen twice, by a capture and by the host's target list,
// in either order: the epoch rises once for it.
TEST(SnapshotTokens, ADisplayChangeSeenByCaptureAndTargetListRaisesOnce) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  struct Step {
    bool captured;  // else listed
    Size size;
  };
  const Size small{640, 480}, large{800, 600};
  const struct Case {
    const char* what;
    std::vector<Step> steps;
    int raised;
  } cases[] = {
      {"capture first", {{true, small}, {false, small}, {true, large}, {false, large}}, 1},
      {"list first", {{true, small}, {false, small}, {false, large}, {true, large}}, 1},
      {"only the capture sees it", {{true, small}, {false, small}, {true, large}, {true, large}}, 1},
      {"only the list sees it", {{false, small}, {false, large}, {false, large}}, 1},
      {"there and back", {{true, small}, {false, small}, {true, large}, {false, large}, {false, small}, {true, small}}, 2},
      {"first sizes of each", {{true, small}, {false, large}}, 0},
      {"a list that always differs from the pictures",
       {{true, small}, {false, {1920, 1080}}, {true, large}, {false, {1920, 1080}}, {false, {1280, 720}}},
       2},
  };
  for (const auto& c : cases) {
    McpSnapshots snapshots;
    int raised = 0;
    const auto raise = [&] { ++raised; };
    for (const auto& step : c.steps) {
      if (step.captured) {
        snapshots.remember_monitor_size("h", "d0", step.size, raise);
      } else {
        snapshots.remember_listed_size("h", "d0", step.size, raise);
      }
    }
    EXPECT_EQ(raised, c.raised) << c.what;
  }
}

// ---- Projection ----------------------------------------------------------------------------

SnapshotMeta geometry(std::uint32_t sw, std::uint32_t sh, CropRect crop, std::uint32_t mw, std::uint32_t mh) {
  SnapshotMeta m;
  m.snapshot_width = sw;
  m.snapshot_height = sh;
  m.crop_rect = crop;
  m.monitor_width = mw;
  m.monitor_height = mh;
  return m;
}

std::string projected(const SnapshotMeta& m, std::string_view space, double x, double y) {
  auto r = project_coord_with_space(m, space, x, y);
  if (!r) return r.error().code + ": " + r.error().message;
  return std::to_string(r->monitor_x) + "," + std::to_string(r->monitor_y) + " -> " + std::to_string(r->remote_x) +
         "," + std::to_string(r->remote_y);
}

TEST(Projection, MapsSnapshotAndMonitorPixels) {
  const auto full = geometry(1920, 1080, {0, 0, 1920, 1080}, 1920, 1080);
  const auto small = geometry(640, 360, {0, 0, 1920, 1080}, 1920, 1080);
  const auto cropped = geometry(640, 480, {100, 200, 800, 600}, 1920, 1080);
  const double nan = std::nan("");
  struct Case {
    const SnapshotMeta& meta;
    std::string_view space;
    double x, y;
    std::string outcome;
  };
  const Case cases[] = {
      {full, "monitor", 0, 0, "0,0 -> 0,0"},
      {full, "monitor", 960, 540, "960,540 -> 32785,32798"},
      {full, " monitor ", 1919.9, 1079, "1919,1079 -> 65535,65535"},
      {full, "monitor", 1920, 0,
       "COORD_OUT_OF_BOUNDS: coordinate (1920, 0) falls outside monitor bounds 1920x1080 (coord_space='monitor')"},
      {small, "", 320.5, 0, "962,0 -> 32853,0"},
      {small, "snapshot", 639.5, 359.5, "1919,1079 -> 65535,65535"},
      {cropped, "snapshot", 639.9, 0, "899,200 -> 30701,12147"},
      {cropped, "snapshot", 640, 0,
       "COORD_OUT_OF_BOUNDS: coordinate (640, 0) falls outside cropped snapshot bounds 640x480 (crop_rect=100,200 "
       "800x600 on 1920x1080 monitor); pass coordinates relative to the cropped image or set coord_space='monitor' to "
       "address full-monitor coordinates"},
      {small, "snapshot", 10.25, 640,
       "COORD_OUT_OF_BOUNDS: coordinate (10.25, 640) falls outside snapshot bounds 640x360"},
      {small, "snapshot", -1, 0, "COORD_OUT_OF_BOUNDS: coordinate (-1, 0) falls outside snapshot bounds 640x360"},
      {small, "snapshot", nan, 0, "COORD_OUT_OF_BOUNDS: coordinate (NaN, 0) falls outside snapshot bounds 640x360"},
      {full, "monitor", INFINITY, 0,
       "COORD_OUT_OF_BOUNDS: coordinate (inf, 0) falls outside monitor bounds 1920x1080 (coord_space='monitor')"},
      {small, "snapshot", -0.0, -0.0, "0,0 -> 0,0"},
      {small, "Monitor", 1, 1, "INVALID_ARGUMENT: coord_space must be 'snapshot' or 'monitor', got 'Monitor'"},
  };
  for (const auto& c : cases) EXPECT_EQ(projected(c.meta, c.space, c.x, c.y), c.outcome) << c.x << "," << c.y;
}

// A scaled or cropped picture reaches both edges of what it shows: its first pixel is the
// shown span's first monitor pixel and its last pixel the span's last, at every scale.
TEST(Projection, EdgesOfAPictureAreTheEdgesOfWhatItShows) {
  struct Case {
    std::uint32_t mw, mh;  // the monitor
    CropRect crop;         // what the picture shows
    std::uint32_t sw, sh;  // the picture
  };
  const Case cases[] = {
      {1280, 720, {0, 0, 1280, 720}, 1280, 720}, {1280, 720, {0, 0, 1280, 720}, 960, 540},
      {1280, 720, {0, 0, 1280, 720}, 640, 360},  {1280, 720, {0, 0, 1280, 720}, 427, 240},
      {1280, 720, {0, 0, 1280, 720}, 320, 180},  {1920, 1080, {0, 0, 1920, 1080}, 1280, 720},
      {2560, 1440, {0, 0, 2560, 1440}, 1280, 720}, {3840, 2160, {0, 0, 3840, 2160}, 2560, 1440},
      {1024, 600, {0, 0, 1024, 600}, 1023, 599},   {1920, 1080, {100, 200, 800, 600}, 640, 480},
      {1920, 1080, {1000, 500, 920, 580}, 320, 202}, {1080, 2400, {0, 0, 1080, 2400}, 576, 1280},
  };
  for (const auto& c : cases) {
    const auto m = geometry(c.sw, c.sh, c.crop, c.mw, c.mh);
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " of " << c.crop.width << "x" << c.crop.height << "+"
                                    << c.crop.x << "+" << c.crop.y << " on " << c.mw << "x" << c.mh);
    const auto first = project_coord_with_space(m, "snapshot", 0, 0);
    const auto last = project_coord_with_space(m, "snapshot", c.sw - 1, c.sh - 1);
    const auto beyond = project_coord_with_space(m, "snapshot", c.sw - 0.01, c.sh - 0.01);
    ASSERT_TRUE(first && last && beyond);
    EXPECT_EQ(first->monitor_x, c.crop.x);
    EXPECT_EQ(first->monitor_y, c.crop.y);
    EXPECT_EQ(last->monitor_x, c.crop.x + c.crop.width - 1);
    EXPECT_EQ(last->monitor_y, c.crop.y + c.crop.height - 1);
    EXPECT_EQ(beyond->monitor_x, last->monitor_x) << "the last pixel's whole cell";
    EXPECT_EQ(beyond->monitor_y, last->monitor_y);
    if (c.crop.width == c.mw && c.crop.height == c.mh) {
      EXPECT_EQ(last->remote_x, kRemoteCoordMax);
      EXPECT_EQ(last->remote_y, kRemoteCoordMax);
    }
    // Pixel by pixel the point moves on, never back.
    std::uint32_t before = first->monitor_x;
    for (std::uint32_t x = 1; x < c.sw; ++x) {
      const auto p = project_coord_with_space(m, "snapshot", x, 0);
      ASSERT_TRUE(p);
      ASSERT_GT(p->monitor_x, before) << x;
      before = p->monitor_x;
    }
  }
}

TEST(Projection, LastPixelIsTheLastRemoteCoordinate) {
  struct Case {
    std::uint32_t pixel, size, remote;
  };
  const Case cases[] = {{0, 1920, 0},   {1919, 1920, 65535}, {1, 2, 65535}, {0, 1, 0},
                        {0, 0, 0},      {3839, 3840, 65535}, {1, 3, 32768}, {16383, 16384, 65535}};
  for (const auto& c : cases) EXPECT_EQ(pixel_to_remote(c.pixel, c.size), c.remote) << c.pixel << "/" << c.size;
  const auto one = geometry(1, 1, {0, 0, 1, 1}, 1, 1);
  EXPECT_EQ(projected(one, "monitor", 0.7, 0.2), "0,0 -> 0,0");
}

// ---- PNG -----------------------------------------------------------------------------------

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = static_cast<std::uint8_t>(255 - (x + y) % 200);  // alpha varies too
    }
  }
  return px;
}

struct Decoded {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

std::optional<Decoded> decode(const std::vector<std::uint8_t>& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  std::optional<Decoded> out;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    Decoded d{std::vector<std::uint8_t>(size), ihdr.width, ihdr.height};
    if (spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0) out = std::move(d);
  }
  spng_ctx_free(ctx);
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Walks the chunks: each CRC against zlib's crc32; the chunk types in order.
std::vector<std::string> checked_chunks(const std::vector<std::uint8_t>& png) {
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(&png[at]);
    const auto crc = crc32(0, &png[at + 4], len + 4);
    EXPECT_EQ(be32(&png[at + 8 + len]), crc) << "chunk at " << at;
    types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + len;
  }
  return types;
}

bool pngcheck_passes(const std::vector<std::uint8_t>& png, const std::filesystem::path& dir) {
  const auto file = dir / "capture.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  const std::string command = "pngcheck -q " + file.string() + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(CapturePng, DecodesToNearestNeighbourSamples) {
  test::TempDir dir{"tavo-capture-png"};
  struct Case {
    std::uint32_t w, h, max_edge, out_w, out_h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 2560, 1920, 1080},
      {1920, 1080, 0, 1920, 1080},   {1000, 3, 320, 320, 1},          {10000, 1, 320, 320, 1},
      {4, 4, 2, 2, 2},               {3, 2, 2, 2, 1},                 {640, 480, 320, 320, 240},
      {7, 1000, 320, 2, 320},
  };
  for (const auto& c : cases) {
    const auto src = pattern(c.w, c.h);
    auto png = encode_downscaled_rgba_png(src, c.w, c.h, c.max_edge);
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_EQ(png->width, c.out_w) << c.w << "x" << c.h << "@" << c.max_edge;
    EXPECT_EQ(png->height, c.out_h) << c.w << "x" << c.h << "@" << c.max_edge;
    const auto decoded = decode(png->png);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, c.out_w);
    ASSERT_EQ(decoded->height, c.out_h);
    bool same = true;
    for (std::uint32_t i = 0; i < c.out_h && same; ++i) {
      for (std::uint32_t j = 0; j < c.out_w && same; ++j) {
        const std::size_t sy = static_cast<std::uint64_t>(i) * c.h / c.out_h;
        const std::size_t sx = static_cast<std::uint64_t>(j) * c.w / c.out_w;
        same = std::equal(&src[(sy * c.w + sx) * 4], &src[(sy * c.w + sx) * 4 + 4],
                          &decoded->rgba[(static_cast<std::size_t>(i) * c.out_w + j) * 4]);
      }
    }
    EXPECT_TRUE(same) << c.w << "x" << c.h << "@" << c.max_edge;
    EXPECT_EQ(checked_chunks(png->png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_TRUE(pngcheck_passes(png->png, dir.path())) << c.w << "x" << c.h << "@" << c.max_edge;
  }
}

TEST(CapturePng, WritesTheFixedHeaderAndEnd) {
  const auto src = pattern(4, 4);
  const auto png = encode_downscaled_rgba_png(src, 4, 4, 2);
  ASSERT_TRUE(png);
  const auto& b = png->png;
  const std::vector<std::uint8_t> head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,   0,   0,   13,  'I', 'H', 'D',
                                          'R',  0,   0,   0,   2,    0,    0,    0,    2,   8,   6,   0,   0,   0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  const std::vector<std::uint8_t> end = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_TRUE(std::equal(end.begin(), end.end(), b.end() - 12));
  // Downscaling 4x4 to 2x2 takes the top-left pixel of each cell.
  const auto decoded = decode(b);
  for (const auto [i, sx, sy] : {std::tuple{0u, 0u, 0u}, {1u, 2u, 0u}, {2u, 0u, 2u}, {3u, 2u, 2u}}) {
    EXPECT_TRUE(std::equal(&src[(sy * 4 + sx) * 4], &src[(sy * 4 + sx) * 4 + 4], &decoded->rgba[i * 4]));
  }
}

TEST(CapturePng, RefusesShortBuffersAndZeroSides) {
  const auto src = pattern(8, 8);
  EXPECT_TRUE(encode_downscaled_rgba_png(src, 8, 8, 0));
  std::vector<std::uint8_t> longer = src;
  longer.push_back(1);
  EXPECT_TRUE(encode_downscaled_rgba_png(longer, 8, 8, 0));
  const std::string refused = "CAPTURE_UNAVAILABLE: invalid RGBA buffer dimensions";
  const auto outcome = [](McpResult<EncodedPng> r) { return r ? "ok" : r.error().code + ": " + r.error().message; };
  EXPECT_EQ(outcome(encode_downscaled_rgba_png(std::span(src).first(src.size() - 1), 8, 8, 0)), refused);
  EXPECT_EQ(outcome(encode_downscaled_rgba_png(src, 0, 8, 0)), refused);
  EXPECT_EQ(outcome(encode_downscaled_rgba_png(src, 8, 0, 0)), refused);
  // Sides whose product overflows 32 bits are refused before anything is allocated.
  EXPECT_EQ(outcome(encode_downscaled_rgba_png(src, 0x10000, 0x10000, 320)), refused);
}

TEST(CapturePng, RoundsScaledSidesHalfAwayFromZero) {
  // 3 x 2 at 2: 2/3 x 2 = 1.333 -> 1; 5 x 1 at 2 keeps 1; 4 x 3 at 2: 1.5 -> 2.
  EXPECT_EQ(downscaled_size(3, 2, 2), std::pair(2u, 1u));
  EXPECT_EQ(downscaled_size(4, 3, 2), std::pair(2u, 2u));
  EXPECT_EQ(downscaled_size(1920, 1080, 1920), std::pair(1920u, 1080u));
  EXPECT_EQ(downscaled_size(3840, 2160, 2560), std::pair(2560u, 1440u));
}

}  // namespace
}  // namespace tavo::remote::mcp_core
