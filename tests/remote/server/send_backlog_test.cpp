#include "remote/server/send_backlog.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using Time = SendBacklog::Time;

const Time kStart = Time{} + 1h;

// A link draining 250,000 bytes a second under a queue that never runs short: read every
// 50 ms, the peer acknowledging 12,500 bytes each time while the writer adds as much.
SendBacklog measured_at_250k(std::uint64_t queued = 40'000) {
  SendBacklog b;
  b.wrote(queued);
  for (int i = 0; i <= 12; ++i) {
    b.wrote(12'500);
    (void)b.observe({.acked = 12'500ull * static_cast<std::uint64_t>(i + 1), .queued = queued}, kStart + i * 50ms);
  }
  return b;
}

TEST(SendBacklog, MeasuresTheRateOnlyWhileTheQueueStaysBusy) {
  EXPECT_NEAR(measured_at_250k().rate(), 250'000, 1);

  // A queue that runs short between readings is the session's own pace, not the link's: the
  // rate stays the start rate, which that pace stays below.
  SendBacklog app_limited;
  for (int i = 0; i <= 12; ++i) {
    app_limited.wrote(2'000);
    (void)app_limited.observe({.acked = 2'000ull * static_cast<std::uint64_t>(i + 1), .queued = i % 2 ? 0u : 6'000u},
                              kStart + i * 50ms);
  }
  EXPECT_NEAR(app_limited.rate(), LinkRate::Settings{}.start, 1);
}

TEST(SendBacklog, ALinkThatDrainsEverythingAtTheEstimateRaisesIt) {
  // The session sends what the estimate lets go, and the link carries it off at once: its
  // queue runs short every time. The estimate steps up until the link is full.
  SendBacklog b;
  std::uint64_t acked = 0;
  Time now = kStart;
  for (int i = 0; i < 40; ++i, now += 50ms) {
    const auto bytes = static_cast<std::uint64_t>(b.rate() * 0.05);
    b.wrote(bytes);
    acked += bytes;
    (void)b.observe({.acked = acked, .queued = 0}, now);
  }
  EXPECT_GT(b.rate(), 4 * LinkRate::Settings{}.start);
}

TEST(SendBacklog, SpansWithDatagramsBesideTheTransportMeasureNothing) {
  // A link of 250,000 bytes a second whose datagrams take 100,000 of it: the transport's
  // queue stays busy and the peer acknowledges 150,000 a second, which is not the link's.
  const auto shared_link = [](SendBacklog& b, Time from, std::uint64_t acked) {
    for (int i = 0; i <= 12; ++i) {
      b.wrote(7'500);
      b.sent_datagrams(5'000, from + i * 50ms);
      (void)b.observe({.acked = acked + 7'500ull * static_cast<std::uint64_t>(i + 1), .queued = 40'000}, from + i * 50ms);
    }
  };
  SendBacklog unknown;
  unknown.wrote(40'000);
  shared_link(unknown, kStart, 0);
  EXPECT_NEAR(unknown.rate(), 150'000, 1);  // at least what the transport carried

  SendBacklog known = measured_at_250k();
  shared_link(known, kStart + 1s, 162'500);
  EXPECT_NEAR(known.rate(), 250'000, 1);
}

TEST(SendBacklog, DatagramsCountAsQueuedUntilTheLinkHasCarriedThem) {
  // Before the link has shown its rate they count at the start rate: a LAN peer whose video
  // goes as datagrams from the first frame is paced from the first frame.
  SendBacklog fresh;
  fresh.sent_datagrams(50'000, kStart);
  EXPECT_EQ(fresh.queued(), 50'000u);
  EXPECT_FALSE(fresh.video_may_go(0));
  (void)fresh.observe({.acked = 0, .queued = 0}, kStart + 400ms);
  EXPECT_EQ(fresh.queued(), 25'000u);

  // At 250,000 bytes a second, 10,000 in the transport: two frames of 50,000 as datagrams
  // fill the quarter second's 62,500, and the link carries them off at its rate.
  SendBacklog b = measured_at_250k(10'000);
  const Time last = kStart + 600ms;  // its last reading
  b.sent_datagrams(50'000, last);
  EXPECT_EQ(b.queued(), 60'000u);
  EXPECT_TRUE(b.video_may_go(0));
  b.sent_datagrams(50'000, last);
  EXPECT_EQ(b.queued(), 110'000u);
  EXPECT_FALSE(b.video_may_go(0));
  (void)b.observe({.acked = 162'500, .queued = 10'000}, last + 200ms);
  EXPECT_EQ(b.queued(), 60'000u);
  EXPECT_TRUE(b.video_may_go(0));
  (void)b.observe({.acked = 162'500, .queued = 10'000}, last + 1s);
  EXPECT_EQ(b.queued(), 10'000u);
}

TEST(SendBacklog, AFrameAtHandGoesWhenItFitsUnderTheBudgetOrTheLinkHasDrained) {
  // At 250,000 bytes a second the budget is 62,500 bytes.
  struct Case {
    std::uint64_t in_transport, control_waiting, frame;
    bool goes;
  } cases[] = {
      {40'000, 0, 20'000, true},
      {40'000, 0, 30'000, false},
      {40'000, 10'000, 20'000, false},
      {3'000, 0, 100'000, true},  // larger than the budget: it waits only for the link to drain
      {10'000, 0, 100'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_transport << " " << c.control_waiting << " " << c.frame);
    const SendBacklog b = measured_at_250k(c.in_transport);
    EXPECT_EQ(b.video_may_take(c.control_waiting, c.frame), c.goes);
  }
}

TEST(SendBacklog, VideoGoesWhileTheQueueIsUnderAQuarterSecond) {
  // At 250,000 bytes a second a quarter second is 62,500 bytes: what the transport holds,
  // the control items waiting for the writer, the frames it has not taken and the rest of a
  // record it is handing over in pieces all count.
  struct Case {
    std::uint64_t in_transport, control_waiting, video_waiting, held;
    bool goes;
  } cases[] = {
      {40'000, 0, 0, 0, true},
      {40'000, 20'000, 0, 0, true},
      {40'000, 20'000, 3'000, 0, false},
      {70'000, 0, 0, 0, false},
      {40'000, 0, 0, 3'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_transport << " " << c.control_waiting << " " << c.video_waiting << " "
                                      << c.held);
    SendBacklog b = measured_at_250k(c.in_transport);
    EXPECT_NEAR(static_cast<double>(b.budget()), 62'500, 1);
    b.video_queued(c.video_waiting);
    b.holding(c.held);
    EXPECT_EQ(b.video_may_go(c.control_waiting), c.goes);
    b.video_taken(c.video_waiting);
    b.holding(0);
    EXPECT_TRUE(b.video_may_go(0) || c.in_transport > 62'500);
  }
  // Before the link has shown a rate, a quarter second of the start rate may wait; bytes
  // written since the last reading count.
  SendBacklog fresh;
  (void)fresh.observe({.acked = 0, .queued = 0}, kStart);
  fresh.wrote(fresh.budget());
  EXPECT_TRUE(fresh.video_may_go(0));
  fresh.wrote(1);
  EXPECT_FALSE(fresh.video_may_go(0));
}

TEST(SendBacklog, AFramesWaitEndsWhenTheBytesAheadOfItHaveDrained) {
  SendBacklog b;
  b.wrote(1'000);                     // a reply ahead of the frames
  b.wrote_frame(7, 5'000, kStart);        // bytes 1,000..6,000
  b.wrote_frame(8, 5'000, kStart + 5ms);  // bytes 6,000..11,000
  EXPECT_TRUE(b.observe({.acked = 0, .queued = 11'000}, kStart + 10ms).empty());
  const auto first = b.observe({.acked = 1'000, .queued = 10'000}, kStart + 40ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 7u);
  EXPECT_EQ(first[0].bytes, 5'000u);
  EXPECT_EQ(first[0].waited, 40ms);
  EXPECT_TRUE(b.observe({.acked = 3'000, .queued = 8'000}, kStart + 60ms).empty());
  // A reading the writer only notes keeps the frame's turn for the next observation.
  b.note({.acked = 11'000, .queued = 0}, kStart + 90ms);
  EXPECT_EQ(b.queued(), 0u);
  const auto second = b.observe({.acked = 11'000, .queued = 0}, kStart + 95ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].seq, 8u);
  EXPECT_EQ(second[0].waited, 85ms);
  EXPECT_EQ(b.queued(), 0u);
}

// The controller's word on what it received of the video sent as datagrams: the link's
// rate where the connection carries next to nothing.
TEST(SendBacklog, WhatTheControllerReceivedOfTheDatagramsTellsTheLinksRate) {
  struct Case {
    const char* name;
    double sent_per_second;      // video sent as datagrams, steadily
    double received_per_second;  // what the controller says it received
    bool rises, falls;
  } cases[] = {
      // 200,000 a second sent into a link of 125,000: the link is full at what it carried.
      {"less received than sent", 200'000, 120'000, false, true},
      // All of it received while the sender kept to the estimate: the link may carry more.
      {"all received at the estimate", 60'000, 60'000, true, false},
      // 1 % lost on the way is no full link.
      {"a little lost", 60'000, 59'000, true, false},
      // Little sent (a still picture): nothing learnt beyond what came.
      {"little sent", 5'000, 5'000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBacklog b;
    const double start = b.rate();
    Time now = kStart;
    for (int i = 0; i < 30; ++i, now += 50ms) {
      const auto bytes = static_cast<std::uint64_t>(c.sent_per_second * 0.05);
      b.sent_datagrams(bytes, now);
      b.video_sent(bytes, now);
    }
    b.controller_received(c.received_per_second, now);
    if (c.rises) EXPECT_GT(b.rate(), start * 1.2);
    if (c.falls) EXPECT_NEAR(b.rate(), c.received_per_second, c.received_per_second * 0.05);
    if (!c.rises && !c.falls) EXPECT_NEAR(b.rate(), start, 1);
  }
}

TEST(SendBacklog, VideoGoesBeforeALargeRecordWhileUnderItsShare) {
  SendBacklog b;
  EXPECT_FALSE(b.video_first());  // nothing large went: control items go first as always
  EXPECT_FALSE(b.video_may_go(10'000'000));
  Time now = kStart;
  std::uint64_t video = 0, bulk = 0;
  // The writer takes video first when it says so, else the large record, for 10 s.
  for (int i = 0; i < 1000; ++i, now += 10ms) {
    if (b.video_first()) {
      b.video_sent(5'000, now);
      video += 5'000;
    } else {
      b.wrote_bulk(30'000, now);
      bulk += 30'000;
    }
  }
  const double share = static_cast<double>(video) / static_cast<double>(video + bulk);
  EXPECT_NEAR(share, SendBacklog::kVideoShare, 0.05);
  EXPECT_TRUE(b.sharing_with_bulk());
  // While video goes first, the control bytes waiting behind it hold it back no more.
  while (!b.video_first()) b.wrote_bulk(30'000, now);
  EXPECT_TRUE(b.video_may_go(10'000'000));
}

}  // namespace
}  // namespace tavo::remote::server
