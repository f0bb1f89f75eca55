// The host's live video on a simulated link, on a simulated clock: screens a person meets
// (tests/support/screens.hpp) captured 30 times a second, coded by the platform encoder
// (x264) under the session's rate control (the link's estimate in SendBacklog, the video's
// budget, the probe's padding, the encoder's picture rate), sent on a link of a given rate
// behind the host's own queue, and decoded by libavcodec as the viewer does. What the
// viewer sees is counted: new pictures (a stamp that changed) in every second, the longest
// wait for one, the pictures whose stamp reads, and the decoded picture against the screen
// it showed (PSNR of the luma).
//
// The pictures are 480x272, a sixteenth of a 1080p screen's pixels, on links of the rates a
// person meets (0.5 to 100 Mbit/s): for every screen and link the picture keeps moving and
// reads; the heavy screens get the picture rate and quality their link allows. Nothing here
// depends on the machine's speed or its threads: time is the simulation's, and the encoder
// codes on one thread (x264's slice threads share out a picture's bits by how far each has
// come, which made the figures differ from run to run).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/frame_ws/nal_units.hpp"
#include "remote/server/send_backlog.hpp"
#include "remote/server/video_budget.hpp"
#include "remote/video/avcodec_decoder.hpp"
#include "remote/video/encoder.hpp"
#include "support/screens.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using test::Screen;

constexpr int kW = 480, kH = 272;
// The stamp: the picture's number in 20 bits, in blocks of a macroblock's side.
constexpr int kBlock = 16, kStampBits = 20;
constexpr auto kCaptureEvery = std::chrono::microseconds(33'333);
constexpr std::uint32_t kViewerFps = 60;  // what the page subscribes at
constexpr auto kTick = 1ms;
constexpr auto kReadEvery = 10ms;  // the host reads its connection's drain this often
constexpr std::uint64_t kChunk = 32 * 1024;

// The host's socket and the link beyond it, shaped as a router does: bytes leave the socket
// for the router's queue at once while it holds less than `queue` of the link's time (as
// TCP fills it), leave the router in order at the link's rate, reach the viewer `delay`
// later and are acknowledged `delay` after that. A queue beyond the host hides from its
// readings but for the bytes on their way.
class SimLink {
 public:
  SimLink(double bytes_per_second, Clock::duration delay, Clock::duration queue = 400ms)
      : rate_(bytes_per_second), delay_(delay), queue_bytes_(bytes_per_second * std::chrono::duration<double>(queue).count()) {}

  void write(std::uint64_t bytes) { written_ += bytes; }
  std::uint64_t written() const { return written_; }

  void advance(Time now) {
    if (at_ != Time{}) {
      const double can = rate_ * std::chrono::duration<double>(now - at_).count() + carry_;
      const auto left = static_cast<double>(into_net_ - sent_);
      const double go = std::min(can, left);
      sent_ += static_cast<std::uint64_t>(go);
      carry_ = go < can && go == left ? 0 : can - std::floor(go);
      if (into_net_ == sent_) carry_ = 0;
    }
    into_net_ = std::max(into_net_, std::min(written_, sent_ + static_cast<std::uint64_t>(queue_bytes_)));
    at_ = now;
    history_.emplace_back(now, sent_);
    while (history_.size() > 2 && now - history_[1].first > 4 * delay_ + 100ms) history_.pop_front();
  }
  /// Bytes that had left the router by `t`.
  std::uint64_t sent_by(Time t) const {
    const auto after = std::upper_bound(history_.begin(), history_.end(), t,
                                        [](Time at, const auto& h) { return at < h.first; });
    return after == history_.begin() ? 0 : std::prev(after)->second;
  }
  std::uint64_t arrived(Time now) const { return sent_by(now - delay_); }
  net::DrainReading reading(Time now) const {
    const std::uint64_t acked = sent_by(now - 2 * delay_);
    net::DrainReading r{acked, written_ - acked, into_net_ - acked, std::uint64_t{0}};
    // The round trip as TCP tells it: the way there and back and the router's queue.
    const auto queued = std::chrono::duration<double>(static_cast<double>(into_net_ - sent_) / rate_);
    r.least_round_trip = std::chrono::duration_cast<std::chrono::microseconds>(2 * delay_);
    r.round_trip = *r.least_round_trip + std::chrono::duration_cast<std::chrono::microseconds>(queued);
    return r;
  }

 private:
  double rate_;
  Clock::duration delay_;
  double queue_bytes_;
  std::uint64_t written_ = 0, into_net_ = 0, sent_ = 0;
  double carry_ = 0;
  Time at_{};
  std::deque<std::pair<Time, std::uint64_t>> history_;
};

struct Figures {
  double least_per_s = 0;   // new pictures in the poorest second
  double mean_per_s = 0;
  double gap_s = 0;         // the longest wait for a new picture
  double read = 0;          // share of decoded pictures whose stamp reads
  double psnr_db = 0;       // mean over the new pictures
  double video_share = 0;   // video bits (no padding) against the link's
  double transfer_share = 0;  // the file's bytes that left, against the link's
  double age_p95_s = 0;     // of the new pictures: from their capture until the viewer has them
};

// One screen on one link for `length`, measured from `settle` on.
Figures run(Screen screen, double mbit, bool transfer, Clock::duration length = 5s,
            Clock::duration settle = 1500ms) {
  const double rate = mbit * 1e6 / 8;
  SimLink link(rate, 20ms);
  SendBacklog backlog;
  auto enc = video::new_with_codec_on_one_thread(kW, kH, kViewerFps, 1'000'000, false);
  if (!enc) throw std::runtime_error(enc.error());
  video::testing::AvcodecH264Decoder decoder;
  test::RgbaSurface surface(kW, kH);
  test::ScreenPainter painter(screen, kW, kH, kBlock);

  const Time start = Time{} + 1000s;
  const Time end = start + length, from = start + settle;
  std::map<std::uint64_t, std::vector<std::uint8_t>> sources;  // the captures, by stamp
  std::uint64_t captured = 0, offered = 0;
  Time next_capture = start, last_read{};
  struct Unit {
    std::vector<std::uint8_t> bytes;
    std::uint64_t end;  // its last byte's place on the link
  };
  std::optional<std::vector<std::uint8_t>> waiting;  // coded, not sent yet
  std::deque<Unit> on_link;
  std::uint32_t seq = 0;
  std::uint64_t video_bytes = 0, bulk_bytes = 0;
  std::vector<Time> shown;
  std::vector<double> ages;
  std::optional<std::uint64_t> last_stamp;
  double psnr_sum = 0;
  int psnr_n = 0, decoded = 0, unread = 0;
  std::uint64_t bulk_at_from = 0;

  for (Time now = start; now < end; now += kTick) {
    link.advance(now);
    if (now >= next_capture) {
      if (captured == 0) painter.first(surface);
      else painter.next(surface, captured);
      test::Stamp::paint(surface, captured, kBlock, kStampBits);
      // The oldest capture's buffer takes the new one: no picture-sized allocation a capture.
      if (sources.size() < 90) {
        sources[captured] = surface.rgba();
      } else {
        auto oldest = sources.extract(sources.begin());
        oldest.key() = captured;
        oldest.mapped() = surface.rgba();
        sources.insert(std::move(oldest));
      }
      ++captured;
      next_capture += kCaptureEvery;
    }
    if (now - last_read >= kReadEvery) {
      backlog.observe(link.reading(now), now);
      last_read = now;
    }
    // A transfer keeps a chunk waiting: it goes while video has had its share, or when no
    // picture waits, and the link holds no more than its budget.
    if (transfer && (!waiting || !backlog.video_first()) && backlog.queued() < backlog.budget()) {
      backlog.wrote_bulk(kChunk, now);
      backlog.wrote(kChunk);
      link.write(kChunk);
      bulk_bytes += kChunk;
    }
    if (waiting && backlog.video_may_take(0, waiting->size())) {
      const LinkView view{backlog.rate(), backlog.shown_rate(), backlog.sharing_with_bulk()};
      const VideoBudget budget = decide_video_budget(view, std::nullopt);
      const std::uint64_t pad = backlog.probe_padding(waiting->size(), 0, budget.probe_up_to, now);
      if (now >= from) video_bytes += waiting->size();
      if (pad > 0) frame_ws::append_h264_filler(*waiting, pad);
      ++seq;
      backlog.wrote(waiting->size());
      backlog.video_sent(seq, waiting->size(), now);
      link.write(waiting->size());
      on_link.push_back(Unit{std::move(*waiting), link.written()});
      waiting.reset();
    }
    // The encoder takes the newest capture once the last unit has gone.
    if (!waiting && offered < captured) {
      const LinkView view{backlog.rate(), backlog.shown_rate(), backlog.sharing_with_bulk()};
      const VideoBudget budget = decide_video_budget(view, std::nullopt);
      (*enc)->set_bitrate(static_cast<std::uint32_t>(std::min<std::int64_t>(budget.encoder.bps, video::kMaxBitrate)));
      (*enc)->set_link_rate(backlog.shown_rate());
      (*enc)->set_picture_time(now);
      offered = captured;
      auto unit = (*enc)->encode_rgba(surface.rgba(), kW, kH, false);
      if (!unit) throw std::runtime_error(unit.error());
      if (!unit->bytes.empty()) waiting = std::move(unit->bytes);
    }
    // The viewer decodes what has arrived.
    while (!on_link.empty() && link.arrived(now) >= on_link.front().end) {
      const auto picture = decoder.decode_luma(on_link.front().bytes);
      on_link.pop_front();
      if (!picture) continue;
      ++decoded;
      const auto stamp = test::Stamp::read(picture->luma.data(), static_cast<std::size_t>(picture->width),
                                           static_cast<std::uint32_t>(picture->width), kW, kBlock, kStampBits);
      if (!stamp) {
        ++unread;
        continue;
      }
      if (last_stamp == *stamp) continue;
      last_stamp = *stamp;
      shown.push_back(now);
      if (now < from) continue;
      ages.push_back(std::chrono::duration<double>(now - (start + *stamp * kCaptureEvery)).count());
      if (auto src = sources.find(*stamp); src != sources.end()) {
        // Every other pixel of every other row: the measure of the whole picture, for a
        // quarter of the work.
        psnr_sum += test::luma_psnr(picture->luma.data(), static_cast<std::size_t>(picture->width), src->second, kW, kH, 2);
        ++psnr_n;
      }
    }
    if (now < from) bulk_at_from = bulk_bytes;
  }

  Figures f;
  const auto seconds = std::chrono::duration<double>(end - from).count();
  std::vector<int> per(static_cast<std::size_t>(std::max(1.0, std::floor(seconds))), 0);
  Time last = from;
  Clock::duration gap{0};
  for (Time t : shown) {
    if (t < from) continue;
    ++per[std::min(per.size() - 1, static_cast<std::size_t>((t - from) / 1s))];
    gap = std::max(gap, t - last);
    last = t;
  }
  gap = std::max(gap, end - last);
  f.least_per_s = *std::min_element(per.begin(), per.end());
  f.mean_per_s = static_cast<double>(std::count_if(shown.begin(), shown.end(), [&](Time t) { return t >= from; })) / seconds;
  f.gap_s = std::chrono::duration<double>(gap).count();
  f.read = decoded == 0 ? 0 : 1.0 - static_cast<double>(unread) / decoded;
  f.psnr_db = psnr_n == 0 ? 0 : psnr_sum / psnr_n;
  f.video_share = static_cast<double>(video_bytes) / (rate * seconds);
  // What of the transfer's file left meanwhile (written is what the link took up to its
  // queue): a download's chunk carries it in base64, three bytes of the file in four.
  f.transfer_share = 0.75 * static_cast<double>(bulk_bytes - bulk_at_from) / (rate * seconds);
  std::sort(ages.begin(), ages.end());
  f.age_p95_s = ages.empty() ? 99 : ages[std::min(ages.size() - 1, ages.size() * 95 / 100)];
  return f;
}

// A picture reaches the viewer this soon after its capture (the link's queue of 400 ms full
// would add that to every picture).
constexpr double kAgeMost = 0.35, kAgeMostOfNoise = 0.5;
// A picture at least this close to the screen needs no more of the link.
constexpr double kSharp = 40;

struct Goal {
  double mbit;
  double least_per_s;  // new pictures in every second at least
  double psnr_db;      // at least, on average
};

// What a screen must get on a link: the picture keeps moving (a new one every second at the
// least, none waited for over a second) and its stamp reads on every screen and link; the
// heavy screens as many pictures and as sharp as the link allows.
struct ScreenGoals {
  Screen screen;
  std::vector<Goal> goals;
  // Measured from here on, for 3.5 s: noise needs ten times the estimate a session starts
  // at, which its steps reach a second after what the other screens need.
  Clock::duration settle = 1500ms;
};

const ScreenGoals kGoals[] = {
    {Screen::light_desktop, {{0.5, 20, 33}, {1, 24, 35}, {2, 24, 38}, {10, 24, 40}, {100, 24, 40}}},
    {Screen::terminal, {{0.5, 24, 45}, {1, 24, 45}, {2, 24, 45}, {10, 24, 45}, {100, 24, 45}}},
    {Screen::window_drag, {{0.5, 20, 33}, {1, 24, 38}, {2, 24, 40}, {10, 24, 40}, {100, 24, 40}}},
    {Screen::page_scroll, {{0.5, 12, 26}, {1, 15, 32}, {2, 24, 38}, {10, 24, 40}, {100, 24, 40}}},
    {Screen::video_region, {{0.5, 10, 30}, {1, 15, 33}, {2, 20, 36}, {10, 24, 38}, {100, 24, 38}}},
    {Screen::full_video, {{0.5, 10, 26}, {1, 12, 30}, {2, 20, 34}, {10, 24, 36}, {100, 24, 36}}},
    {Screen::noise, {{0.5, 2, 0}, {1, 5, 0}, {2, 10, 0}, {10, 15, 15}, {100, 24, 16}}, 2500ms},
};

class VideoRateRig : public ::testing::TestWithParam<ScreenGoals> {};

TEST_P(VideoRateRig, KeepsThePictureMovingAndAsSharpAsTheLinkAllows) {
  const ScreenGoals& g = GetParam();
  for (const Goal& goal : g.goals) {
    const Figures f = run(g.screen, goal.mbit, false, g.settle + 3500ms, g.settle);
    SCOPED_TRACE(::testing::Message() << test::screen_name(g.screen) << " at " << goal.mbit << " Mbit/s: "
                                      << f.mean_per_s << " new pictures/s (least " << f.least_per_s << "), gap "
                                      << f.gap_s << " s, read " << f.read << ", " << f.psnr_db << " dB, video "
                                      << f.video_share << " of the link");
    std::printf("%s %g Mbit/s: %.1f/s least %.0f gap %.2f s read %.3f psnr %.1f share %.3f age p95 %.2f s\n",
                std::string(test::screen_name(g.screen)).c_str(), goal.mbit, f.mean_per_s, f.least_per_s, f.gap_s,
                f.read, f.psnr_db, f.video_share, f.age_p95_s);
    EXPECT_LE(f.gap_s, 1.0);
    // No standing queue on the way: a picture reaches the viewer soon after it was captured
    // (noise, whose pictures at the floor take more than the link, may fill the router's
    // queue for a while).
    EXPECT_LE(f.age_p95_s, g.screen == Screen::noise ? kAgeMostOfNoise : kAgeMost);
    EXPECT_GE(f.read, g.screen == Screen::noise ? 0.9 : 0.95);
    EXPECT_GE(f.least_per_s, goal.least_per_s);
    EXPECT_GE(f.psnr_db, goal.psnr_db);
    // A picture short of sharp takes a good part of the link (it is not starved below it):
    // 40 % of a link up to 10 Mbit/s, 4 Mbit/s of a faster one.
    if (f.psnr_db < kSharp) EXPECT_GE(f.video_share * goal.mbit, std::min(0.4 * goal.mbit, 4.0));
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, VideoRateRig, ::testing::ValuesIn(kGoals),
                         [](const auto& info) { return std::string(test::screen_name(info.param.screen)); });

// Beside a download on a slow link: the picture of a heavy screen keeps moving at a quality
// that reads, and the transfer has at least half the link.
TEST(VideoRateRigBesideATransfer, TheHeavyScreenKeepsMovingAndTheTransferHasHalfTheLink) {
  struct Case {
    double mbit, least_per_s, psnr_db;
  };
  for (const Case c : {Case{1, 3, 28}, Case{2, 5, 34}}) {
    const Figures f = run(Screen::video_region, c.mbit, true, 7s, 2500ms);
    SCOPED_TRACE(::testing::Message() << c.mbit << " Mbit/s: " << f.mean_per_s << " new pictures/s (least "
                                      << f.least_per_s << "), gap " << f.gap_s << " s, transfer "
                                      << f.transfer_share << " of the link");
    std::printf("transfer %g Mbit/s: %.1f/s least %.0f gap %.2f s read %.3f psnr %.1f video %.3f transfer %.3f age p95 %.2f s\n",
                c.mbit, f.mean_per_s, f.least_per_s, f.gap_s, f.read, f.psnr_db, f.video_share, f.transfer_share,
                f.age_p95_s);
    EXPECT_GE(f.least_per_s, c.least_per_s);
    EXPECT_LE(f.gap_s, 1.0);
    EXPECT_GE(f.read, 0.95);
    EXPECT_GE(f.psnr_db, c.psnr_db);
    EXPECT_GE(f.transfer_share, 0.5);
  }
}

}  // namespace
}  // namespace tavo::remote::server
