// The road a user on a weak Wi-Fi or a phone's uplink takes: the program hosting its X11
// screen, our controller watching it in H.264 over a link shaped both ways (RoadLinkRig),
// on the host's LAN and beyond it. A picture counts when the viewer sees it change: every
// unit is decoded and the painter's stamp read back, and only a new stamp counts. The
// pictures keep coming during an upload and a download and after them, the LAN path's
// datagrams keep to the link (its shaper drops next to nothing), and a lossy link keeps its
// pictures.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include "base/waker.hpp"
#include "support/page_follow.hpp"
#include "support/road_link_rig.hpp"
#include "support/stamp_decoder.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

#define ROAD_OR_SKIP(rig)                                                                              \
  if (!(rig).error.empty()) {                                                                          \
    const char* ci_ = std::getenv("CI");                                                               \
    const bool may_skip_ = (rig).error.starts_with("network namespaces") ||                           \
                           ((rig).error.starts_with("Xvfb") && !(ci_ != nullptr && std::string(ci_) == "true")); \
    if (may_skip_) GTEST_SKIP() << (rig).error;                                                        \
    FAIL() << (rig).error;                                                                             \
  }

LinkImpairment shaped(std::uint32_t kbit, bool non_lan) {
  return LinkImpairment{.rate_kbit_a_to_b = kbit, .rate_kbit_b_to_a = kbit, .non_lan = non_lan};
}

// The new pictures our controller showed in each 5 s of a watch, the bits per second the
// video carried in each, and what ran beside it.
struct Watch {
  std::vector<int> per_5s;
  std::vector<double> bits_per_5s;
  std::optional<Result<void>> upload;
  std::optional<Result<remote::client::DownloadResult>> download;
  Clock::duration transfer_began{}, transfer_ended{};  // since the watch's start
};

enum class Beside { nothing, upload, download };

// Reads the painter's stamp of a decoded picture of the whole screen.
std::optional<StampDecoder::Stamp> painter_stamp(const std::uint8_t* luma, std::size_t stride, std::uint32_t width) {
  const auto stamp = XPainter::read_stamp(luma, stride, width, RoadLinkRig::kWidth);
  if (!stamp) return std::nullopt;
  return StampDecoder::Stamp{*stamp, XPainter::age_ms(*stamp)};
}

// Watches for `length`, decoding every unit and counting new pictures per 5 s; the transfer
// `beside` starts at `transfer_at`.
Watch watch(RoadLinkRig& rig, Clock::duration length, Beside beside = Beside::nothing,
            Clock::duration transfer_at = 10s) {
  StampDecoder decoder(painter_stamp);
  const auto start = Clock::now();
  Watch w = rig.on_client([](RoadLinkRig& r, StampDecoder& decoder, Clock::time_point start, Clock::duration length,
                             Beside beside, Clock::duration transfer_at) -> asio::awaitable<Watch> {
    Watch w;
    auto& store = *r.session->media().frame_store();
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto subscription = store.subscribe_frames(waker);
    auto done = std::make_shared<bool>(false);
    const auto end = start + length;
    bool transfer_started = false;
    PageFollow page;
    while (Clock::now() < end && r.session->is_connected()) {
      if (beside != Beside::nothing && !transfer_started && Clock::now() - start >= transfer_at) {
        transfer_started = true;
        w.transfer_began = Clock::now() - start;
        asio::co_spawn(co_await asio::this_coro::executor,
                       [](RoadLinkRig& r, Watch& w, Beside beside, std::shared_ptr<bool> done,
                          std::shared_ptr<Waker> waker, Clock::time_point start) -> asio::awaitable<void> {
                         if (beside == Beside::upload) w.upload = co_await r.upload();
                         else w.download = co_await r.download();
                         w.transfer_ended = Clock::now() - start;
                         *done = true;
                         waker->poke();
                       }(r, w, beside, done, waker, start),
                       asio::detached);
      }
      co_await waker->wait_until(std::min(end, Clock::now() + 500ms));
      page.take(*r.session, [&](const std::vector<std::uint8_t>& packet, std::uint32_t) {
        decoder.push(std::vector<std::uint8_t>(packet.begin() + 20, packet.end()));
      });
    }
    // A transfer still running is waited for (bounded by its own time-outs) before the
    // watch's state goes.
    for (const auto until = Clock::now() + 240s; transfer_started && !*done && Clock::now() < until;)
      co_await waker->wait_until(std::min(until, Clock::now() + 500ms));
    co_return w;
  }(rig, decoder, start, length, beside, transfer_at));
  decoder.settle();
  w.per_5s = pictures_per(decoder.shown(), start, start + length, 5s);
  const auto units = decoder.units();
  for (auto at = start; at + 5s <= start + length; at += 5s) w.bits_per_5s.push_back(video_bits_per_second(units, at, at + 5s));
  return w;
}

template <class T>
std::string windows(const std::vector<T>& per_5s) {
  std::string out;
  for (T n : per_5s) out += std::to_string(static_cast<std::int64_t>(n)) + " ";
  return out;
}

// Each 5 s window from `from` to `to` (seconds into the watch) has at least `least` new pictures.
void expect_pictures(const Watch& w, Clock::duration from, Clock::duration to, int least) {
  std::cerr << "new pictures per 5 s: " << windows(w.per_5s) << "\nvideo bit/s per 5 s: " << windows(w.bits_per_5s) << "\n";
  const auto first = static_cast<std::size_t>(from / 5s), last = std::min(w.per_5s.size(), static_cast<std::size_t>(to / 5s));
  for (std::size_t i = first; i < last; ++i)
    EXPECT_GE(w.per_5s[i], least) << "between " << i * 5 << " and " << i * 5 + 5 << " s; per 5 s: " << windows(w.per_5s);
}

// Once an upload has ended, the host's measure of the link comes back: the link is idle
// again, and a rate measured while the controller's acknowledgements waited behind the
// upload must not keep the video at a picture every few seconds. The user scrolls a page
// meanwhile (the whole screen moves twice a second), so the picture needs more than the
// upload left it. The upload is long enough (8 MiB at 1 Mbit/s) for the rate to be worn
// down on the way.
TEST(SlowRoad, PicturesComeBackAfterAnUploadBeyondTheLan) {
  RoadLinkRig rig(shaped(1000, true), RoadLinkRig::kFileBytes, 500ms);
  ROAD_OR_SKIP(rig);
  ASSERT_TRUE(rig.watch());
  const Watch w = watch(rig, 140s, Beside::upload, 10s);
  ASSERT_TRUE(w.upload) << "the upload never ended";
  ASSERT_TRUE(*w.upload) << w.upload->error();
  ASSERT_LT(w.transfer_ended, 120s) << "the upload took the whole watch";
  EXPECT_TRUE(rig.session->is_connected());
  // Fifteen seconds after the upload the pictures are back (a worn-down rate lets about one
  // a second through).
  expect_pictures(w, w.transfer_ended + 15s, 140s, 8);
}

// On the LAN the video goes as datagrams, which no reading of the connection sees: the host
// learns the link from the controller and keeps to it, so the shaper drops next to nothing
// and the pictures arrive, at 1 and at 2 Mbit/s.
TEST(SlowRoad, TheLanPathsDatagramsKeepToTheLink) {
  for (const std::uint32_t kbit : {1000u, 2000u}) {
    SCOPED_TRACE(std::to_string(kbit) + " kbit/s");
    RoadLinkRig rig(shaped(kbit, false), 1u << 20);
    ROAD_OR_SKIP(rig);
    ASSERT_TRUE(rig.watch());
    const Watch w = watch(rig, 40s);
    EXPECT_TRUE(rig.session->is_connected());
    expect_pictures(w, 5s, 40s, 3);
    const auto shaper = rig.link->shaped(true);
    std::cerr << kbit << " kbit/s: per 5 s " << windows(w.per_5s) << "; shaper sent " << shaper.sent << " dropped "
              << shaper.dropped << "\n";
    ASSERT_GT(shaper.sent, 100u) << "the host's side of the link carried nothing";
    EXPECT_LE(static_cast<double>(shaper.dropped), 0.02 * static_cast<double>(shaper.sent + shaper.dropped))
        << shaper.dropped << " packets dropped, " << shaper.sent << " sent";
  }
}

// A transfer shares the link with the picture: pictures keep changing while it runs, at
// least 2 new ones a second at 2 Mbit/s and 1.6 at 1 Mbit/s in every 5 s, and it completes
// (a host built with the sanitizers on two busy cores makes 3-4 a second where a release
// build makes 20 and more; before, the picture stood still for tens of seconds). A
// download on the LAN and beyond it at 2 Mbit/s (the frames wait behind its pieces in the
// host's socket, which is no backpressure to lower the picture for); an upload beyond the
// LAN at 1 Mbit/s, whose own bytes the controller's acknowledgements of the picture wait
// behind on the way back (no queue of the host's either).
TEST(SlowRoad, PicturesKeepComingDuringATransfer) {
  struct Case {
    Beside transfer;
    std::uint32_t kbit;
    bool non_lan;
    std::uintmax_t file_bytes;
    Clock::duration length;
  };
  for (const Case& c : {Case{Beside::download, 2000, false, 4u << 20, 45s}, Case{Beside::download, 2000, true, 4u << 20, 45s},
                        Case{Beside::upload, 1000, true, 2u << 20, 60s}}) {
    SCOPED_TRACE(std::string(c.transfer == Beside::upload ? "an upload " : "a download ") + std::to_string(c.kbit) +
                 " kbit/s " + (c.non_lan ? "beyond the LAN" : "on the LAN"));
    RoadLinkRig rig(shaped(c.kbit, c.non_lan), c.file_bytes);
    ROAD_OR_SKIP(rig);
    ASSERT_TRUE(rig.watch());
    const Watch w = watch(rig, c.length, c.transfer, 5s);
    if (c.transfer == Beside::upload) {
      ASSERT_TRUE(w.upload) << "the upload never ended";
      ASSERT_TRUE(*w.upload) << w.upload->error();
    } else {
      ASSERT_TRUE(w.download) << "the download never ended";
      ASSERT_TRUE(*w.download) << w.download->error();
    }
    EXPECT_TRUE(rig.session->is_connected());
    expect_pictures(w, w.transfer_began + 5s, std::min<Clock::duration>(w.transfer_ended, c.length), c.kbit >= 2000 ? 10 : 8);
  }
}

// 1 % of the packets lost each way: the pictures keep coming for the whole watch.
TEST(SlowRoad, PicturesKeepComingOnALossyLink) {
  LinkImpairment lossy = shaped(2000, false);
  lossy.loss = 0.01;
  RoadLinkRig rig(lossy, 1u << 20);
  ROAD_OR_SKIP(rig);
  ASSERT_TRUE(rig.watch());
  const Watch w = watch(rig, 60s);
  EXPECT_TRUE(rig.session->is_connected());
  expect_pictures(w, 5s, 60s, 3);
}

}  // namespace
}  // namespace tavo::test

