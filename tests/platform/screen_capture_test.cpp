// Screen capture for the host: the in-app recorder's pictures (sizes, orientations, pixel
// formats), what ends a capture and what does not, and the precedence of a live broadcast
// producer.

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/loop_blocker.hpp"

#include "platform/device_bridge.hpp"
#include "platform/device_services.hpp"
#include "platform/ring_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "platform/screen_capture.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A recorder the test drives: it records while the test says so.
class ScriptedRecorder : public platform::ScreenRecorder {
 public:
  std::atomic<bool> is_available{true};
  std::atomic<bool> is_recording{false};
  std::atomic<int> starts{0}, stops{0}, polls{0};
  bool available() override { return is_available; }
  std::optional<std::shared_future<void>> start_gate;  // a start waits for it (a slow prompt)
  bool start(SampleSink, std::function<void()> stopped) override {
    ++starts;
    if (start_gate) start_gate->wait_for(10s);
    on_stopped = std::move(stopped);
    is_recording = true;
    return true;
  }
  /// The recorder stops by itself (its display went away, an error), as it tells.
  void end_by_itself() {
    is_recording = false;
    if (on_stopped) on_stopped();
  }
  std::function<void()> on_stopped;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen;  // what screen_size tells (set before use)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() override { return screen; }
  void stop() override {
    ++stops;
    is_recording = false;
  }
  bool recording() override {
    ++polls;
    return is_recording;
  }
  /// Waits (bounded) until the capture's ticker has asked `n` more times.
  bool await_polls(int n) {
    const int target = polls + n;
    for (int i = 0; i < 2000 && polls < target; ++i) std::this_thread::sleep_for(1ms);
    return polls >= target;
  }
};

class ScreenCaptureTest : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    recorder_ = std::make_shared<ScriptedRecorder>();
    platform::set_screen_recorder(recorder_);
    platform::screen_capture_stop();
  }
  void TearDown() override {
    platform::screen_capture_stop();
    platform::set_screen_recorder(nullptr);
    RingTest::TearDown();
  }
  std::shared_ptr<ScriptedRecorder> recorder_;
};

// A BGRA picture whose pixel (x, y) is B = x, G = y, R = 200.
Bytes bgra_grid(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 200, p[3] = 0;
    }
  return px;
}

platform::CaptureSample bgra_sample(const Bytes& px, std::uint32_t w, std::uint32_t h, std::int32_t o = 1) {
  platform::CaptureSample s;
  s.format = platform::SampleFormat::bgra;
  s.width = w;
  s.height = h;
  s.plane0 = px.data();
  s.stride0 = std::size_t{w} * 4;
  s.orientation = o;
  return s;
}

TEST(InAppPictureSize, UprightBoundedEvenAndAtLeastSixteen) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t o;
    std::uint32_t out_w, out_h;
  };
  const Case cases[] = {
      {2532, 1170, 1, 1920, 886}, {2532, 1170, 6, 886, 1920}, {1170, 2532, 0, 886, 1920},
      {1170, 2532, 9, 886, 1920}, {10, 10, 1, 16, 16},         {3, 2, 1, 16, 16},
      {1920, 1080, 1, 1920, 1080}, {801, 601, 1, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " o" << c.o);
    EXPECT_EQ(platform::inapp_picture_size(c.w, c.h, c.o), std::make_pair(c.out_w, c.out_h));
  }
}

TEST_F(ScreenCaptureTest, OrientationsMapCornersOfTheSample) {
  // A 32 x 16 sample (no scaling in either orientation): which source pixel lands at the
  // picture's top-left and bottom-right corners.
  struct Case {
    std::int32_t o;
    std::uint32_t out_w;
    std::pair<int, int> top_left, bottom_right;  // source (x, y)
  };
  const Case cases[] = {
      {1, 32, {0, 0}, {31, 15}},  {2, 32, {31, 0}, {0, 15}}, {3, 32, {31, 15}, {0, 0}}, {4, 32, {0, 15}, {31, 0}},
      {5, 16, {0, 0}, {31, 15}},  {6, 16, {0, 15}, {31, 0}}, {7, 16, {31, 15}, {0, 0}}, {8, 16, {31, 0}, {0, 15}},
  };
  const Bytes px = bgra_grid(32, 16);
  std::uint32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o);
    platform::screen_capture_deliver_sample(bgra_sample(px, 32, 16, c.o));
    auto f = capture_picture(seq);
    ASSERT_TRUE(f);
    seq = f->seq;
    ASSERT_EQ(f->width, c.out_w);
    const std::size_t last = f->size - 4;
    EXPECT_EQ(f->rgba[0], 200);
    EXPECT_EQ(f->rgba[2], c.top_left.first);  // blue carries x
    EXPECT_EQ(f->rgba[1], c.top_left.second);
    EXPECT_EQ(f->rgba[last + 2], c.bottom_right.first);
    EXPECT_EQ(f->rgba[last + 1], c.bottom_right.second);
    EXPECT_EQ(f->rgba[last + 3], 255);
  }
}

TEST_F(ScreenCaptureTest, Nv12SamplesConvertAndOtherFormatsOnlyCountAsLife) {
  const std::uint32_t w = 16, h = 16;
  Bytes luma(w * h, 235), chroma(w * h / 2, 128);
  platform::CaptureSample s;
  s.format = platform::SampleFormat::nv12_video;
  s.width = w, s.height = h;
  s.plane0 = luma.data(), s.stride0 = w;
  s.plane1 = chroma.data(), s.stride1 = w;
  platform::screen_capture_deliver_sample(s);
  auto f = capture_picture(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgba[0], 255);
  EXPECT_EQ(f->rgba[1], 255);
  s.format = platform::SampleFormat::other;
  platform::screen_capture_deliver_sample(s);
  EXPECT_FALSE(capture_picture(f->seq)) << "no new picture";
}

// A take copies nothing: the in-app picture is handed out as it is, and no later sample
// writes into a picture that a taker still holds (samples go into buffers nobody else
// holds, kept from one sample to the next); the producer's frame is converted into the
// taker's scratch buffer, which a take with nothing newer leaves untouched.
TEST_F(ScreenCaptureTest, TakesCopyNothingAndNoSampleWritesUnderAHolder) {
  auto scratch = std::make_shared<Bytes>();
  platform::screen_capture_deliver_sample(bgra_sample(bgra_grid(20, 20), 20, 20));
  const auto held = platform::screen_capture_take_rgba(0, scratch);
  ASSERT_TRUE(held && held->rgba);
  ASSERT_EQ(held->rgba->size(), 20u * 20 * 4);
  EXPECT_TRUE(scratch->empty()) << "the in-app picture needs no scratch";
  EXPECT_EQ(platform::screen_capture_take_rgba(0, scratch)->rgba, held->rgba) << "the same picture, not a copy";
  const Bytes first = *held->rgba;

  std::set<const std::uint8_t*> storage;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const Bytes solid(20 * 20 * 4, static_cast<std::uint8_t>(30 * i));
    platform::screen_capture_deliver_sample(bgra_sample(solid, 20, 20));
    const auto f = platform::screen_capture_take_rgba(0, scratch);
    ASSERT_TRUE(f && f->rgba);
    EXPECT_EQ((*f->rgba)[0], 30 * i);
    storage.insert(f->rgba->data());
  }
  EXPECT_EQ(*held->rgba, first) << "no sample wrote into the held picture";
  EXPECT_EQ(storage.size(), 2u) << "the later samples took turns in two kept buffers";

  producer().beat();
  ASSERT_TRUE(producer().publish_raw_rgba(8, 4, Bytes(8 * 4 * 4, 60)));
  const auto ring = platform::screen_capture_take_rgba(0, scratch);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->frame.width, 8u);
  EXPECT_EQ(ring->rgba, scratch);
  ASSERT_EQ(scratch->size(), 8u * 4 * 4);
  EXPECT_NEAR((*scratch)[0], 60, 3);  // through NV12 and back
  const Bytes kept = *scratch;
  const std::uint8_t* ring_storage = scratch->data();
  EXPECT_FALSE(platform::frame_ring_take_raw_rgba(ring->frame.seq, *scratch));
  EXPECT_EQ(*scratch, kept) << "nothing newer: the scratch is untouched";
  ASSERT_TRUE(producer().publish_raw_rgba(8, 4, Bytes(8 * 4 * 4, 120)));
  ASSERT_TRUE(platform::screen_capture_take_rgba(ring->frame.seq, scratch));
  EXPECT_EQ(scratch->data(), ring_storage);
  EXPECT_NEAR((*scratch)[0], 120, 3);
}

TEST_F(ScreenCaptureTest, TakesOnlyNewerPicturesAndTinySamplesAreDropped) {
  const Bytes px = bgra_grid(20, 20);
  platform::screen_capture_deliver_sample(bgra_sample(px, 20, 20));
  auto f = capture_picture(0);
  ASSERT_TRUE(f);
  EXPECT_FALSE(capture_picture(f->seq));
  EXPECT_TRUE(capture_picture(0)) << "0 takes the current picture";
  const Bytes thin(100 * 4);
  platform::screen_capture_deliver_sample(bgra_sample(thin, 1, 100));
  EXPECT_FALSE(capture_picture(f->seq)) << "a 1 x 100 sample is dropped";
  EXPECT_EQ(platform::screen_capture_latest_seq(), f->seq);
}

// Time without pictures never ends the capture: a still screen sends none, and a process
// stopped for a while (SIGSTOP, a suspended machine, a slow disk under the main loop) finds
// the clock far on when it resumes. Only the recorder's own end, or the user, ends it.
TEST_F(ScreenCaptureTest, AStallOfAnyLengthKeepsTheCaptureOnlyTheRecorderEndsIt) {
  const platform::CaptureTimings no_ticks{.heartbeat_period = std::chrono::hours(1)};  // nobody asks the recorder here
  EXPECT_FALSE(platform::screen_capture_is_capturing());
  recorder_->is_available = false;
  EXPECT_FALSE(platform::screen_capture_start(no_ticks));
  recorder_->is_available = true;
  ASSERT_TRUE(platform::screen_capture_start(no_ticks));
  const Bytes px = bgra_grid(20, 20);
  platform::screen_capture_deliver_sample(bgra_sample(px, 20, 20));
  for (const std::uint64_t stall_ms : {2'000u, 3'000u, 3'001u, 12'000u, 3'600'000u}) {
    SCOPED_TRACE(stall_ms);
    g_fake_mono += stall_ms;
    EXPECT_TRUE(platform::screen_capture_is_capturing());
    EXPECT_TRUE(capture_picture(0)) << "the picture is still there to take";
  }
  recorder_->end_by_itself();
  EXPECT_FALSE(platform::screen_capture_is_capturing());
  EXPECT_FALSE(platform::screen_capture_is_capturing()) << "and stays stopped";
}

TEST_F(ScreenCaptureTest, TickerAsksTheRecorderAndStopsCaptureWithIt) {
  ASSERT_TRUE(platform::screen_capture_start({.heartbeat_period = 5ms}));
  // While the recorder records, the ticks keep the capture, however far the clock moved.
  g_fake_mono += 10'000;
  ASSERT_TRUE(recorder_->await_polls(2));
  EXPECT_TRUE(platform::screen_capture_is_capturing());
  // A recorder that ended without saying so: the next tick finds it and stops the capture.
  recorder_->is_recording = false;
  bool stopped = false;
  for (int i = 0; i < 2000 && !stopped; ++i) {
    std::this_thread::sleep_for(1ms);  // bounded wait for that tick
    stopped = !platform::screen_capture_is_capturing();
  }
  EXPECT_TRUE(stopped);
}

// A picture is the screen as it is now only at the size the screen's picture has now: one of
// the size before a change of the screen's size is not (its successor has not come yet).
TEST_F(ScreenCaptureTest, APictureIsCurrentOnlyAtTheSizeOfTheScreenNow) {
  EXPECT_TRUE(platform::screen_capture_picture_is_current(20, 20)) << "a recorder that cannot tell";
  struct Case {
    std::pair<std::uint32_t, std::uint32_t> screen, picture;
    bool current;
  };
  const Case cases[] = {
      {{640, 480}, {640, 480}, true},   {{640, 480}, {512, 384}, false}, {{512, 384}, {640, 480}, false},
      {{641, 481}, {640, 480}, true},   // pictures have even sides
      {{3840, 2160}, {1920, 1080}, true}, {{3840, 2160}, {3840, 2160}, false},  // and a long edge of 1,920 at most
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen.first << "x" << c.screen.second << " " << c.picture.first << "x"
                                    << c.picture.second);
    recorder_->screen = c.screen;
    EXPECT_EQ(platform::screen_capture_picture_is_current(c.picture.first, c.picture.second), c.current);
  }
  // The producer's pictures are its screen's, whatever the recorder's screen is.
  recorder_->screen = std::pair<std::uint32_t, std::uint32_t>{640, 480};
  producer().beat();
  EXPECT_TRUE(platform::screen_capture_picture_is_current(4, 2));
}

TEST_F(ScreenCaptureTest, LiveProducerTakesPrecedence) {
  const Bytes px = bgra_grid(20, 20);
  platform::screen_capture_deliver_sample(bgra_sample(px, 20, 20));
  producer().beat();
  EXPECT_TRUE(platform::screen_capture_is_capturing());
  // A live producer without a raw frame yet: the in-app picture answers.
  auto inapp = capture_picture(0);
  ASSERT_TRUE(inapp);
  EXPECT_EQ(inapp->width, 20u);
  ASSERT_TRUE(producer().publish_raw_rgba(4, 2, Bytes(4 * 2 * 4, 9)));
  auto ring = capture_picture(0);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->width, 4u);
  EXPECT_EQ(platform::screen_capture_latest_seq(), ring->seq);
  // Starting while the producer is live asks it for a key frame instead.
  const std::uint32_t asks = word(platform::ring::kKeyframeRequestsAt);
  EXPECT_TRUE(platform::screen_capture_start());
  EXPECT_EQ(recorder_->starts.load(), 0);
  EXPECT_EQ(word(platform::ring::kKeyframeRequestsAt), asks + 1);
  platform::screen_capture_stop();
  EXPECT_TRUE(producer().stop_requested());
}

TEST_F(ScreenCaptureTest, MemoryWarningFreesThePictureOnlyOutsideCapture) {
  const Bytes px = bgra_grid(20, 20);
  ASSERT_TRUE(platform::screen_capture_start({.heartbeat_period = std::chrono::hours(1)}));
  platform::screen_capture_deliver_sample(bgra_sample(px, 20, 20));
  platform::screen_capture_memory_warning();
  EXPECT_TRUE(capture_picture(0));
  recorder_->end_by_itself();
  EXPECT_FALSE(platform::screen_capture_is_capturing());
  EXPECT_TRUE(capture_picture(0)) << "the last picture outlives the capture";
  platform::screen_capture_memory_warning();
  EXPECT_FALSE(capture_picture(0));
}


TEST_F(ScreenCaptureTest, ARecorderThatStartsAfterTheBoundIsStoppedAgain) {
  const platform::CaptureTimings no_ticks{.heartbeat_period = std::chrono::hours(1)};
  std::promise<void> prompt_answered;
  recorder_->start_gate = prompt_answered.get_future().share();
  EXPECT_FALSE(platform::screen_capture_start({.heartbeat_period = std::chrono::hours(1), .start_bound = 100ms}))
      << "no answer within the bound";
  EXPECT_EQ(recorder_->starts.load(), 1);
  prompt_answered.set_value();  // the recorder starts now, after the caller was told no
  ASSERT_TRUE(drain());
  EXPECT_EQ(recorder_->stops.load(), 1) << "the late start was undone";
  EXPECT_FALSE(recorder_->is_recording.load());
  EXPECT_FALSE(platform::screen_capture_is_capturing());
  // A start in time still works afterwards (within a bound a loaded machine keeps).
  recorder_->start_gate.reset();
  EXPECT_TRUE(platform::screen_capture_start(no_ticks));
  EXPECT_TRUE(platform::screen_capture_is_capturing());
}

TEST_F(ScreenCaptureTest, AStartQueuedBehindABusyLoopNeverStartsTheRecorderLate) {
  {
    LoopBlocker busy;
    EXPECT_FALSE(platform::screen_capture_start({.start_bound = 100ms}));
  }
  ASSERT_TRUE(drain());
  EXPECT_EQ(recorder_->starts.load(), 0);
  EXPECT_FALSE(platform::screen_capture_is_capturing());
}

TEST_F(ScreenCaptureTest, AvailabilityIsAskedOnTheCallerWhenTheLoopIsBusy) {
  LoopBlocker busy;
  EXPECT_TRUE(platform::screen_capture_available());
  recorder_->is_available = false;
  EXPECT_FALSE(platform::screen_capture_available());
}

TEST_F(ScreenCaptureTest, TheLowMemoryNoticeReachesCaptureOnceObserversAreRegistered) {
  const Bytes px = bgra_grid(20, 20);
  platform::screen_capture_deliver_sample(bgra_sample(px, 20, 20));
  platform::bridge::configure_audio_session();  // registers the lifecycle observers
  platform::notify_memory_warning();
  ASSERT_TRUE(drain());
  EXPECT_FALSE(capture_picture(0)) << "freed outside capture";
}

TEST_F(ScreenCaptureTest, Nv12SamplesTurnAndScaleLikeTheSamePictureInBgra) {
  // The ring's upright NV12 conversion gives the BGRA twin of an NV12 sample; both must
  // come out the same in every orientation, scaled and unscaled.
  for (const auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{40, 26}, {2100, 1000}}) {
    Bytes nv12(std::size_t{w} * h * 3 / 2);
    for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    Bytes rgba(std::size_t{w} * h * 4), bgra(rgba.size());
    platform::nv12_to_rgba(nv12.data(), w, h, true, rgba.data());
    for (std::size_t i = 0; i < rgba.size(); i += 4)
      bgra[i] = rgba[i + 2], bgra[i + 1] = rgba[i + 1], bgra[i + 2] = rgba[i], bgra[i + 3] = 255;
    std::uint32_t seq = platform::screen_capture_latest_seq();
    for (std::int32_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " o" << o);
      platform::CaptureSample s;
      s.format = platform::SampleFormat::nv12_full;
      s.width = w, s.height = h, s.orientation = o;
      s.plane0 = nv12.data(), s.stride0 = w;
      s.plane1 = nv12.data() + std::size_t{w} * h, s.stride1 = w;
      platform::screen_capture_deliver_sample(s);
      auto from_nv12 = capture_picture(seq);
      ASSERT_TRUE(from_nv12);
      platform::screen_capture_deliver_sample(bgra_sample(bgra, w, h, o));
      auto from_bgra = capture_picture(from_nv12->seq);
      ASSERT_TRUE(from_bgra);
      seq = from_bgra->seq;
      ASSERT_EQ(from_nv12->width, from_bgra->width);
      ASSERT_EQ(from_nv12->height, from_bgra->height);
      EXPECT_EQ(from_nv12->rgba, from_bgra->rgba);
    }
  }
}

// --- the orientations against ImageMagick ---------------------------------------------

// A binary PPM (P6) file of RGB pixels, and back.
void write_ppm(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

std::optional<std::tuple<std::uint32_t, std::uint32_t, Bytes>> read_ppm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  std::uint32_t w = 0, h = 0, max = 0;
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || max != 255 || w > 4096 || h > 4096) return std::nullopt;
  in.get();
  Bytes rgb(std::size_t{w} * h * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return std::nullopt;
  return std::tuple{w, h, std::move(rgb)};
}

TEST_F(ScreenCaptureTest, OrientationsMatchImageMagicksRotationsAndMirrors) {
  const char* convert = "/usr/bin/convert";
  if (::access(convert, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "ImageMagick is missing";
    GTEST_SKIP() << "ImageMagick is missing (scripts/setup installs it)";
  }
  // An unscaled sample with a pixel of its own everywhere (no two alike).
  const std::uint32_t w = 48, h = 30;
  Bytes bgra(std::size_t{w} * h * 4), rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      const std::uint8_t r = static_cast<std::uint8_t>(x * 5), g = static_cast<std::uint8_t>(y * 8),
                         b = static_cast<std::uint8_t>(x ^ (y * 7));
      bgra[i * 4] = b, bgra[i * 4 + 1] = g, bgra[i * 4 + 2] = r, bgra[i * 4 + 3] = 17;
      rgb[i * 3] = r, rgb[i * 3 + 1] = g, rgb[i * 3 + 2] = b;
    }
  TempDir dir("tavo-orient");
  const auto source = dir.path() / "sample.ppm";
  write_ppm(source, w, h, rgb);
  // The image orientation codes as ImageMagick's rotations (clockwise) and mirrors.
  const std::vector<std::vector<std::string>> ops = {
      {},
      {"-flop"},
      {"-rotate", "180"},
      {"-rotate", "180", "-flop"},
      {"-rotate", "90", "-flop"},
      {"-rotate", "90"},
      {"-rotate", "270", "-flop"},
      {"-rotate", "270"},
  };
  std::uint32_t seq = 0;
  for (std::int32_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    std::vector<std::string> argv = {convert, source.string()};
    argv.insert(argv.end(), ops[o - 1].begin(), ops[o - 1].end());
    const auto golden_file = dir.path() / ("golden" + std::to_string(o) + ".ppm");
    argv.push_back(golden_file.string());
    auto ran = run_program(argv, 30s);
    ASSERT_TRUE(ran && ran->exit_code == 0);
    auto golden = read_ppm(golden_file);
    ASSERT_TRUE(golden);
    const auto& [gw, gh, gpx] = *golden;

    platform::screen_capture_deliver_sample(bgra_sample(bgra, w, h, o));
    auto f = capture_picture(seq);
    ASSERT_TRUE(f);
    seq = f->seq;
    ASSERT_EQ(f->width, gw);
    ASSERT_EQ(f->height, gh);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < std::size_t{gw} * gh; ++i) {
      if (f->rgba[i * 4] != gpx[i * 3] || f->rgba[i * 4 + 1] != gpx[i * 3 + 1] || f->rgba[i * 4 + 2] != gpx[i * 3 + 2] ||
          f->rgba[i * 4 + 3] != 255)
        ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace tavo::test
