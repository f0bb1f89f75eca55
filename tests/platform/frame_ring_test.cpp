// The broadcast frame ring as its consumer reads it: the file and header, the producer's
// liveness, key-frame requests, encoded and raw frames, and copies that a producer in
// another process tears while they are taken.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/ring_fixture.hpp"

namespace tavo::test {
namespace {

namespace ring = platform::ring;
using Bytes = std::vector<std::uint8_t>;

TEST_F(RingTest, NewFileGetsItsHeaderAndNothingElse) {
  ASSERT_NE(platform::map_frame_ring(), nullptr);
  const std::string bytes = slurp(ring_file());
  ASSERT_EQ(bytes.size(), ring::kFileSize);
  EXPECT_EQ(std::filesystem::status(ring_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto u32 = [&](std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + off, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 0x54565250u);
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(u32(68), 6u);
  EXPECT_EQ(u32(72), 524'288u);
  EXPECT_EQ(u32(76), 524'288u);
  EXPECT_EQ(u32(80), 972'000u);
  std::size_t nonzero = 0;
  for (char c : bytes) nonzero += c != 0;
  // magic (4 bytes), 1, 6, 524,288 twice (one byte each), 972,000 (3 bytes)
  EXPECT_EQ(nonzero, 11u) << "only the header words are written";
}

TEST_F(RingTest, ForeignHeaderIsRewrittenAndSlotsKept) {
  const Bytes unit(100, 0xAB);
  ASSERT_TRUE(producer().publish_encoded(64, 48, 1, true, 0, unit));
  for (std::uint32_t version : {2u, 1u}) {
    SCOPED_TRACE(version);
    platform::release_frame_ring();
    set_word(ring::kMagicAt, version == 1 ? 0x11223344u : ring::kMagic);
    set_word(ring::kVersionAt, version);
    set_word(ring::kEncodedSlotCountAt, 9);
    ASSERT_NE(platform::map_frame_ring(), nullptr);
    EXPECT_EQ(word(ring::kMagicAt), ring::kMagic);
    EXPECT_EQ(word(ring::kVersionAt), 1u);
    EXPECT_EQ(word(ring::kEncodedSlotCountAt), 6u);
    EXPECT_EQ(word(ring::kResyncSlotAt + ring::kSlotSizeAt), 100u);
    EXPECT_EQ(producer().data()[ring::kResyncSlotAt + ring::kSlotHeaderSize], 0xAB);
  }
}

TEST_F(RingTest, OpenAttemptsAreThrottledWhileNoMappingIsHeld) {
  // A container that cannot hold the file: a regular file where its folder should be.
  std::ofstream(dir_ / "Library") << "x";
  EXPECT_EQ(platform::map_frame_ring(), nullptr);
  std::filesystem::remove(dir_ / "Library");
  g_fake_mono += 1999;
  EXPECT_EQ(platform::map_frame_ring(), nullptr) << "a second attempt within 2,000 ms";
  g_fake_mono += 1;
  EXPECT_NE(platform::map_frame_ring(), nullptr);
}

TEST_F(RingTest, ThreadsMappingTogetherShareOneMapping) {
  std::vector<std::uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = platform::map_frame_ring(); });
  for (auto& t : threads) t.join();
  // A thread that comes while another is opening the file is turned away by the open
  // throttle; every thread that got an answer got the same one, and it stays.
  std::uint8_t* const held = platform::map_frame_ring();
  ASSERT_NE(held, nullptr);
  for (auto* p : seen) {
    if (p != nullptr) EXPECT_EQ(p, held);
  }
}

TEST_F(RingTest, ProducerLivenessFollowsItsHeartbeat) {
  struct Case {
    const char* name;
    std::uint32_t active;
    std::int64_t age_ms;  // negative: a heartbeat ahead of the consumer's clock
    bool beat;
    bool live;
    std::uint32_t active_after;
  };
  const Case cases[] = {
      {"2,999 ms old", 1, 2999, true, true, 1},
      {"3,000 ms old", 1, 3000, true, false, 0},
      {"ahead of the clock", 1, -500, true, true, 1},
      {"no heartbeat", 1, 0, false, false, 0},
      {"inactive", 0, 0, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_word(ring::kProducerActiveAt, c.active);
    set_heartbeat(c.beat ? g_fake_mono.load() - c.age_ms : 0);
    EXPECT_EQ(platform::frame_ring_producer_live(), c.live);
    EXPECT_EQ(word(ring::kProducerActiveAt), c.active_after);
  }
  set_word(ring::kMagicAt, 7);
  producer().beat();
  EXPECT_FALSE(platform::frame_ring_producer_live()) << "a foreign header is no producer";
}

TEST_F(RingTest, KeyframeRequestCounterSkipsZero) {
  set_word(ring::kKeyframeRequestsAt, 0xFFFFFFFEu);
  platform::frame_ring_request_keyframe();
  EXPECT_EQ(word(ring::kKeyframeRequestsAt), 0xFFFFFFFFu);
  platform::frame_ring_request_keyframe();
  EXPECT_EQ(word(ring::kKeyframeRequestsAt), 1u);
}

TEST_F(RingTest, HintsAndStopAreWrittenForTheProducer) {
  platform::frame_ring_set_video_stream_hints(1280, 30, true);
  EXPECT_EQ(word(ring::kVideoHintAAt), 1280u);
  EXPECT_EQ(word(ring::kVideoHintBAt), 30u);
  EXPECT_EQ(word(ring::kVideoHintFlagAt), 1u);
  EXPECT_FALSE(producer().stop_requested());
  platform::frame_ring_request_stop();
  EXPECT_TRUE(producer().stop_requested());
}

// Ten encoded frames, 1 and 7 key frames; each frame's bytes are its sequence number.
class EncodedRing : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    producer().beat();
    for (std::uint32_t s = 1; s <= 10; ++s)
      ASSERT_TRUE(producer().publish_encoded(640, 360, s == 7 ? 1 : 2, s == 1 || s == 7, 450,
                                             Bytes(s * 10, static_cast<std::uint8_t>(s))));
  }
};

TEST_F(EncodedRing, ReadsTheNextFrameOrResyncsWhenTooFarBehind) {
  struct Case {
    std::uint32_t after;
    std::optional<std::uint32_t> seq;
    bool resync;  // a key frame is requested
  };
  const Case cases[] = {
      {9, 10, false}, {5, 6, false}, {4, 10, true},  // six behind: the resync slot (7), reported as 10
      {0, 10, true}, {10, std::nullopt, false}, {11, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const std::uint32_t asks = word(ring::kKeyframeRequestsAt);
    auto f = platform::frame_ring_take_video_frame(c.after);
    EXPECT_EQ(word(ring::kKeyframeRequestsAt) - asks, c.resync ? 1u : 0u);
    ASSERT_EQ(f.has_value(), c.seq.has_value());
    if (!f) continue;
    EXPECT_EQ(f->seq, *c.seq);
    const std::uint8_t content = c.resync ? 7 : static_cast<std::uint8_t>(*c.seq);
    EXPECT_EQ(f->size, content * 10u);
    EXPECT_EQ(f->data[0], content);
    EXPECT_EQ(f->keyframe, c.resync);
    EXPECT_EQ(f->codec_one, c.resync);
    EXPECT_EQ(f->rotation, 90);
    EXPECT_EQ(f->width, 640u);
  }
  EXPECT_EQ(platform::frame_ring_latest_video_seq(), 10u);
}

TEST_F(EncodedRing, OverwrittenOrInvalidSlotsGiveNothing) {
  // The slot of frame 6 is rewritten with frame 12 while the consumer still reads the
  // newest sequence as 10: after 5 it must not take frame 12 for frame 6.
  ASSERT_TRUE(producer().publish_encoded(640, 360, 2, false, 0, Bytes(5, 1)));
  ASSERT_TRUE(producer().publish_encoded(640, 360, 2, false, 0, Bytes(5, 1)));
  set_word(ring::kLatestVideoSeqAt, 10);
  EXPECT_FALSE(platform::frame_ring_take_video_frame(5));
  set_word(ring::kLatestVideoSeqAt, 12);
  // A slot claiming more than its capacity is refused before anything is copied.
  std::uint8_t* slot = producer().data() + ring::encoded_slot_at(11 % 6);
  ring::store_release(slot, ring::kSlotSizeAt, ring::kEncodedSlotCapacity + 1);
  EXPECT_FALSE(platform::frame_ring_take_video_frame(10));
  ring::store_release(slot, ring::kSlotSizeAt, 5);
  ring::store_release(slot, ring::kSlotSeqlockAt, 3);  // being written
  EXPECT_FALSE(platform::frame_ring_take_video_frame(10));
  producer().stop();
  EXPECT_FALSE(platform::frame_ring_take_video_frame(0)) << "nothing from a producer that is not live";
  EXPECT_EQ(platform::frame_ring_latest_video_seq(), 0u);
}

TEST_F(RingTest, RawSlotChecksItsFrameBeforeConverting) {
  producer().beat();
  struct Case {
    const char* name;
    std::uint32_t width, height, size, seq;
    bool taken;
  };
  const Case cases[] = {
      {"valid", 4, 2, 12, 5, true},
      {"odd width", 5, 2, 15, 5, false},
      {"odd height", 4, 3, 16, 5, false},
      {"too narrow", 0, 2, 0, 5, false},
      {"size beyond the slot", 900, 720, 972'001, 5, false},
      {"size not the frame's", 4, 2, 13, 5, false},
      // 131,072 x 98,304 wraps to 0 in 32 bits: no frame of 2^33 pixels from 0 bytes.
      {"size that wraps in 32 bits", 131'072, 65'536, 0, 5, false},
      {"not newer than after", 4, 2, 12, 3, false},
  };
  std::uint8_t* slot = producer().data() + ring::kRawSlotAt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ring::store_release(slot, ring::kSlotSeqlockAt, 1);
    ring::store_release(slot, ring::kSlotSeqAt, c.seq);
    ring::store_release(slot, ring::kSlotWidthAt, c.width);
    ring::store_release(slot, ring::kSlotHeightAt, c.height);
    ring::store_release(slot, ring::kRawSizeAt, c.size);
    ring::store_release(slot, ring::kSlotSeqlockAt, 2);
    auto f = ring_picture(3);
    EXPECT_EQ(f.has_value(), c.taken);
    if (f) {
      EXPECT_EQ(f->size, std::size_t{c.width} * c.height * 4);
    }
  }
}

TEST_F(RingTest, RawFramesArriveAsRgbaAndAskForAKeyFrameAtFirst) {
  producer().beat();
  Bytes rgba(8 * 4 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 200, rgba[i + 1] = 40, rgba[i + 2] = 90, rgba[i + 3] = 7;
  auto seq = producer().publish_raw_rgba(8, 4, rgba);
  ASSERT_TRUE(seq) << seq.error();
  const std::uint32_t asks = word(ring::kKeyframeRequestsAt);
  auto f = ring_picture(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(word(ring::kKeyframeRequestsAt), asks + 1);
  EXPECT_EQ(f->seq, *seq);
  for (std::size_t i = 0; i < f->size; i += 4) {
    EXPECT_NEAR(f->rgba[i], 200, 3);
    EXPECT_NEAR(f->rgba[i + 1], 40, 3);
    EXPECT_NEAR(f->rgba[i + 2], 90, 3);
    EXPECT_EQ(f->rgba[i + 3], 255);
  }
  EXPECT_FALSE(ring_picture(*seq)) << "nothing newer";
  EXPECT_EQ(word(ring::kKeyframeRequestsAt), asks + 1);
  EXPECT_EQ(platform::frame_ring_capture_seq(), *seq);
  EXPECT_FALSE(producer().publish_raw_rgba(1920, 1080, Bytes(1920 * 1080 * 4)))
      << "a 1080p frame does not fit the raw slot";
}

TEST(Nv12ToRgba, MatchesTheIntegerBt601Conversion) {
  struct Case {
    std::uint8_t y, cb, cr;
    bool full;
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {16, 128, 128, false, {0, 0, 0}},     {235, 128, 128, false, {255, 255, 255}},
      {0, 128, 128, true, {0, 0, 0}},       {255, 128, 128, true, {255, 255, 255}},
      {81, 90, 240, false, {255, 0, 0}},    {145, 54, 34, false, {0, 255, 1}},
      {41, 240, 110, false, {0, 0, 255}},   {128, 128, 128, true, {128, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.cb) << " " << int(c.cr) << " " << c.full);
    // A 2 x 2 frame: four equal lumas and one chroma pair.
    const std::uint8_t nv12[6] = {c.y, c.y, c.y, c.y, c.cb, c.cr};
    std::uint8_t out[16];
    platform::nv12_to_rgba(nv12, 2, 2, c.full, out);
    for (int px = 0; px < 4; ++px) {
      EXPECT_EQ(out[px * 4], c.rgb[0]);
      EXPECT_EQ(out[px * 4 + 1], c.rgb[1]);
      EXPECT_EQ(out[px * 4 + 2], c.rgb[2]);
      EXPECT_EQ(out[px * 4 + 3], 255);
    }
  }
}

// A producer in another process rewrites the raw slot as fast as it can; every copy the
// consumer gets is one whole frame (all bytes of a frame carry its sequence number).
TEST_F(RingTest, CopiesTornByAProducerInAnotherProcessAreRetriedOrRefused) {
  producer().beat();
  constexpr std::uint32_t kW = 200, kH = 100;
  const std::size_t n = std::size_t{kW} * kH * 3 / 2;
  ASSERT_TRUE(producer().publish_raw_nv12(kW, kH, true, Bytes(n, 1)));
  auto* stop = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<int>(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes frame(n);
    for (std::uint32_t i = 2; stop->load() == 0 && i < 2'000'000; ++i) {
      // Luma only varies: full-range luma y gives grey y in every channel.
      std::fill(frame.begin(), frame.begin() + kW * kH, static_cast<std::uint8_t>(i));
      std::fill(frame.begin() + kW * kH, frame.end(), 128);
      (void)producer_->publish_raw_nv12(kW, kH, true, frame);
      producer_->beat();
      // A short breath now and then, so that some copies can finish untouched however slow
      // the consumer runs (under a sanitizer, on a loaded machine).
      if (i % 64 == 0) ::usleep(500);
    }
    ::_exit(0);
  }
  // At least 700 ms of copies while the producer writes; longer (up to 20 s) until a few whole
  // copies came through.
  int whole = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(700) ||
         (whole < 3 && std::chrono::steady_clock::now() < start + std::chrono::seconds(20))) {
    auto f = ring_picture(1);
    if (!f) continue;
    const std::uint8_t first = f->rgba[0];
    bool same = true;
    for (std::size_t i = 0; i < f->size && same; i += 4) same = f->rgba[i] == first;
    ASSERT_TRUE(same) << "a torn copy was handed out";
    ++whole;
  }
  stop->store(1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::munmap(stop, sizeof(std::atomic<int>));
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace tavo::test
