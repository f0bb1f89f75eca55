/*
 * Drives the snapshot code of the engine through a scripted host and checks what comes back. A
 * capture first asks the host for its own PNG; when that answer fails or is unusable, it turns to
 * the live frame store, and the tests play both sides by filling a fake client. Each issued token
 * leaves a record in the engine's snapshot store, and the later groups build on those records:
 * re-verification by hash, crops resolved through a parent, the change wait and the observation
 * after an action. Time for token ages comes from two clocks moved by hand, so a test issues a
 * token, advances the clocks and then validates.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <bit>
#include <functional>
#include <mutex>

#include "base/runtime.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/png_encode.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/screen_capture.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "remote/ws/base64.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::display_target;
using Clock = std::chrono::steady_clock;

// A frame of `w` x `h` whose pixels follow `seed`.
frame_ws::RemoteRgbaFrame picture(std::uint32_t w, std::uint32_t h, std::uint32_t seq, std::uint32_t seed = 1) {
  // Four bytes per pixel. The cast comes first so that the product is computed in size_t and not
  // in 32 bits.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& b : *bytes) {
    // The sequence depends on the seed alone, so equal seeds and sizes give equal pixels. The
    // bytes are noise, which a PNG can hardly compress; the size limit test relies on that.
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return {bytes, w, h, seq, 0};
}

// A PNG reply of the host: a real PNG of `w` x `h`, padded after its end up to `weight`
// bytes when asked, with the reply's own fields.
client::PngSnapshot host_png(std::uint32_t w, std::uint32_t h, std::uint32_t source_w, std::uint32_t source_h,
                             std::optional<std::uint64_t> hash, std::size_t weight = 0) {
  // The pixel size of the image and the source size are independent: 64 x 36 with a source of 1920
  // x 1080 stands for a whole screen scaled down by 30.
  const auto px = picture(w, h, 1);
  auto png = encode_downscaled_rgba_png(*px.rgba, w, h, 0);
  // Zeros go after the finished PNG, so its header and pixels stay intact while the byte count
  // reaches the wanted weight. The weight counts raw bytes, before base64 makes them a third
  // longer. An image already heavier is left as it is.
  if (png->png.size() < weight) png->png.resize(weight, 0);
  client::PngSnapshot s;
  s.png_base64 = ws::base64_encode(std::span<const std::uint8_t>(png->png));
  s.width = w;
  s.height = h;
  s.source_width = source_w;
  s.source_height = source_h;
  // A fixed number that no live frame in these tests uses, so an assertion on frame_seq tells
  // which path served the capture.
  s.frame_seq = 42;
  s.dhash64 = hash;
  return s;
}

// A host behind canned answers: its own snapshot comes from `reply` (by default it times
// out), its live stream is a real frame store the test fills.
class FakeCapture final : public McpCaptureClient {
 public:
  using Reply = std::function<Result<client::PngSnapshot>(std::uint32_t max_width, std::optional<CropRect> crop)>;

  const std::string& host_id() const override { return host_; }
  asio::awaitable<Result<client::PngSnapshot>> host_snapshot(std::string, std::uint32_t max_width,
                                                             std::optional<CropRect> crop) override {
    // Noted before the reply is produced, so failed and refused requests are counted too. Tests
    // read this list to see how many host captures ran and at which edge.
    asked_edges.push_back(max_width);
    // The reply runs inside the request, so a test can change the world in the middle of a
    // capture: store a frame, pause the host or push records out of the store.
    co_return reply ? reply(max_width, crop) : fail("remote RPC timed out");
  }
  std::optional<std::string> subscribed_target() const override {
    std::lock_guard lock(mu_);
    return subscription;
  }
  asio::awaitable<void> subscribe(std::string target_id) override {
    {
      // The lock is held for this block alone. The callback below runs after it is released,
      // because it may lead back into a method that takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      ++subscribes;
      subscription = target_id;
    }
    // Called once the subscription is already set, which is when a real stream would begin to
    // deliver. Tests store the first fresh frame here.
    if (on_subscribe) on_subscribe();
    co_return;
  }
  asio::awaitable<void> unsubscribe() override {
    std::lock_guard lock(mu_);
    ++unsubscribes;
    subscription.reset();
    co_return;
  }
  frame_ws::LatestRemoteFrameStore& frames() override { return store; }
  std::optional<LiveFrameStats> live_frame_stats() const override { return stats; }

  Reply reply;
  std::function<void()> on_subscribe;
  std::optional<std::string> subscription;
  std::optional<LiveFrameStats> stats;
  std::vector<std::uint32_t> asked_edges;
  int subscribes = 0;
  int unsubscribes = 0;
  frame_ws::LatestRemoteFrameStore store;

 private:
  std::string host_ = "h";
  mutable std::mutex mu_;
};

// One engine, one fake host "h" and one target "d0" for each test. The helpers run the coroutines
// to their end on the calling thread's behalf, so a test body reads as plain sequential steps.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() : runtime_(*Runtime::create(2)) {
    // The policy is written to the data directory before the engine is created over that same
    // directory.
    EXPECT_TRUE(vault::save_mcp_local_policy(dir_.path(), {false, true, false}));
    McpEngineOptions options;
    // The clocks read the fixture's fields at each call, so advance() takes effect on the very
    // next operation without touching the engine.
    options.monotonic_clock = [this] { return mono_; };
    options.wall_clock_ms = [this] { return wall_; };
    engine_ = McpAdapterEngine::create(std::make_shared<test::FakeMcpHosts>(dir_.path()), std::move(options));
  }

  McpResult<McpCapture> capture(std::uint32_t max_edge, std::optional<CropRect> crop = std::nullopt,
                                bool store = true) {
    // Calls the inner capture directly, without a tool around it. With store false the caller
    // still gets a token and its metadata, but no record is kept for a later validation.
    return runtime_->block_on(capture_and_issue_snapshot_inner(engine_->sessions(), engine_->snapshots(), fake_,
                                                               target_, max_edge, crop, store));
  }
  std::string outcome(const McpResult<McpCapture>& r) {
    return r ? "ok" : r.error().code + ": " + r.error().message;
  }
  McpResult<ValidatedSnapshot> validate(const std::string& token) {
    // The epoch is read anew at each call, as a caller would pass it now. An epoch mismatch
    // therefore comes from the record behind the token, not from an outdated argument.
    return runtime_->block_on(validate_or_elastic_renew_snapshot(
        engine_->sessions(), engine_->snapshots(), fake_, target_, token, engine_->sessions().triad_for("h").epoch));
  }
  McpToolOutcome screen(std::string_view arguments) {
    return runtime_->block_on(tools::screen_capture_on(
        engine_->sessions(), engine_->snapshots(), fake_, target_, engine_->sessions().triad_for("h").epoch,
        args_of(*find_mcp_tool("tavo_screen_capture"), json::parse(arguments))));
  }
  void advance(std::chrono::milliseconds by) {
    // Both clocks move by the same amount, since a record carries a monotonic time and a wall time
    // side by side.
    mono_ += by;
    wall_ += static_cast<std::uint64_t>(by.count());
  }
  // Host replies of 1280 x 720 of a 1920 x 1080 screen, with these hashes in turn (the
  // last one repeats).
  void host_hashes(std::vector<std::uint64_t> hashes, std::function<void(std::size_t)> on_call = {}) {
    // The counter is shared because std::function may copy the lambda; a plain captured counter
    // would split between the copies. A new call of host_hashes starts again at the first hash.
    auto calls = std::make_shared<std::size_t>(0);
    fake_.reply = [=](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
      const std::size_t n = (*calls)++;
      // The index counts from zero: call 0 is normally the capture that issues a token and call 1
      // the verification of it. The hook runs before the answer is built, so its effect is in
      // place when the capture returns.
      if (on_call) on_call(n);
      // The hash is set by hand and has nothing to do with the pixels, which are the same each
      // time. The list must hold at least one hash, because the index is capped at its size less
      // one.
      return host_png(64, 36, 1920, 1080, hashes[std::min(n, hashes.size() - 1)]);
    };
  }

  test::TempDir dir_{"tavo-mcp-capture"};
  // Starts well past the clock's zero point, so times before "now" can still be represented.
  Clock::time_point mono_ = Clock::time_point{} + 1000h;
  std::uint64_t wall_ = 1'700'000'000'000;
  std::shared_ptr<McpAdapterEngine> engine_;
  FakeCapture fake_;
  proto::records::RemoteTargetSummary target_ = display_target("d0");
  // Declared last and so destroyed first: the runtime goes away while the engine, the fake host
  // and the directory its coroutines refer to still exist.
  std::unique_ptr<Runtime> runtime_;
};

// ---- Host path -----------------------------------------------------------------------------

TEST_F(CaptureTest, HostPngIsCheckedBeforeItIsTrusted) {
  struct Case {
    const char* name;
    client::PngSnapshot reply;
    bool host_used;
  };
  auto garbled = host_png(64, 36, 1920, 1080, 5);
  // Valid base64 of bytes that are no PNG, so the refusal comes from looking at the content and
  // not from the decoding.
  garbled.png_base64 = ws::base64_encode(std::string_view("GIF89a not a png at all, really not"));
  auto lying = host_png(64, 36, 1920, 1080, 5);
  // One pixel more than the 64 in the image's own header. A wrong size here would skew the mapping
  // from image to monitor pixels.
  lying.width = 65;
  auto huge_monitor = host_png(64, 36, 20'000, 1080, 5);
  const Case cases[] = {
      {"valid", host_png(64, 36, 1920, 1080, 5), true},
      {"garbled", garbled, false},
      {"size differs from IHDR", lying, false},
      {"monitor beyond 16384", huge_monitor, false},
  };
  for (const auto& c : cases) {
    // The live frame differs from the host's answer in both size and number: 320 and 9 against
    // 1920 and 42. The assertions can thus tell a rejected host PNG from an accepted one.
    fake_.store.store(picture(320, 180, 9));
    fake_.reply = [r = c.reply](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> { return r; };
    // The live stream is this target's and its picture fresh: the fallback takes it at once.
    fake_.subscription = "d0";
    fake_.stats = LiveFrameStats{10, 33};
    const auto r = capture(1280);
    ASSERT_TRUE(r) << c.name << ": " << outcome(r);
    EXPECT_EQ(r->meta.monitor_width, c.host_used ? 1920u : 320u) << c.name;
    EXPECT_EQ(r->meta.frame_seq, c.host_used ? 42u : 9u) << c.name;
  }
  EXPECT_EQ(fake_.subscribes, 0);
  EXPECT_EQ(fake_.unsubscribes, 0);
}

TEST_F(CaptureTest, HostRefusalEndsTheCaptureWithoutTouchingTheStream) {
  // The code counts wherever it stands in the text: the second case has it after another prefix.
  // Such answers are final, unlike a timeout, which leads on to the live stream.
  for (const std::string text : {"MCP_SCOPE_DENIED: screen capture not granted", "bad: INVALID_ARGUMENT here",
                                 "COORD_OUT_OF_BOUNDS: crop origin (5000, 0) outside monitor 1920x1080"}) {
    fake_.reply = [text](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> { return fail(text); };
    const auto r = capture(1280);
    ASSERT_FALSE(r);
    // Takes ten characters after the first colon and blank. For the first text the colon is at 16,
    // so the piece begins at 18 and reads "screen cap". The host's explanation must reach the
    // caller.
    EXPECT_NE(r.error().message.find(text.substr(text.find(':') + 2, 10)), std::string::npos) << r.error().message;
  }
  // No subscription is set in this test, so falling through to the live path would have had to
  // subscribe and would show up here.
  EXPECT_EQ(fake_.subscribes, 0);
  EXPECT_EQ(engine_->snapshots().store.size(), 0u);
}

TEST_F(CaptureTest, HostReplyFieldsFillTheRecord) {
  // The weakest answer still accepted: no source size, no hash and, below, no frame number. Each
  // gap has its own substitute in the record.
  auto reply = host_png(64, 36, 0, 0, std::nullopt);
  reply.frame_seq = 0;
  fake_.reply = [reply](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> { return reply; };
  auto r = capture(1280, CropRect{5000, 0, 10, 10});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->meta.monitor_width, 64u);  // a 0 x 0 source is the image's size
  EXPECT_EQ(r->meta.monitor_height, 36u);
  EXPECT_EQ(r->meta.frame_seq, 1u);  // no number and an empty store
  // The crop is fitted to the 64 x 36 monitor instead of being refused: x 5000 becomes the last
  // column 63, which leaves a width of 1, while the height of 10 fits. The live path refuses an
  // origin outside the frame.
  EXPECT_EQ(r->meta.crop_rect, (CropRect{63, 0, 1, 10}));
  EXPECT_EQ(r->meta.dhash64, std::nullopt);
  EXPECT_EQ(r->image_base64, reply.png_base64);
  // The first number of a new engine. The token's number is taken when a capture succeeds.
  EXPECT_TRUE(r->meta.token.starts_with("snap_1_"));
  EXPECT_EQ(r->meta.refresh_rate, 60u);
}

TEST_F(CaptureTest, HeavyHostPngWalksTheLadderDownTo320) {
  // Every answer weighs more than 2 MiB: each edge is asked once, then the stream serves.
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1920, 1080, 1, 2 * 1024 * 1024 + 1);
  };
  fake_.subscription = "d0";
  fake_.stats = LiveFrameStats{10, 33};
  fake_.store.store(picture(320, 180, 3));
  ASSERT_TRUE(capture(1280));
  // Each step is three quarters of the one before, rounded down, and never below 320: 405 would
  // give 303, so 320 is asked instead and ends the ladder.
  EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{1280, 960, 720, 540, 405, 320}));
  fake_.asked_edges.clear();
  ASSERT_TRUE(capture(2560));
  // Here the rounding shows: 810 gives 607.5 and so 607, then 455, then 341. The next step would
  // be 255 and is raised to 320.
  EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{2560, 1920, 1440, 1080, 810, 607, 455, 341, 320}));
  fake_.asked_edges.clear();
  ASSERT_TRUE(capture(320));
  EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{320}));
  // A PNG of exactly 2 MiB is taken at once.
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1920, 1080, 1, 2 * 1024 * 1024);
  };
  fake_.asked_edges.clear();
  const auto r = capture(1280);
  EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{1280}));
  // The source width of the host's answer, where the stored live frame would have given 320.
  EXPECT_EQ(r->meta.monitor_width, 1920u);
}

// ---- Live path -------------------------------------------------------------------------

TEST_F(CaptureTest, LiveSubscriptionOfThisTargetWaitsForAFreshFrame) {
  fake_.subscription = "d0";
  fake_.store.store(picture(640, 360, 1, 1));  // older than the capture
  // The fresh frame arrives while the host request runs, after the capture began.
  fake_.reply = [this](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    // Stored during the request, so the frame is newer than the start of the capture although the
    // live path has not begun yet. Frame 1 was there before and must not be returned.
    fake_.store.store(picture(800, 600, 2, 2));
    return fail("remote RPC timed out");
  };
  const auto r = capture(1280, CropRect{100, 100, 10000, 10000});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->meta.frame_seq, 2u);
  EXPECT_EQ(r->meta.monitor_width, 800u);
  // The frame is 800 x 600, so from origin 100,100 there are 700 x 500 pixels left. That is below
  // the edge of 1280, and the image keeps its size.
  EXPECT_EQ(r->meta.crop_rect, (CropRect{100, 100, 700, 500}));
  EXPECT_EQ(r->meta.snapshot_width, 700u);
  EXPECT_TRUE(r->meta.dhash64);
  EXPECT_EQ(fake_.subscription, "d0");  // the page's subscription stays
  EXPECT_EQ(fake_.subscribes + fake_.unsubscribes, 0);
  // The PNG is the cropped frame.
  const auto png = ws::base64_decode(r->image_base64);
  ASSERT_TRUE(png);
  // The second byte of the PNG signature is the letter P.
  EXPECT_EQ((*png)[1], 'P');
}

TEST_F(CaptureTest, LiveSubscriptionOfAnotherTargetIsLeftAlone) {
  // The stored frame and its statistics belong to the picture of d1. Returning them would hand out
  // a token for d0 that shows another display, and switching the stream would take it from whoever
  // watches d1.
  fake_.subscription = "d1";
  fake_.stats = LiveFrameStats{5, 33};
  fake_.store.store(picture(640, 360, 7));
  const auto r = capture(1280);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CAPTURE_UNAVAILABLE");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(fake_.subscription, "d1");
  EXPECT_EQ(fake_.subscribes + fake_.unsubscribes, 0);
  EXPECT_EQ(engine_->snapshots().store.size(), 0u);
}

TEST_F(CaptureTest, WithoutSubscriptionItSubscribesForTheWaitOnly) {
  fake_.store.store(picture(640, 360, 1));  // a stale picture of whatever was shown before
  fake_.on_subscribe = [this] { fake_.store.store(picture(1600, 1200, 5)); };
  const auto r = capture(800);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->meta.frame_seq, 5u);
  // 1600 x 1200 scaled by a half, so that the longer side equals the asked edge of 800.
  EXPECT_EQ(r->meta.snapshot_width, 800u);
  EXPECT_EQ(r->meta.snapshot_height, 600u);
  EXPECT_EQ(fake_.subscribes, 1);
  EXPECT_EQ(fake_.unsubscribes, 1);
  EXPECT_EQ(fake_.subscription, std::nullopt);

  // No frame comes: the stale picture is not taken.
  fake_.on_subscribe = nullptr;
  // The store still holds frame 5 from the capture above. It predates this capture, so the wait
  // runs out, and the subscription made for it is ended on this failing path as well.
  const auto none = capture(1280);
  EXPECT_EQ(outcome(none), "CAPTURE_UNAVAILABLE: no frame currently available from remote display");
  EXPECT_TRUE(none.error().retryable);
  EXPECT_EQ(fake_.subscribes, 2);
  EXPECT_EQ(fake_.unsubscribes, 2);
}

TEST_F(CaptureTest, LiveFrameFaultsAreCaptureErrors) {
  fake_.subscription = "d0";
  fake_.stats = LiveFrameStats{5, 33};
  auto short_frame = picture(64, 64, 4);
  // One byte less than 64 x 64 pixels need. The size is checked before the pixels are read, since
  // scaling would otherwise run past the end of the buffer.
  short_frame.rgba = std::make_shared<std::vector<std::uint8_t>>(64 * 64 * 4 - 1);
  fake_.store.store(short_frame);
  EXPECT_EQ(outcome(capture(1280)), "CAPTURE_UNAVAILABLE: invalid RGBA buffer dimensions");
  fake_.store.store(picture(64, 64, 5));
  // Columns run from 0 to 63, so 64 is the first x outside the frame.
  const auto outside = capture(1280, CropRect{64, 0, 10, 10});
  EXPECT_EQ(outside.error().code, "COORD_OUT_OF_BOUNDS");
  EXPECT_EQ(outside.error().message, "COORD_OUT_OF_BOUNDS: crop origin (64, 0) outside monitor 64x64");
  // A failed capture changes nothing: no size remembered, no token number used.
  EXPECT_EQ(engine_->snapshots().captured_monitor_size("h", "d0"), std::nullopt);
  // Both failures above left the counter alone, so the first success still gets number 1.
  EXPECT_TRUE(capture(1280)->meta.token.starts_with("snap_1_"));
}

TEST_F(CaptureTest, LargeLiveFrameShrinksUntilItFits) {
  // Noise does not compress: 1280 x 720 weighs 3.7 MB, 960 x 540 just under 2 MiB.
  fake_.subscription = "d0";
  fake_.stats = LiveFrameStats{5, 33};
  fake_.store.store(picture(3840, 2160, 8));
  const auto r = capture(1280);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->meta.snapshot_width, 960u);
  EXPECT_EQ(r->meta.snapshot_height, 540u);
  // The limit applies to the decoded PNG; its base64 text is longer.
  EXPECT_LE(ws::base64_decode(r->image_base64)->size(), kMaxCapturePngBytes);
  // At 320 there is no second attempt.
  EXPECT_EQ(capture(320)->meta.snapshot_width, 320u);
}

TEST_F(CaptureTest, NewMonitorSizeRaisesTheEpoch) {
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1280, 720, 1);
  };
  const auto first = capture(1280);
  // Read after the first capture, so that whatever that capture did to the epoch is already
  // included.
  const auto epoch = engine_->sessions().triad_for("h").epoch;
  EXPECT_EQ(first->meta.epoch, epoch);
  EXPECT_EQ(capture(1280)->meta.epoch, epoch);
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1920, 1080, 1);
  };
  // The size is remembered even when the snapshot is not stored. The screen has changed for all
  // earlier tokens, whether or not this view is kept.
  const auto bigger = capture(1280, std::nullopt, false);  // not stored, but remembered
  EXPECT_EQ(bigger->meta.epoch, epoch + 1);
  EXPECT_EQ(outcome(capture(1280)), "ok");
  // The record still carries the epoch of 1280 x 720, so the token is refused without comparing
  // any hashes.
  auto old = validate(first->meta.token);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, "SNAPSHOT_EPOCH_CHANGED");
}

// ---- Re-verification -------------------------------------------------------------------

TEST_F(CaptureTest, RenewsWithinFiveBitsOfTheIssueHash) {
  struct Case {
    std::uint64_t second_hash;
    std::string outcome;
  };
  const std::uint64_t issued = 0xFFFF0000FFFF0000;
  // The masks flip a known number of bits: 0x1F is five, the most that is tolerated, and 0x3F is
  // six, the first distance refused.
  const Case cases[] = {{issued, "renewed"}, {issued ^ 0x1F, "renewed"}, {issued ^ 0x3F, "changed 6"}};
  for (const auto& c : cases) {
    host_hashes({issued, c.second_hash});
    const auto token = capture(1280)->meta.token;
    fake_.asked_edges.clear();
    advance(10s);
    EXPECT_FALSE(validate(token)->renewed);
    EXPECT_TRUE(fake_.asked_edges.empty());  // within the fast window nothing is captured
    // 45 seconds after the issue, past the fast window, so the next validation has to capture the
    // screen again and compare.
    advance(35s);
    auto v = validate(token);
    EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{640}));
    if (c.outcome == "renewed") {
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->renewed);
      // A renewal replaces the current hash but keeps the issue hash, which stays the reference
      // for later comparisons.
      EXPECT_EQ(v->meta.dhash64, c.second_hash);
      EXPECT_EQ(v->meta.issued_dhash64, issued);
      // Counted from the renewal and not from the issue, 74 seconds ago by now: a renewal starts a
      // new fast window.
      advance(29s);
      EXPECT_FALSE(validate(token)->renewed);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, "SNAPSHOT_CHANGED_SINCE_TOKEN");
    EXPECT_TRUE(v.error().retryable);
    EXPECT_NE(v.error().message.find("(dhash64 hamming_distance=6 > 5)"), std::string::npos);
    const auto& details = v.error().details->as_object();
    // The refusal carries the view it was based on, with a ready token, so the caller can go on
    // without another capture. Both tokens are in the details to keep them apart.
    EXPECT_EQ(details.at("previous_snapshot_token").as_string(), token);
    EXPECT_EQ(compact_json(details.at("monitor_size")), "[1920,1080]");
    EXPECT_EQ(details.at("hamming_distance").to_number<std::int64_t>(), 6);
    // The new token works at once; the old one is verified again against its issue hash.
    auto next = validate(std::string(details.at("snapshot_token").as_string()));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->renewed);
    EXPECT_EQ(validate(token).error().code, "SNAPSHOT_CHANGED_SINCE_TOKEN");
  }
}

TEST_F(CaptureTest, DriftIsMeasuredFromTheIssueHash) {
  // Each step flips three more bits. Compared with the last renewal, a slowly changing screen
  // could keep its token for ever; compared with the issue, the second step is at six and ends it.
  host_hashes({0, 0b111, 0b111111});
  const auto token = capture(1280)->meta.token;
  advance(31s);
  EXPECT_TRUE(validate(token)->renewed);  // 3 bits
  advance(31s);
  auto drifted = validate(token);  // 3 bits from the last renewal, 6 from issue
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error().code, "SNAPSHOT_CHANGED_SINCE_TOKEN");
}

TEST_F(CaptureTest, LostRenewalHandsOverTheVerificationToken) {
  // While the verification runs, 64 other captures push the record out of the store.
  host_hashes({9}, [this](std::size_t call) {
    // Call 0 issues the token and must pass untouched. The flood belongs to call 1, between the
    // lookup of the record and its renewal.
    if (call != 1) return;
    for (int i = 0; i < 64; ++i) {
      SnapshotMeta other;
      other.token = "snap_other_" + std::to_string(i);
      // Stamped with the present time, so these records are newer than the one being verified and
      // push it out.
      other.issued_at = other.refreshed_at = mono_;
      other.refreshed_epoch_ms = wall_;
      engine_->snapshots().store.insert(other);
    }
  });
  const auto token = capture(1280)->meta.token;
  advance(31s);
  auto lost = validate(token);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "SNAPSHOT_TOKEN_EXPIRED");
  EXPECT_EQ(lost.error().message,
            "snapshot_token exceeded TTL and cannot be perceptually renewed; call tavo_screen_capture for a fresh view");
  // The hash matched, but there is no record left to renew. The capture made for the verification
  // becomes a token of its own, which the last check uses without a further renewal.
  const auto fresh = std::string(lost.error().details->at("snapshot_token").as_string());
  EXPECT_NE(fresh, token);
  EXPECT_FALSE(validate(fresh)->renewed);
}

TEST_F(CaptureTest, VerificationStopsOnPauseAndDisplayChange) {
  host_hashes({9}, [this](std::size_t call) {
    // The pause falls within the verification capture, so it has to be looked for again
    // afterwards; a check at the start alone would miss it.
    if (call == 1) engine_->ui_set_human_pause("h", true);
  });
  auto token = capture(1280)->meta.token;
  advance(31s);
  EXPECT_EQ(validate(token).error().message, "human user paused AI operation during snapshot verification");
  engine_->ui_set_human_pause("h", false);

  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1920, 1080, 9);
  };
  token = capture(1280)->meta.token;
  advance(31s);
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    // The hash stays 9 and only the monitor size differs, so a matching hash does not rescue a
    // token whose coordinates refer to another size.
    return host_png(64, 36, 2560, 1440, 9);
  };
  EXPECT_EQ(validate(token).error().code, "SNAPSHOT_EXPIRED");
}

TEST_F(CaptureTest, CroppedTokenIsVerifiedOnItsCrop) {
  std::vector<std::optional<CropRect>> crops;
  fake_.reply = [&](std::uint32_t, std::optional<CropRect> crop) -> Result<client::PngSnapshot> {
    crops.push_back(crop);
    return host_png(64, 36, 1920, 1080, 9);
  };
  const auto cropped = capture(1280, CropRect{10, 20, 300, 200})->meta.token;
  // Fitted to the monitor, this crop covers all of 1920 x 1080 and counts as a whole view, which
  // is why its verification asks without a crop.
  const auto whole = capture(1280, CropRect{0, 0, 5000, 5000})->meta.token;
  advance(31s);
  // Drops the two requests that issued the tokens; what follows are the verifications.
  crops.clear();
  EXPECT_TRUE(validate(cropped)->renewed);
  EXPECT_TRUE(validate(whole)->renewed);
  EXPECT_EQ(crops, (std::vector<std::optional<CropRect>>{CropRect{10, 20, 300, 200}, std::nullopt}));
}

// ---- Crop rectangles -------------------------------------------------------------------------

TEST_F(CaptureTest, CropRectArguments) {
  struct Case {
    const char* arguments;
    std::string outcome;
  };
  // Integers are taken strictly: 1.0 is refused, and so is 4294967296, one more than 32 bits hold.
  // A missing height gets the same answer as a zero. The short names w and h work as well, and the
  // unknown z is ignored.
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"rect": null})", "none"},
      {R"({"rect": "a"})", "INVALID_ARGUMENT: rect must be an object { x, y, width, height } in monitor pixels"},
      {R"({"rect": {"x": 0, "y": 0, "width": 0, "height": 5}})", "INVALID_ARGUMENT: rect.width must be > 0"},
      {R"({"rect": {"x": -1, "y": 0, "width": 1, "height": 5}})", "INVALID_ARGUMENT: rect.x must be a non-negative integer"},
      {R"({"rect": {"x": 1.0, "y": 0, "width": 1, "height": 5}})", "INVALID_ARGUMENT: rect.x must be a non-negative integer"},
      {R"({"rect": {"x": 1, "y": "2", "width": 1, "height": 5}})", "INVALID_ARGUMENT: rect.y must be a non-negative integer"},
      {R"({"rect": {"x": 1, "y": 2, "width": 1}})", "INVALID_ARGUMENT: rect.height must be > 0"},
      {R"({"rect": {"x": 0, "y": 0, "w": 100, "h": 50, "z": 1}})", "0,0 100x50"},
      {R"({"rect": {"x": 4294967296, "y": 0, "w": 100, "h": 50}})", "INVALID_ARGUMENT: rect.x must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    const auto r = parse_optional_crop_rect(args_of(*find_mcp_tool("tavo_screen_capture"), json::parse(c.arguments)));
    // Three outcomes are folded into one string: an error, a success without a rectangle, and a
    // rectangle.
    std::string got = !r ? r.error().code + ": " + r.error().message
                         : !*r ? "none"
                               : std::to_string((*r)->x) + "," + std::to_string((*r)->y) + " " +
                                     std::to_string((*r)->width) + "x" + std::to_string((*r)->height);
    EXPECT_EQ(got, c.outcome) << c.arguments;
  }
}

TEST_F(CaptureTest, CropRectsResolveThroughTheirParent) {
  const auto epoch = engine_->sessions().triad_for("h").epoch;
  // Puts a record straight into the store. Nothing is captured, so no monitor size is remembered
  // for d0 and the first resolutions start from that state.
  const auto parent = [&](std::string token, std::uint32_t sw, std::uint32_t sh, CropRect crop,
                          std::optional<std::uint64_t> hash) {
    SnapshotMeta m;
    m.token = std::move(token);
    m.host_id = "h";
    m.target_id = "d0";
    m.epoch = epoch;
    m.issued_at = m.refreshed_at = mono_;
    m.refreshed_epoch_ms = wall_;
    m.snapshot_width = sw;
    m.snapshot_height = sh;
    m.crop_rect = crop;
    m.monitor_width = 2560;
    m.monitor_height = 1440;
    m.dhash64 = m.issued_dhash64 = hash;
    engine_->snapshots().store.insert(m);
  };
  // An image of 1280 x 720 for a monitor of 2560 x 1440, so each image pixel covers two of the
  // monitor: 640,360 100x50 becomes 1280,720 200x100.
  parent("snap_whole", 1280, 720, {0, 0, 2560, 1440}, 7);
  // A parent that is itself a crop: the factor is 1280 / 640 = 2 and its origin is added, so x 10
  // becomes 1000 + 20 = 1020 and y becomes 500 + 20 = 520.
  parent("snap_part", 640, 360, {1000, 500, 1280, 720}, 7);
  parent("snap_nohash", 1280, 720, {0, 0, 2560, 1440}, std::nullopt);
  const auto resolve = [&](CropRect rect, std::optional<std::string> token,
                           const proto::records::RemoteTargetSummary& target) {
    auto r = runtime_->block_on(resolve_capture_crop_rect(engine_->sessions(), engine_->snapshots(), fake_, target,
                                                          epoch, rect, std::move(token)));
    if (!r) return r.error().code + ": " + r.error().message;
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
           std::to_string(r->height);
  };
  // Nothing remembered: a parent with a hash needs no probe.
  EXPECT_EQ(resolve({640, 360, 100, 50}, "snap_whole", target_), "1280,720 200x100");
  EXPECT_TRUE(fake_.asked_edges.empty());
  // Without a hash a probe at 320 tells the monitor's size now (1920 x 1080 here).
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 1920, 1080, 1);
  };
  // The factor is now 1920 / 1280 = 1.5: 640 becomes 960, 360 becomes 540, and 100x50 becomes
  // 150x75.
  EXPECT_EQ(resolve({640, 360, 100, 50}, "snap_nohash", target_), "960,540 150x75");
  EXPECT_EQ(fake_.asked_edges, (std::vector<std::uint32_t>{320}));
  // The probe remembered 1920 x 1080: the parent of 2560 x 1440 is rescaled.
  EXPECT_EQ(resolve({640, 360, 100, 50}, "snap_whole", target_), "960,540 150x75");
  engine_->snapshots().remember_monitor_size("h", "d0", {2560, 1440}, [] {});
  EXPECT_EQ(resolve({640, 360, 100, 50}, "snap_whole", target_), "1280,720 200x100");
  EXPECT_EQ(resolve({10, 10, 20, 20}, "snap_part", target_), "1020,520 40x40");
  // The last image column maps to 1279 x 2 = 2558. Two monitor columns are left there, and the
  // oversized width and height are cut to the monitor.
  EXPECT_EQ(resolve({1279, 0, 99999, 99999}, "snap_whole", target_), "2558,0 2x1440");
  // The blanks around the token are ignored for the lookup, but the message quotes it as it was
  // given. Column 1280 is the first outside the parent.
  EXPECT_EQ(resolve({1280, 0, 1, 1}, " snap_whole ", target_),
            "COORD_OUT_OF_BOUNDS: rect origin (1280, 0) falls outside parent_snapshot_token ' snap_whole ' "
            "dimensions 1280x720");
  EXPECT_EQ(resolve({0, 0, 1, 1}, "snap_gone", target_),
            "SNAPSHOT_TOKEN_UNKNOWN: snapshot_token is unknown or expired (> 300s); call tavo_screen_capture first");
  // Without a parent after a capture of the target: as given, no probe.
  fake_.asked_edges.clear();
  // Without a parent the rectangle is in monitor pixels already, and the size of d0 is known by
  // now.
  EXPECT_EQ(resolve({100, 100, 200, 100}, std::nullopt, target_), "100,100 200x100");
  EXPECT_TRUE(fake_.asked_edges.empty());
  // Nothing captured of a target that reports 1920 x 1080 while the probe sees 3840 x 2160.
  fake_.reply = [](std::uint32_t, std::optional<CropRect>) -> Result<client::PngSnapshot> {
    return host_png(64, 36, 3840, 2160, 1);
  };
  // For d1 the rectangle fits the reported 1920 x 1080 and is scaled by 3840 / 1920 = 2. For d2 it
  // reaches 1800 + 200 = 2000, beyond the reported width, and is kept as given. Each case has its
  // own id, because a probed size is remembered per target.
  for (const auto& [id, rect, want] : {std::tuple{"d1", CropRect{100, 100, 200, 100}, "200,200 400x200"},
                                       std::tuple{"d2", CropRect{1800, 100, 200, 100}, "1800,100 200x100"}}) {
    EXPECT_EQ(resolve(rect, std::nullopt, display_target(id, 1920, 1080)), want) << id;
  }
  // Reported and probed size agree, so the factor is 1.
  EXPECT_EQ(resolve({100, 100, 200, 100}, std::nullopt, display_target("d3", 3840, 2160)), "100,100 200x100");
}

// ---- The screen tool's change wait -------------------------------------------------------

TEST_F(CaptureTest, ChangeWaitEndsOnChangeOrDeadlineOrPause) {
  // The first capture sets the baseline, the second equals it and the third ends the wait. 0xA0
  // and 0xA3 differ in their two lowest bits, hence the distance of 2.
  host_hashes({0xA0, 0xA0, 0xA3});
  auto changed = screen(R"({"wait_change_ms": 5000})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->result.at("changed"), json::value(true));
  EXPECT_EQ(changed->result.at("hamming_distance").to_number<std::int64_t>(), 2);
  EXPECT_EQ(changed->result.at("dhash64_hex"), json::value("00000000000000a3"));
  ASSERT_EQ(fake_.asked_edges.size(), 3u);

  host_hashes({0xA0});
  auto still = screen(R"({"wait_change_ms": 300, "max_edge": 100})");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->result.at("changed"), json::value(false));
  EXPECT_EQ(still->result.at("hamming_distance").to_number<std::int64_t>(), 0);
  // A lower bound, because the last pass may end a little after the deadline. Running out of time
  // is a normal result with changed false, not an error.
  EXPECT_GE(still->result.at("waited_ms").to_number<std::int64_t>(), 300);
  // An edge of 100 is raised to the minimum of 320.
  EXPECT_EQ(fake_.asked_edges.back(), 320u);

  // A baseline that already differs returns at once; an unknown one counts as none.
  host_hashes({0xA0});
  const auto baseline = screen("{}")->result.at("snapshot_token");
  host_hashes({0xA1});
  fake_.asked_edges.clear();
  auto differs = screen(R"({"wait_change_ms": 3000, "baseline_snapshot_token": )" + compact_json(baseline) + "}");
  EXPECT_EQ(differs->result.at("changed"), json::value(true));
  // One capture is enough, because the first picture is compared with the baseline's hash. A
  // single bit counts as a change here, unlike the five bits that token renewal tolerates.
  EXPECT_EQ(fake_.asked_edges.size(), 1u);
  auto unknown = screen(R"({"baseline_snapshot_token": "snap_404_000000000000"})");
  // With neither a known baseline nor a wait there is nothing to compare, so the fields are left
  // out instead of being reported as false or 0.
  EXPECT_FALSE(unknown->result.as_object().contains("changed"));
  EXPECT_FALSE(unknown->result.as_object().contains("hamming_distance"));

  // The human pauses the host during the wait: the next pass refuses.
  host_hashes({0xA0}, [this](std::size_t call) {
    if (call == 1) engine_->ui_set_human_pause("h", true);
  });
  fake_.asked_edges.clear();
  auto paused = screen(R"({"wait_change_ms": 5000})");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code, "PAUSED_BY_HUMAN");
  // The pause came during the second capture, and the refusal came before a third.
  EXPECT_EQ(fake_.asked_edges.size(), 2u);
}

TEST_F(CaptureTest, ScreenResultCarriesGeometry) {
  host_hashes({0xAB});
  // A parent token of blanks counts as none, so the rectangle is taken in monitor pixels.
  auto r = screen(R"({"rect": {"x": 100, "y": 50, "width": 640, "height": 360}, "parent_snapshot_token": "  "})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& o = r->result.as_object();
  EXPECT_EQ(compact_json(o.at("crop_rect")), R"({"height":360,"width":640,"x":100,"y":50})");
  EXPECT_EQ(compact_json(o.at("scale")), "[10.0,10.0]");  // 640 / 64, 360 / 36
  EXPECT_EQ(o.at("dhash64_hex"), json::value("00000000000000ab"));
  EXPECT_EQ(compact_json(o.at("monitor_size")), "[1920,1080]");
  EXPECT_EQ(compact_json(o.at("snapshot_size")), "[64,36]");
  EXPECT_EQ(o.at("mime_type"), json::value("image/png"));
  EXPECT_EQ(o.at("frame_seq").to_number<std::int64_t>(), 42);
}

// ---- Observation after an action -------------------------------------------------------

TEST_F(CaptureTest, ObservationAddsTheNewViewOnRequest) {
  // The hashes are used up in order: the first by the capture below, the second by the observation
  // with no wait, the third by the one that reports a change.
  host_hashes({0x10, 0x10, 0x11});
  const auto base = capture(1280)->meta;
  const auto observe = [&](std::string_view arguments, std::optional<SnapshotMeta> baseline) {
    json::object result{{"ok", true}};
    auto waited = runtime_->block_on(apply_optional_post_observation(
        engine_->sessions(), engine_->snapshots(), fake_, target_,
        args_of(*find_mcp_tool("tavo_pointer_action"), json::parse(arguments)), baseline, result));
    EXPECT_TRUE(waited);
    // 99 is a wait that none of the cases expects, so a failure cannot pass for a success.
    return std::pair(waited.value_or(99), result);
  };
  fake_.asked_edges.clear();
  // A negative time and the number 1 in place of true both count as no request. The result must
  // stay as it was, and the host must not be asked.
  auto [none, untouched] = observe(R"({"observe_after_ms": -1, "return_snapshot": 1})", base);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(compact_json(untouched), R"({"ok":true})");
  EXPECT_TRUE(fake_.asked_edges.empty());

  // Zero, unlike a negative time, is a request: look at once, without waiting.
  auto [zero, same] = observe(R"({"observe_after_ms": 0})", base);
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(same.at("screen_changed"), json::value("unchanged"));
  EXPECT_EQ(same.at("hamming_distance").to_number<std::int64_t>(), 0);
  EXPECT_FALSE(same.contains("image_base64"));
  EXPECT_EQ(fake_.asked_edges.back(), 320u);  // the baseline's 64 x 36, raised to 320

  auto [waited, changed] = observe(R"({"return_snapshot": true, "max_edge": 5000})", base);
  // Asking for the picture without naming a time gives a wait of 160 ms. The edge of 5000 is
  // lowered to 2560.
  EXPECT_EQ(waited, 160u);
  EXPECT_EQ(changed.at("screen_changed"), json::value("changed"));
  EXPECT_EQ(changed.at("hamming_distance").to_number<std::int64_t>(), 1);
  EXPECT_EQ(changed.at("mime_type"), json::value("image/png"));
  EXPECT_EQ(fake_.asked_edges.back(), 2560u);
  // The new view can be used for the next action: its token is found under the same host, target
  // and epoch.
  EXPECT_TRUE(engine_->snapshots().store.get_by_token(changed.at("next_snapshot_token").as_string(), "h", "d0",
                                                      base.epoch));

  auto [w, captured] = observe(R"({"observe_after_ms": 0, "return_snapshot": true})", std::nullopt);
  // Without a baseline no statement about a change is possible, so the view is reported as
  // captured. The edge falls back to 1280.
  EXPECT_EQ(captured.at("screen_changed"), json::value("captured"));
  EXPECT_EQ(fake_.asked_edges.back(), 1280u);

  engine_->ui_set_human_pause("h", true);
  json::object result;
  auto refused = runtime_->block_on(apply_optional_post_observation(
      engine_->sessions(), engine_->snapshots(), fake_, target_,
      args_of(*find_mcp_tool("tavo_scroll"), json::parse(R"({"observe_after_ms": 3000})")), base, result));
  EXPECT_EQ(refused.error().code, "PAUSED_BY_HUMAN");
  // The refusal adds nothing to the result, so the caller does not see a half-filled observation.
  EXPECT_TRUE(result.empty());
}

}  // namespace
}  // namespace tavo::remote::mcp_core
