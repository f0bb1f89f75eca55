// The road a user on a weak Wi-Fi or a phone's uplink takes: the program hosting its X11
// screen, our controller watching it in H.264 over a link shaped both ways (RoadLinkRig),
// on the host's LAN and beyond it. The pictures keep coming after an upload and during a
// download, the LAN path's datagrams keep to the link (its shaper drops next to nothing),
// and a lossy link keeps its pictures.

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

// The units our controller received in each 5 s of a watch, and what ran beside it.
struct Watch {
  std::vector<int> per_5s;
  std::optional<Result<void>> upload;
  std::optional<Result<remote::client::DownloadResult>> download;
  Clock::duration transfer_began{}, transfer_ended{};  // since the watch's start
};

enum class Beside { nothing, upload, download };

// Watches for `length`, counting units per 5 s; the transfer `beside` starts at `transfer_at`.
Watch watch(RoadLinkRig& rig, Clock::duration length, Beside beside = Beside::nothing,
            Clock::duration transfer_at = 10s) {
  return rig.on_client([](RoadLinkRig& r, Clock::duration length, Beside beside,
                          Clock::duration transfer_at) -> asio::awaitable<Watch> {
    Watch w;
    w.per_5s.assign(static_cast<std::size_t>(length / 5s), 0);
    auto& store = *r.session->media().frame_store();
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto subscription = store.subscribe_frames(waker);
    auto done = std::make_shared<bool>(false);
    const auto start = Clock::now(), end = start + length;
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
      page.take(*r.session, [&](const std::vector<std::uint8_t>&, std::uint32_t) {
        const auto at = Clock::now() - start;
        ++w.per_5s[std::min(w.per_5s.size() - 1, static_cast<std::size_t>(at / 5s))];
      });
    }
    // A transfer still running is waited for (bounded by its own time-outs) before the
    // watch's state goes.
    for (const auto until = Clock::now() + 240s; transfer_started && !*done && Clock::now() < until;)
      co_await waker->wait_until(std::min(until, Clock::now() + 500ms));
    co_return w;
  }(rig, length, beside, transfer_at));
}

std::string windows(const std::vector<int>& per_5s) {
  std::string out;
  for (int n : per_5s) out += std::to_string(n) + " ";
  return out;
}

// Each 5 s window from `from` to `to` (seconds into the watch) has at least `least` units.
void expect_pictures(const Watch& w, Clock::duration from, Clock::duration to, int least) {
  std::cerr << "pictures per 5 s: " << windows(w.per_5s) << "\n";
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

// A download shares the link with the picture, on the LAN and beyond it: pictures keep
// coming while it runs, and it completes.
TEST(SlowRoad, PicturesKeepComingDuringADownload) {
  for (const bool non_lan : {false, true}) {
    SCOPED_TRACE(non_lan ? "beyond the LAN" : "on the LAN");
    RoadLinkRig rig(shaped(2000, non_lan), 4u << 20);
    ROAD_OR_SKIP(rig);
    ASSERT_TRUE(rig.watch());
    const Watch w = watch(rig, 45s, Beside::download, 5s);
    ASSERT_TRUE(w.download) << "the download never ended";
    ASSERT_TRUE(*w.download) << w.download->error();
    EXPECT_TRUE(rig.session->is_connected());
    expect_pictures(w, w.transfer_began + 5s, std::min<Clock::duration>(w.transfer_ended, 45s), 3);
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

