#include "remote/video/stream_hub.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "remote/video/avcodec_decoder.hpp"

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A device with one target whose captures the test makes; it records the settings pushed.
class FakeBackend : public StreamSource {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<CapturedFrame> frame;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();

  void capture(std::uint32_t seq) {
    Bytes px(64 * 48 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 3 + seq * 17);
    show(64, 48, seq, std::move(px));
  }
  static constexpr std::uint32_t kDesktopWidth = 640, kDesktopHeight = 480, kWindow = 96;
  static std::uint32_t window_x(std::uint32_t seq) { return (seq * 12) % (kDesktopWidth - kWindow); }
  /// Capture `seq` of a desktop that changes as a user's does: text-like marks that stay, a
  /// window of stripes gliding 12 px a capture (their phase moving on by a stripe) and the
  /// capture's number stamped in its top left corner as 16 blocks, white for a one.
  static Bytes desktop(std::uint32_t seq) {
    constexpr std::uint32_t kW = kDesktopWidth, kH = kDesktopHeight;
    Bytes px(std::size_t{kW} * kH * 4, 0xF0);
    auto paint = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
      std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
      p[0] = p[1] = p[2] = v;
    };
    for (std::uint32_t y = 20; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x)
        if ((y % 12) < 8 && ((x * 7 + y * 13 + (x / 9) * 31) % 11) < 4) paint(x, y, 0x20);
    const std::uint32_t wx = window_x(seq);
    for (std::uint32_t y = 200; y < 200 + kWindow; ++y)
      for (std::uint32_t x = wx; x < wx + kWindow; ++x)
        paint(x, y, ((x - wx) / 8 + y / 8 + seq) % 3 == 0 ? 0x30 : 0xD0);
    for (std::uint32_t bit = 0; bit < 16; ++bit)
      for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = bit * 16; x < bit * 16 + 16; ++x) paint(x, y, (seq >> bit) & 1 ? 0xFF : 0x00);
    return px;
  }
  /// The capture number stamped in a decoded picture of the desktop.
  static std::uint32_t stamp_of(const std::vector<std::uint8_t>& rgba) {
    std::uint32_t seq = 0;
    for (std::uint32_t bit = 0; bit < 16; ++bit)
      if (rgba[(8 * std::size_t{kDesktopWidth} + bit * 16 + 8) * 4] >= 128) seq |= 1u << bit;
    return seq;
  }
  void capture_desktop(std::uint32_t seq) { show(kDesktopWidth, kDesktopHeight, seq, desktop(seq)); }
  void show(std::uint32_t width, std::uint32_t height, std::uint32_t seq, Bytes px) {
    {
      std::lock_guard lock(mu);
      frame = CapturedFrame{width, height, seq, 0, std::make_shared<const Bytes>(std::move(px))};
    }
    notifier->notify();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    std::lock_guard lock(mu);
    return frame ? std::optional(frame->seq) : std::nullopt;
  }
  std::optional<CapturedFrame> latest_rgba_frame(std::string_view) override {
    std::lock_guard lock(mu);
    return frame;
  }
  std::shared_ptr<Notifier> frame_notify(std::string_view) override { return notifier; }
  std::optional<std::uint16_t> last_capture_tenths_ms(std::string_view) override { return 5; }
  void wake_capture(std::string_view, std::uint32_t fps) override { note("wake " + std::to_string(fps)); }
  void request_h264_keyframe(std::string_view) override { note("keyframe"); }
  void set_h264_bitrate(std::string_view, std::uint32_t b) override { note("bitrate " + std::to_string(b)); }
  void set_h264_fps(std::string_view, std::uint32_t f) override { note("fps " + std::to_string(f)); }
  void set_h264_max_height(std::string_view, std::uint32_t h) override { note("height " + std::to_string(h)); }
  void set_preferred_stream_h264(std::string_view, bool on) override { note(std::string("h264 ") + (on ? "1" : "0")); }
  void set_preferred_stream_hevc(std::string_view, bool on) override { note(std::string("hevc ") + (on ? "1" : "0")); }
};

SharedSubscriberPrefs prefs(std::uint32_t fps, std::uint32_t bitrate = 0, bool h264 = true, bool hevc = false,
                            bool shared = false, bool idle = false) {
  SharedSubscriberPrefs p;
  p.fps = fps;
  p.bitrate = bitrate;
  p.wants_h264 = h264;
  p.wants_hevc = hevc;
  p.uses_shared_encoder = shared;
  p.idle = idle;
  return p;
}

TEST(StreamHub, AggregationTable) {
  auto backend = std::make_shared<FakeBackend>();
  struct Case {
    const char* name;
    std::vector<SharedSubscriberPrefs> subs;
    std::uint32_t cap;
    std::uint32_t fps, cadence, bitrate;
    bool hevc;
    Bitrate link_rate{};
  };
  const auto on_link = [](SharedSubscriberPrefs p, std::int64_t bps) {
    p.link_rate = Bitrate{bps};
    return p;
  };
  const Case kCases[] = {
      {"30 and 60 under cap 60", {prefs(30), prefs(60)}, 60, 30, 30, 6'000'000, false},
      {"one at 200", {prefs(200)}, 60, 144, 144, 6'000'000, false},
      {"several at 200, cap 200", {prefs(200), prefs(200)}, 200, 120, 120, 6'000'000, false},
      {"cap 10 gives 15", {prefs(30), prefs(20)}, 10, 15, 15, 6'000'000, false},
      {"all idle", {prefs(30, 0, true, false, false, true)}, 60, 30, 4, 6'000'000, false},
      {"idle at 3 fps", {prefs(3, 0, true, false, false, true)}, 60, 3, 3, 6'000'000, false},
      {"lowest bitrate, 50 k steps", {prefs(30, 900'000), prefs(30, 1'234'567)}, 60, 30, 30, 900'000, false},
      {"250 k steps", {prefs(30, 1'234'567)}, 60, 30, 30, 1'000'000, false},
      {"floor", {prefs(30, 120'000)}, 60, 30, 30, 150'000, false},
      {"HEVC for all", {prefs(30, 0, true, true), prefs(30, 0, false, true)}, 60, 30, 30, 6'000'000, true},
      {"an H.264-only viewer prevents HEVC", {prefs(30, 0, true, true), prefs(30, 0, true, false)}, 60, 30, 30, 6'000'000, false},
      {"the slowest measured link", {on_link(prefs(30), 2'000'000), on_link(prefs(30), 0), on_link(prefs(30), 640'000)},
       60, 30, 30, 6'000'000, false, Bitrate{640'000}},
      {"a link without H.264 does not count", {on_link(prefs(30), 2'000'000), on_link(prefs(30, 0, false), 72'000)},
       60, 30, 30, 6'000'000, false, Bitrate{2'000'000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HubServices services;
    const std::uint32_t cap = c.cap;
    services.profile = [cap] {
      proto::records::DynamicNetworkProfile p;
      p.multi_viewer_fps_cap = cap;
      return p;
    };
    SharedStreamHub hub(backend, backend.get(), services);
    TargetSharedStreamState st;
    for (std::size_t i = 0; i < c.subs.size(); ++i) st.subscribers["s" + std::to_string(i)] = c.subs[i];
    const auto a = hub.aggregate_for_state(st);
    EXPECT_EQ(a.encoder_fps, c.fps);
    EXPECT_EQ(a.cadence_fps, c.cadence);
    EXPECT_EQ(a.bitrate, c.bitrate);
    EXPECT_EQ(a.prefer_hevc, c.hevc);
    EXPECT_EQ(a.link_rate, c.link_rate);
  }
  SharedStreamHub hub(backend, backend.get(), {});
  EXPECT_EQ(hub.aggregate_for_state(TargetSharedStreamState{}), SharedStreamAggregate{});
}

TEST(StreamHub, PushesSettingsOnChangeWithHysteresis) {
  auto backend = std::make_shared<FakeBackend>();
  StreamHubRegistry hubs;
  auto hub = hubs.for_backend(backend);
  EXPECT_EQ(hubs.for_backend(backend), hub);
  hub->sync_subscriber("s", "t", prefs(30, 6'000'000, false), false);
  EXPECT_EQ(backend->take_calls(), (std::vector<std::string>{"hevc 0", "h264 0", "wake 30"}));
  hub->sync_subscriber("s", "t", prefs(30, 6'000'000), false);
  auto calls = backend->take_calls();
  EXPECT_EQ(calls.front(), "h264 1");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "bitrate 6000000"), calls.end());
  hub->sync_subscriber("s", "t", prefs(30, 6'250'000), false);
  EXPECT_TRUE(backend->take_calls().empty());  // a twelfth of 6,000,000 is 500,000
  hub->sync_subscriber("s", "t", prefs(30, 6'500'000), false);
  EXPECT_EQ(backend->take_calls(), (std::vector<std::string>{"bitrate 6500000"}));
  StreamSubscriptionGuard guard("s", hub);
}

// Nothing keeps the hub of a backend that is gone once its last session leaves, not even
// the registry that made it; a hub that outlives its registry still leaves cleanly.
TEST(StreamHub, AHubOfAGoneBackendLeavesWithItsLastSession) {
  StreamHubRegistry hubs;
  auto backend = std::make_shared<FakeBackend>();
  auto hub = hubs.for_backend(backend);
  hub->sync_subscriber("s", "t", prefs(30, 6'000'000, false), false);
  const std::weak_ptr<SharedStreamHub> left = hub;
  backend.reset();
  hub->remove_session("s");
  hub.reset();
  EXPECT_TRUE(left.expired());

  auto other = std::make_shared<FakeBackend>();
  std::shared_ptr<SharedStreamHub> outliving;
  {
    StreamHubRegistry gone;
    outliving = gone.for_backend(other);
    EXPECT_NE(outliving, hubs.for_backend(other)) << "each registry has its own hubs";
  }
  outliving->sync_subscriber("s", "t", prefs(30, 6'000'000, false), false);
  other.reset();
  outliving->remove_session("s");
}

TEST(StreamHub, TakeSharedFrameTable) {
  auto backend = std::make_shared<FakeBackend>();
  StreamHubRegistry hubs;
  auto hub = hubs.for_backend(backend);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> backlog;
    std::uint32_t last_sent;
    std::uint32_t expect;  // 0 = nothing
    bool asks_keyframe;
  };
  std::vector<std::pair<std::uint32_t, bool>> thirty = {{1, true}};
  for (std::uint32_t s = 2; s <= 30; ++s) thirty.emplace_back(s, false);
  const Case kCases[] = {
      {"a newer keyframe wins", {{11, false}, {12, true}, {13, false}}, 10, 12, false},
      {"the next in line", {{11, false}, {13, false}}, 10, 11, false},
      {"a gap asks", {{12, false}, {13, false}}, 10, 0, true},
      {"nothing newer", {{9, false}, {10, false}}, 10, 0, false},
      {"fresh session at the keyframe", {{4, true}, {5, false}}, 0, 4, false},
      {"fresh session facing 30 units", thirty, 0, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    hub->sync_subscriber("s", "t", prefs(30), false);
    {
      std::lock_guard lock(hub->mutex());
      auto* st = hub->target_locked("t");
      st->backlog.clear();
      for (auto [seq, key] : c.backlog) {
        SharedEncodedVideoUnit u;
        u.out_seq = seq;
        u.keyframe = key;
        st->backlog.push_back(u);
      }
      st->keyframe_requested = false;
    }
    auto got = hub->take_shared_frame("s", "t", c.last_sent);
    EXPECT_EQ(got ? got->out_seq : 0u, c.expect);
    std::lock_guard lock(hub->mutex());
    EXPECT_EQ(hub->target_locked("t")->keyframe_requested, c.asks_keyframe);
  }
  hub->remove_session("s");
}

using Units = std::map<std::string, std::vector<SharedEncodedVideoUnit>>;

bool all_have(Units& got, const std::vector<std::string>& viewers, std::size_t n) {
  return std::all_of(viewers.begin(), viewers.end(), [&](const auto& v) { return got[v].size() >= n; });
}

// The viewers of target "t" take units as their send loops do; the device captures frame
// k + 1 once every viewer has k units (frame 1 is there already), up to `n` units each or
// 20 s.
Units watch(SharedStreamHub& hub, FakeBackend& backend, const std::vector<std::string>& viewers, std::size_t n) {
  Units got;
  std::uint32_t next_capture = 2;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!all_have(got, viewers, n) && std::chrono::steady_clock::now() < give_up) {
    for (const auto& v : viewers) {
      const std::uint32_t last = got[v].empty() ? 0 : got[v].back().out_seq;
      if (auto u = hub.take_shared_frame(v, "t", last)) {
        got[v].push_back(*u);
        hub.mark_shared_frame_sent(v, "t", u->out_seq);
      }
    }
    if (all_have(got, viewers, next_capture - 1) && next_capture <= n) backend.capture(next_capture++);
    std::this_thread::sleep_for(1ms);  // the viewers' send loops poll; the worker runs on its own
  }
  return got;
}

TEST(StreamHub, SlowSessionIsCutOffAndCounterWraps) {
  auto backend = std::make_shared<FakeBackend>();
  SharedStreamHub hub(backend, backend.get(), {});
  TargetSharedStreamState st;
  st.subscribers["a"] = prefs(30, 0, true, false, true);
  st.subscribers["b"] = prefs(30, 0, true, false, true);
  st.consumed_seq = {{"a", 100}, {"b", 130}};
  for (std::uint32_t s = 95; s <= 131; ++s) st.backlog.push_back(SharedEncodedVideoUnit{nullptr, 0, 0, s});
  EXPECT_EQ(st.prune_consumed_and_unconsumed_backlog(), 9u);  // 123..131
  EXPECT_TRUE(st.keyframe_requested);
  EXPECT_EQ(st.backlog.front().out_seq, 123u);
  hub.set_next_out_seq_for_test(UINT32_MAX - 1);
  EXPECT_EQ(hub.alloc_next_out_seq(), UINT32_MAX);
  EXPECT_EQ(hub.alloc_next_out_seq(), 1u);
}

TEST(StreamHub, WorkerHoldsOffForViewersBehindAndWaitsForThoseTheirLinksHold) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  struct Viewer {
    bool link_held;
    std::uint32_t consumed;
  };
  struct Case {
    const char* name;
    std::vector<Viewer> viewers;
    std::size_t unconsumed;                 // units published after the consumed one
    std::optional<Clock::duration> behind;  // how long the viewers have been far behind
    bool keyframe_pass;
    bool holds_off, dropped, keyframe_after;
  };
  const Case cases[] = {
      {"eleven behind: no hold", {{false, 10}}, 11, 1s, false, false, false, false},
      {"twelve behind: holds off", {{false, 10}}, 12, std::nullopt, false, true, false, false},
      {"twelve behind for 100 ms: still holds off", {{false, 10}}, 12, 100ms, false, true, false, false},
      {"twelve behind for 180 ms: dropped for a keyframe", {{false, 10}}, 12, 180ms, false, false, true, true},
      {"a keyframe pass never holds off", {{false, 10}}, 20, 1s, true, false, false, true},
      {"held by its link, nothing to take: encodes", {{true, 10}}, 0, std::nullopt, false, false, false, false},
      {"held by its link with one to take: waits", {{true, 10}}, 1, std::nullopt, false, true, false, false},
      {"held by its link for a second: waits, nothing dropped", {{true, 10}}, 12, 1s, false, true, false, false},
      {"held, but a keyframe is owed: encodes it", {{true, 10}}, 3, 1s, true, false, false, true},
      {"one of two viewers held: the viewers behind are dropped as ever",
       {{true, 10}, {false, 10}}, 12, 180ms, false, false, true, true},
      {"two viewers, both held: waited for", {{true, 10}, {true, 14}}, 12, 1s, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetSharedStreamState st;
    for (std::size_t i = 0; i < c.viewers.size(); ++i) {
      const std::string id = "v" + std::to_string(i);
      auto p = prefs(30, 0, true, false, true);
      p.link_held = c.viewers[i].link_held;
      st.subscribers[id] = p;
      st.consumed_seq[id] = c.viewers[i].consumed;
    }
    for (std::uint32_t s = 10; s <= 10 + c.unconsumed; ++s) st.backlog.push_back(SharedEncodedVideoUnit{nullptr, 0, 0, s});
    std::optional<Clock::time_point> high_since;
    if (c.behind) high_since = now - *c.behind;
    bool keyframe = c.keyframe_pass;
    EXPECT_EQ(encode_worker_holds_off(st, keyframe, high_since, now), c.holds_off);
    EXPECT_EQ(st.backlog.empty(), c.dropped || c.unconsumed == 0);
    EXPECT_EQ(keyframe, c.keyframe_after);
    EXPECT_FALSE(st.keyframe_requested);
  }
}

// A runtime for the encode workers, a device, and its hub, whose encoders `make` makes
// (counted in `encoders_made`).
class StreamHubWorker : public ::testing::Test {
 protected:
  std::shared_ptr<SharedStreamHub> hub_making(EncoderFactory make) {
    HubServices services;
    services.encoders = [this, make = std::move(make)](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                                       std::uint32_t bps, bool hevc) {
      ++encoders_made;
      return make(w, h, fps, bps, hevc);
    };
    return hubs.for_backend(backend, std::move(services));
  }

  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2));
  Runtime::Enter enter{rt.get()};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  StreamHubRegistry hubs;
  std::atomic<int> encoders_made{0};
};

TEST_F(StreamHubWorker, EncodesOncePerFrameForEveryViewerStartingWithAKeyframe) {
  auto hub = hub_making(new_with_codec);
  const std::vector<std::string> viewers = {"v1", "v2", "v3"};
  backend->capture(1);
  for (const auto& v : viewers) hub->sync_subscriber(v, "t", prefs(60, 2'000'000, true, false, true), false);

  auto got = watch(*hub, *backend, viewers, 5);
  ASSERT_TRUE(all_have(got, viewers, 5));
  // A unit is the same bytes for every viewer that got it (one encode each). Viewers may
  // start at different units: one that joins while the first key frame is being coded
  // asks for another.
  std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> units;
  for (const auto& v : viewers) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(got[v][0].keyframe);
    for (const auto& u : got[v]) EXPECT_EQ(units.try_emplace(u.out_seq, u.data).first->second, u.data);
  }
  EXPECT_EQ(encoders_made.load(), 1);
  testing::AvcodecH264Decoder dec;
  auto pic = dec.decode(*got["v1"][0].data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 64);
  EXPECT_EQ(pic->height, 48);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(dec.decode(*got["v1"][i].data));
  for (const auto& v : viewers) hub->remove_session(v);
}

TEST_F(StreamHubWorker, AnHevcWishTheEncoderCannotMeetMakesOneH264Encoder) {
  auto hub = hub_making([](std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bps, bool) {
    return new_with_codec(w, h, fps, bps, false);  // a platform without HEVC
  });
  backend->capture(1);
  hub->sync_subscriber("v", "t", prefs(60, 2'000'000, true, true, true), false);
  auto got = watch(*hub, *backend, {"v"}, 4);
  ASSERT_TRUE(all_have(got, {"v"}, 4));
  EXPECT_EQ(encoders_made.load(), 1);
  EXPECT_TRUE(got["v"][0].keyframe);
  for (const auto& u : got["v"]) EXPECT_EQ(u.codec, VideoFrameCodec::H264AnnexB);
  hub->remove_session("v");
}

// A viewer whose link carries four units a second while the desktop changes 30 times a
// second: the worker codes a picture each time the viewer has taken the last one, and the
// pictures the viewer gets keep showing newer captures. The encoder is told when each
// picture came, so that its rate control spends the bitrate by the time between them and
// no unit is a copy of the last picture (every block skipped) while the screen changes.
TEST_F(StreamHubWorker, AViewerTheLinkHoldsBackKeepsGettingNewPictures) {
  auto hub = hub_making(new_with_codec);
  backend->capture_desktop(1);
  auto p = prefs(30, 150'000, true, false, true);
  p.link_held = true;
  p.link_rate = Bitrate{160'000};
  hub->sync_subscriber("v", "t", p, false);
  constexpr std::size_t kUnits = 16;
  std::vector<SharedEncodedVideoUnit> got;
  std::uint32_t seq = 1;
  const auto start = std::chrono::steady_clock::now();
  auto next_capture = start, next_take = start;
  // The link is the test's subject: the viewer's pace is real time, as a link's is.
  while (got.size() < kUnits && std::chrono::steady_clock::now() - start < 30s) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_capture) {
      backend->capture_desktop(++seq);
      next_capture += 33ms;
    }
    if (now >= next_take) {
      if (auto u = hub->take_shared_frame("v", "t", got.empty() ? 0 : got.back().out_seq)) {
        hub->mark_shared_frame_sent("v", "t", u->out_seq);
        got.push_back(*u);
        next_take = now + 250ms;
      }
    }
    std::this_thread::sleep_until(std::min(next_capture, next_take + 1ms));
  }
  hub->remove_session("v");
  ASSERT_EQ(got.size(), kUnits);
  // The stamps of the pictures the viewer decodes: never an older capture than before, and
  // never the same one for two units after the one before them. The pictures of the first
  // second or so after the key frame are left out: on a link this slow the key frame takes
  // the encoder's whole buffer, and what follows it, while the rate control learns what the
  // bitrate pays for, may be too coarse for a stamp to read. On a busy machine that lasts a
  // little longer: the checks begin at the first picture after those that reads as a capture
  // that was made, which must come within three more units.
  testing::AvcodecH264Decoder dec;
  std::vector<std::uint32_t> stamps;
  std::string seen;
  for (const auto& u : got) {
    auto pic = dec.decode(*u.data);
    ASSERT_TRUE(pic) << seen;
    stamps.push_back(FakeBackend::stamp_of(pic->rgba));
    seen += std::to_string(u.data->size()) + " B #" + std::to_string(stamps.back()) + ", ";
  }
  constexpr std::size_t kFirstRead = 6;
  std::size_t first = kFirstRead;
  while (first < kFirstRead + 3 && (stamps[first] == 0 || stamps[first] > seq)) ++first;
  for (std::size_t i = first + 1; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i], stamps[i - 1]) << seen;
    if (i >= first + 2) EXPECT_FALSE(stamps[i] == stamps[i - 1] && stamps[i - 1] == stamps[i - 2]) << "unit " << i << ": " << seen;
  }
}

class FailingEncoder : public VideoToolboxH264Encoder {
 public:
  Result<EncodedUnit> encode_rgba_scaled(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
                                         bool) override {
    return fail("scripted failure");
  }
  void set_fps(std::uint32_t) override {}
  void set_bitrate(std::uint32_t) override {}
  std::uint32_t fps() const override { return 30; }
  std::uint32_t bitrate() const override { return 1'000'000; }
  bool is_hevc() const override { return false; }
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 48; }
};

TEST_F(StreamHubWorker, EighthEncoderFailureMarksTheTargetFailed) {
  auto hub = hub_making([](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool) -> Result<EncoderPtr> {
    return EncoderPtr(std::make_unique<FailingEncoder>());
  });
  backend->capture(1);
  hub->sync_subscriber("s", "t", prefs(30, 0, true, false, true), false);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!hub->is_sw_h264_failed("t") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(hub->is_sw_h264_failed("t"));
  EXPECT_EQ(encoders_made.load(), 8);  // seven retries after 15 ms each, then it gives up
  hub->remove_session("s");
}

}  // namespace
}  // namespace tavo::remote::video
