// The road a user on a weak Wi-Fi or a phone's uplink takes: the program hosting its X11
// screen, our controller watching it in H.264 over a link shaped both ways (RoadLinkRig),
// on the host's LAN and beyond it. A picture counts when the viewer sees it change: every
// unit is decoded and the painter's stamp read back, and only a new stamp counts. The
// pictures keep coming during an upload and a download and after them, the LAN path's
// datagrams keep to the link (its shaper drops next to nothing), and a lossy link keeps its
// pictures; every transfer arrives whole. Each case paints a screen of the table a person
// meets (support/screens.hpp): the light desktop beside a download on the LAN and an
// upload, a video in a third of the screen beside a download beyond the LAN, a page
// scrolled whole after an upload, a full-screen video and noise on the LAN's datagrams, and
// a dragged window on a lossy link.
//
// How many pictures a second the host makes is the machine's as much as the program's (a
// host built with the sanitizers on two busy cores makes 3-4 where a release build makes 20
// and more), so these tests hold the picture to what does not depend on it: no gap beyond
// what a loaded machine keeps, and a rate measured against the same watch before its
// transfer. The figures themselves are BM_SlowRoad's (bench/slow_link_bench.cpp).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/file_digest.hpp"
#include "base/waker.hpp"
#include "support/page_follow.hpp"
#include "support/road_link_rig.hpp"
#include "support/stamp_decoder.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#define ROAD_OR_SKIP(rig)                                                                              \
  if (!(rig).error.empty()) {                                                                          \
    const char* ci_ = std::getenv("CI");                                                               \
    const bool may_skip_ = (rig).error.starts_with("network namespaces") ||                           \
                           ((rig).error.starts_with("Xvfb") && !(ci_ != nullptr && std::string(ci_) == "true")); \
    if (may_skip_) GTEST_SKIP() << (rig).error;                                                        \
    FAIL() << (rig).error;                                                                             \
  }

// The longest a loaded machine leaves the viewer without a new picture while the host works
// as it should; before the host kept to the link, a transfer held the picture still for tens
// of seconds.
constexpr auto kLongestGap = 4s;

LinkImpairment shaped(std::uint32_t kbit, bool non_lan) {
  return LinkImpairment{.rate_kbit_a_to_b = kbit, .rate_kbit_b_to_a = kbit, .non_lan = non_lan};
}

enum class Beside { nothing, upload, download };

// What our controller showed during a watch, and the transfer that ran beside it. Times
// are since the watch's start.
struct Watch {
  Clock::time_point start;
  Clock::duration length{};
  std::vector<StampDecoder::Shown> shown;
  std::vector<std::pair<Clock::time_point, std::size_t>> units;
  std::optional<Result<void>> upload;
  std::optional<Result<remote::client::DownloadResult>> download;
  Clock::duration transfer_began{}, transfer_ended{};

  // New pictures a second over [from, to).
  double rate(Clock::duration from, Clock::duration to) const {
    const auto n = std::count_if(shown.begin(), shown.end(),
                                 [&](const auto& s) { return s.at >= start + from && s.at < start + to; });
    return static_cast<double>(n) / std::chrono::duration<double>(to - from).count();
  }
  std::chrono::milliseconds gap(Clock::duration from, Clock::duration to) const {
    return longest_gap(shown, start + from, start + to);
  }
  // For a failure's message: the new pictures in each second of the watch.
  std::string per_second() const {
    std::string out;
    for (int n : pictures_per(shown, start, start + length, 1s)) out += std::to_string(n) + " ";
    return out;
  }
  // For a failure's message: the units (and their kilobytes) that arrived in each second.
  std::string units_per_second() const {
    const auto seconds = static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(length).count());
    std::vector<std::pair<int, std::size_t>> per(std::max<std::size_t>(seconds, 1));
    for (const auto& [at, bytes] : units) {
      if (at < start) continue;
      auto& p = per[std::min(per.size() - 1, static_cast<std::size_t>((at - start) / 1s))];
      ++p.first;
      p.second += bytes;
    }
    std::string out;
    for (const auto& [n, bytes] : per) out += std::to_string(n) + "/" + std::to_string(bytes / 1000) + "k ";
    return out;
  }
};

// Reads the painter's stamp of a decoded picture of the whole screen.
std::optional<StampDecoder::Stamp> painter_stamp(const std::uint8_t* luma, std::size_t stride, std::uint32_t width) {
  const auto stamp = XPainter::read_stamp(luma, stride, width, RoadLinkRig::kWidth);
  if (!stamp) return std::nullopt;
  return StampDecoder::Stamp{*stamp, XPainter::age_ms(*stamp)};
}

// Watches, decoding every unit. Without a transfer the watch lasts `length`; with one, the
// transfer `beside` starts at `transfer_at` and the watch lasts until `after` past its end
// (and at most `length`, the transfer's own time-outs bounding it).
Watch watch(RoadLinkRig& rig, Clock::duration length, Beside beside = Beside::nothing, Clock::duration transfer_at = 10s,
            Clock::duration after = 0s) {
  StampDecoder decoder(painter_stamp);
  Watch w = rig.on_client([](RoadLinkRig& r, StampDecoder& decoder, Clock::duration length, Beside beside,
                             Clock::duration transfer_at, Clock::duration after) -> asio::awaitable<Watch> {
    Watch w;
    w.start = Clock::now();
    auto& store = *r.session->media().frame_store();
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto subscription = store.subscribe_frames(waker);
    auto done = std::make_shared<bool>(false);
    auto end = w.start + length;
    bool transfer_started = false;
    PageFollow page;
    while (Clock::now() < end && r.session->is_connected()) {
      if (beside != Beside::nothing && !transfer_started && Clock::now() - w.start >= transfer_at) {
        transfer_started = true;
        w.transfer_began = Clock::now() - w.start;
        asio::co_spawn(co_await asio::this_coro::executor,
                       [](RoadLinkRig& r, Watch& w, Beside beside, std::shared_ptr<bool> done,
                          std::shared_ptr<Waker> waker) -> asio::awaitable<void> {
                         if (beside == Beside::upload) w.upload = co_await r.upload();
                         else w.download = co_await r.download();
                         w.transfer_ended = Clock::now() - w.start;
                         *done = true;
                         waker->poke();
                       }(r, w, beside, done, waker),
                       asio::detached);
      }
      if (*done) end = std::min(end, w.start + w.transfer_ended + after);
      co_await waker->wait_until(std::min(end, Clock::now() + 500ms));
      page.take(*r.session, [&](const std::vector<std::uint8_t>& packet, std::uint32_t) {
        decoder.push(std::vector<std::uint8_t>(packet.begin() + 20, packet.end()));
      });
    }
    w.length = std::min(Clock::now(), end) - w.start;
    // A transfer still running is waited for (bounded by its own time-outs) before the
    // watch's state goes.
    for (const auto until = Clock::now() + 240s; transfer_started && !*done && Clock::now() < until;)
      co_await waker->wait_until(std::min(until, Clock::now() + 500ms));
    co_return w;
  }(rig, decoder, length, beside, transfer_at, after));
  decoder.settle();
  w.shown = decoder.shown();
  w.units = decoder.units();
  return w;
}

// The transfer of the watch ended, and its bytes are those of the file on the other side.
void expect_whole_transfer(const RoadLinkRig& rig, const Watch& w) {
  if (w.upload || !w.download) {
    ASSERT_TRUE(w.upload) << "the upload never ended";
    ASSERT_TRUE(*w.upload) << w.upload->error();
    std::optional<fs::path> placed;
    for (const auto& e : fs::recursive_directory_iterator(rig.host_home()))
      if (e.path().filename() == "upload.bin") placed = e.path();
    ASSERT_TRUE(placed) << "no upload.bin in the host's home";
    EXPECT_EQ(sha256_file_hex(*placed), sha256_file_hex(rig.upload_file()));
  } else {
    ASSERT_TRUE(*w.download) << w.download->error();
    EXPECT_EQ(sha256_file_hex((*w.download)->path), sha256_file_hex(rig.host_file()));
  }
}

// The longest a loaded machine takes to show the first picture of a watch: the host's first
// grab and key frame, not yet the link's doing.
constexpr auto kFirstPictureWithin = 30s;

// The pictures from `from` to `to` of the watch come with no gap beyond what a loaded machine
// keeps, counted from the first picture where that came later than `from`.
void expect_no_long_gap(const Watch& w, Clock::duration from, Clock::duration to) {
  std::cerr << "new pictures per second: " << w.per_second() << "\n";
  const Clock::duration first = w.shown.empty() ? w.length : w.shown.front().at - w.start;
  ASSERT_LE(first, kFirstPictureWithin) << "units per second: " << w.units_per_second();
  from = std::max(from, first);
  EXPECT_LE(w.gap(from, to), kLongestGap) << "between " << from / 1s << " and " << to / 1s
                                          << " s; new pictures per second: " << w.per_second()
                                          << "; units per second: " << w.units_per_second();
}

// Once an upload has ended, the host's measure of the link comes back: the link is idle
// again, and a rate measured while the controller's acknowledgements waited behind the
// upload must not keep the video at a picture every few seconds. The user scrolls a page
// meanwhile (the whole screen moves by a third twice a second), so the picture needs more
// than the upload left it. The upload is long enough (8 MiB at 1 Mbit/s) for the rate to be worn
// down on the way. After it, the pictures come again as often as before it (a worn-down
// rate let about one a second through).
TEST(SlowRoad, PicturesComeBackAfterAnUploadBeyondTheLan) {
  RoadLinkRig rig(shaped(1000, true), RoadLinkRig::kFileBytes, Screen::page_scroll);
  ROAD_OR_SKIP(rig);
  ASSERT_TRUE(rig.watch());
  const Watch w = watch(rig, 260s, Beside::upload, 12s, 35s);
  expect_whole_transfer(rig, w);
  EXPECT_TRUE(rig.session->is_connected());
  ASSERT_GE(w.length, w.transfer_ended + 35s) << "the upload took the whole watch";
  const double before = w.rate(2s, w.transfer_began);
  const double after = w.rate(w.transfer_ended + 15s, w.length);
  EXPECT_GE(after, 0.5 * before) << "new pictures a second before the upload " << before << ", after it " << after
                                 << "; per second: " << w.per_second();
  expect_no_long_gap(w, w.transfer_ended + 15s, w.length);
}

// On the LAN the video goes as datagrams, which no reading of the connection sees: the host
// learns the link from the controller and keeps to it, so the shaper drops next to nothing
// and the pictures arrive, at 1 and at 2 Mbit/s, on screens that would take more than the
// link (a video on the whole screen, noise).
TEST(SlowRoad, TheLanPathsDatagramsKeepToTheLink) {
  struct Case {
    std::uint32_t kbit;
    Screen screen;
  };
  for (const Case& c : {Case{1000, Screen::full_video}, Case{2000, Screen::noise}}) {
    const std::uint32_t kbit = c.kbit;
    SCOPED_TRACE(std::to_string(kbit) + " kbit/s, " + std::string(screen_name(c.screen)));
    RoadLinkRig rig(shaped(kbit, false), 1u << 20, c.screen);
    ROAD_OR_SKIP(rig);
    ASSERT_TRUE(rig.watch());
    const Watch w = watch(rig, 30s);
    EXPECT_TRUE(rig.session->is_connected());
    expect_no_long_gap(w, 5s, w.length);
    const auto shaper = rig.link->shaped(true);
    std::cerr << kbit << " kbit/s: shaper sent " << shaper.sent << " dropped " << shaper.dropped << "\n";
    ASSERT_GT(shaper.sent, 100u) << "the host's side of the link carried nothing";
    EXPECT_LE(static_cast<double>(shaper.dropped), 0.02 * static_cast<double>(shaper.sent + shaper.dropped))
        << shaper.dropped << " packets dropped, " << shaper.sent << " sent";
  }
}

// A transfer shares the link with the picture: pictures keep changing while it runs, with no
// long gap and at least a quarter as often as before it, and it arrives whole. A download on
// the LAN and beyond it at 2 Mbit/s (the frames wait behind its pieces in the host's socket,
// which is no backpressure to lower the picture for), the one beyond the LAN beside a video
// in a third of the screen, which needs more than the transfer leaves it; an upload beyond
// the LAN at 1 Mbit/s, whose own bytes the controller's acknowledgements of the picture wait
// behind on the way back (no queue of the host's either).
TEST(SlowRoad, PicturesKeepComingDuringATransfer) {
  struct Case {
    Beside transfer;
    std::uint32_t kbit;
    bool non_lan;
    std::uintmax_t file_bytes;
    Screen screen;
  };
  for (const Case& c : {Case{Beside::download, 2000, false, 4u << 20, Screen::light_desktop},
                        Case{Beside::download, 2000, true, 4u << 20, Screen::video_region},
                        Case{Beside::upload, 1000, true, 2u << 20, Screen::light_desktop}}) {
    SCOPED_TRACE(std::string(c.transfer == Beside::upload ? "an upload " : "a download ") + std::to_string(c.kbit) +
                 " kbit/s " + (c.non_lan ? "beyond the LAN, " : "on the LAN, ") + std::string(screen_name(c.screen)));
    RoadLinkRig rig(shaped(c.kbit, c.non_lan), c.file_bytes, c.screen);
    ROAD_OR_SKIP(rig);
    ASSERT_TRUE(rig.watch());
    const Watch w = watch(rig, 150s, c.transfer, 10s);
    expect_whole_transfer(rig, w);
    EXPECT_TRUE(rig.session->is_connected());
    const auto from = w.transfer_began + 5s, to = std::min(w.transfer_ended, w.length);
    ASSERT_GT(to, from + 5s) << "the transfer ended before it could be watched";
    expect_no_long_gap(w, from, to);
    const double before = w.rate(2s, w.transfer_began), during = w.rate(from, to);
    EXPECT_GE(during, 0.25 * before) << "new pictures a second before the transfer " << before << ", during it "
                                     << during << "; per second: " << w.per_second();
  }
}

// 1 % of the packets lost each way: the pictures of a window dragged across a page keep
// coming for the whole watch.
TEST(SlowRoad, PicturesKeepComingOnALossyLink) {
  LinkImpairment lossy = shaped(2000, false);
  lossy.loss = 0.01;
  RoadLinkRig rig(lossy, 1u << 20, Screen::window_drag);
  ROAD_OR_SKIP(rig);
  ASSERT_TRUE(rig.watch());
  const Watch w = watch(rig, 40s);
  EXPECT_TRUE(rig.session->is_connected());
  expect_no_long_gap(w, 5s, w.length);
}

}  // namespace
}  // namespace tavo::test
