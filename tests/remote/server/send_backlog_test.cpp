#include "remote/server/send_backlog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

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
    b.observe({.acked = 12'500ull * static_cast<std::uint64_t>(i + 1), .queued = queued}, kStart + i * 50ms);
  }
  return b;
}

TEST(SendBacklog, MeasuresTheRateOnlyWhileTheQueueStaysBusy) {
  EXPECT_NEAR(measured_at_250k().rate().bytes_per_second(), 250'000, 1);

  // A queue that runs short between readings is the session's own pace, not the link's: the
  // rate is not taken down to that pace (40,000 a second); the link has room, so it may rise,
  // to no more than a step beyond the pace.
  SendBacklog app_limited;
  for (int i = 0; i <= 12; ++i) {
    app_limited.wrote(2'000);
    app_limited.observe({.acked = 2'000ull * static_cast<std::uint64_t>(i + 1), .queued = i % 2 ? 0u : 6'000u},
                              kStart + i * 50ms);
  }
  EXPECT_GE(app_limited.rate().bytes_per_second(), LinkRate::Settings{}.start.bytes_per_second());
  EXPECT_LE(app_limited.rate().bytes_per_second(), std::max(LinkRate::Settings{}.start.bytes_per_second(), LinkRate::Settings{}.headroom * 40'000));
}

// The session sends what the estimate lets go for `spans` readings 50 ms apart from kStart,
// and the link carries it off at once: its queue runs short every time. The time of the
// last reading goes to `now`.
SendBacklog drained_at_the_estimate(int spans, Time& now) {
  SendBacklog b;
  std::uint64_t acked = 0;
  now = kStart;
  for (int i = 0; i < spans; ++i, now += 50ms) {
    const auto bytes = static_cast<std::uint64_t>(b.rate().bytes_per_second() * 0.05);
    b.wrote(bytes);
    acked += bytes;
    b.observe({.acked = acked, .queued = 0}, now);
  }
  return b;
}

TEST(SendBacklog, ALinkThatDrainsEverythingAtTheEstimateRaisesIt) {
  // The estimate steps up until the link is full.
  Time now;
  const SendBacklog b = drained_at_the_estimate(40, now);
  EXPECT_GT(b.rate().bytes_per_second(), 4 * LinkRate::Settings{}.start.bytes_per_second());
}

TEST(SendBacklog, SpansWithDatagramsBesideTheTransportMeasureNothing) {
  // A link of 250,000 bytes a second whose datagrams take 100,000 of it: the transport's
  // queue stays busy and the peer acknowledges 150,000 a second, which is not the link's.
  const auto shared_link = [](SendBacklog& b, Time from, std::uint64_t acked) {
    for (int i = 0; i <= 12; ++i) {
      b.wrote(7'500);
      b.sent_datagrams(5'000, from + i * 50ms);
      b.observe({.acked = acked + 7'500ull * static_cast<std::uint64_t>(i + 1), .queued = 40'000}, from + i * 50ms);
    }
  };
  SendBacklog unknown;
  unknown.wrote(40'000);
  shared_link(unknown, kStart, 0);
  EXPECT_NEAR(unknown.rate().bytes_per_second(), 150'000, 1);  // at least what the transport carried

  SendBacklog known = measured_at_250k();
  shared_link(known, kStart + 1s, 162'500);
  EXPECT_NEAR(known.rate().bytes_per_second(), 250'000, 1);
}

TEST(SendBacklog, DatagramsCountAsQueuedUntilTheLinkHasCarriedThem) {
  // Before the link has shown its rate they count at the start rate: a LAN peer whose video
  // goes as datagrams from the first frame is paced from the first frame.
  SendBacklog fresh;
  fresh.sent_datagrams(50'000, kStart);
  EXPECT_EQ(fresh.queued(), 50'000u);
  EXPECT_FALSE(fresh.video_may_go(0));
  fresh.observe({.acked = 0, .queued = 0}, kStart + 400ms);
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
  b.observe({.acked = 162'500, .queued = 10'000}, last + 200ms);
  EXPECT_EQ(b.queued(), 60'000u);
  EXPECT_TRUE(b.video_may_go(0));
  b.observe({.acked = 162'500, .queued = 10'000}, last + 1s);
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

TEST(SendBacklog, AStepAboveWhatTheLinkCarriedLetsNoMoreWaitOnIt) {
  // The estimate steps up a span at a time while the link carries all, and stands a step
  // above what the link has shown until a queue takes it back. The datagrams let wait on the
  // link meanwhile are a quarter second of what it carried, not of the step: a shaper whose
  // queue is a little longer drops none of them while the step is wrong.
  Time now;
  SendBacklog b = drained_at_the_estimate(20, now);
  const double shown = b.shown_rate().bytes_per_second();
  ASSERT_GT(b.rate().bytes_per_second(), 1.3 * shown);
  constexpr std::uint64_t kFrame = 2'000;
  int frames = 0;
  while (b.video_may_take(0, kFrame) && frames < 1000) {
    b.sent_datagrams(kFrame, now);
    ++frames;
  }
  EXPECT_LE(static_cast<double>(b.queued()), shown / 4 + kFrame);
  EXPECT_GE(static_cast<double>(b.queued()), shown / 4 - kFrame);
}

// The estimate may stand a step above the link. While the datagram frames meet no queue on
// the way, what was sent is taken to leave at the estimate; once one met a queue, the step
// is wrong for now, and what was sent is taken to leave at what the link has shown: taken
// at the step, the link would hold more than is counted, and more would be let go onto a
// shaper's short queue, which drops it. A frame that meets no queue again brings the step
// back.
TEST(SendBacklog, DatagramsCountAtWhatTheLinkShowedOnceAFrameMetAQueue) {
  Time now;
  SendBacklog b = drained_at_the_estimate(20, now);
  const double rate = b.rate().bytes_per_second(), shown = b.shown_rate().bytes_per_second();
  ASSERT_GT(rate, 1.3 * shown);
  std::uint32_t seq = 0;
  // A second for what waited to leave, a tiny frame acknowledged `trip` after it left, then
  // 40,000 bytes of datagrams, looked at 100 ms later: how much of them has left.
  const auto left_after = [&](std::chrono::milliseconds trip) {
    now += 1s;
    b.video_sent_as_datagrams(++seq, 10, 10, now);
    now += trip;
    b.controller_acked(seq, 0ms, Bitrate{}, now);
    b.sent_datagrams(40'000, now);
    now += 100ms;
    b.sent_datagrams(0, now);
    return 40'000.0 - static_cast<double>(b.queued());
  };
  EXPECT_NEAR(left_after(5ms), std::min(40'000.0, rate / 10), 2);
  EXPECT_NEAR(left_after(5ms + 60ms), shown / 10, 2);
  EXPECT_NEAR(left_after(5ms), std::min(40'000.0, rate / 10), 2);
}

// A frame too large for one burst of datagrams goes over the connection, which carries it
// at the link's whole rate for a moment (a quarter second's reading of it shows 250,000
// bytes a second); the datagram video beside it came at 150,000 a second. What the link
// has shown is what it carried over the controller's second, not that moment's rate added
// to the datagrams' second.
TEST(SendBacklog, AFrameOverTheConnectionBesideDatagramsCountsTheLinksTimeOnce) {
  SendBacklog b;
  std::uint64_t acked = 0, connection = 0;  // written, and acknowledged
  std::uint32_t seq = 0;
  Time t = kStart;
  for (int i = 0; i < 80; ++i, t += 50ms) {
    if (i % 20 == 0) {
      b.wrote(60'000);
      b.video_sent(++seq, 60'000, t);
      connection += 60'000;
    }
    // The link takes the connection's frame at 250,000 a second, 12,500 a reading.
    acked = std::min(connection, acked + 12'500);
    b.observe({.acked = acked, .queued = connection - acked, .in_flight = connection - acked}, t);
    b.video_sent_as_datagrams(++seq, 7'500, 7'500, t);
    b.controller_acked(seq, 1ms, Bitrate::of_bytes_per_second(210'000), t + 5ms);
  }
  EXPECT_LE(b.shown_rate().bytes_per_second(), 250'000 * 1.05);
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
  fresh.observe({.acked = 0, .queued = 0}, kStart);
  fresh.wrote(fresh.budget());
  EXPECT_TRUE(fresh.video_may_go(0));
  fresh.wrote(1);
  EXPECT_FALSE(fresh.video_may_go(0));
}

// Bytes that have left the host and wait only for their acknowledgement (the round trip, or
// acknowledgements slow on the way back behind an upload) are no queue of the host's: a
// span whose bytes all left is no full link but one with room, over which the estimate
// rises.
TEST(SendBacklog, BytesOnTheirWayAreNoQueueOfTheHosts) {
  // 250,000 bytes a second leave and are acknowledged a round trip later, 25,000 bytes
  // always on their way, none waiting: the estimate rises a step past what was carried.
  SendBacklog rising;
  std::uint64_t acked = 0;
  for (int i = 0; i <= 40; ++i) {
    rising.wrote(12'500);
    acked += 12'500;
    rising.observe({.acked = acked, .queued = 25'000, .in_flight = 25'000}, kStart + i * 50ms);
  }
  EXPECT_GT(rising.rate().bytes_per_second(), 300'000);
  EXPECT_LE(rising.rate().bytes_per_second(), LinkRate::Settings{}.headroom * 250'000 + 1);
  // The same with bytes waiting in the socket all along: the link is full at what it carried.
  SendBacklog full;
  acked = 0;
  for (int i = 0; i <= 40; ++i) {
    full.wrote(12'500);
    acked += 12'500;
    full.observe({.acked = acked, .queued = 45'000, .in_flight = 25'000}, kStart + i * 50ms);
  }
  EXPECT_NEAR(full.rate().bytes_per_second(), 250'000, 2'500);
}

// Video sent as datagrams, a frame every 50 ms for 3 s, and the controller's word on each:
// its acknowledgement comes `trip(i)` after frame i left, saying it received
// `received_per_second` lately. Frames for which `lost(i)` holds never arrive.
struct DatagramRun {
  double sent_per_second;
  double received_per_second;
  std::function<std::chrono::milliseconds(int)> trip;
  std::function<bool(int)> lost = [](int) { return false; };
  bool measured_first = false;  // the connection measured 250,000 a second just before
  double connection_per_second = 0;  // what the connection carries meanwhile
  std::optional<double> inbound_per_second;  // what comes the other way, where told
  double wire = 1;           // a frame's datagrams on the wire, against its bytes (headers, parity)
  double repairs_per_second = 0;  // repairs sent beside the frames
};

// The least rate seen over the run, and the rate at its end.
std::pair<double, double> rates_over(const DatagramRun& run) {
  SendBacklog b = run.measured_first ? measured_at_250k() : SendBacklog{};
  std::multimap<Time, std::function<void()>> events;
  // What comes the other way is known from the second before the frames.
  if (run.inbound_per_second) b.observe({.acked = 0, .received = 0}, kStart);
  constexpr int kFrames = 60;
  const auto bytes = static_cast<std::uint64_t>(run.sent_per_second * 0.05);
  const auto repairs = static_cast<std::uint64_t>(run.repairs_per_second * 0.05);
  const double wire = run.wire;
  for (int i = 0; i < kFrames; ++i) {
    const Time at = kStart + 1s + i * 50ms;
    const auto seq = static_cast<std::uint32_t>(i + 1);
    // The connection, read as the writer reads it, carries what the run says meanwhile.
    const std::uint64_t read_acked = (run.measured_first ? 162'500 : 0) +
                                     static_cast<std::uint64_t>(run.connection_per_second * 0.05 * i);
    std::optional<std::uint64_t> read_received;
    if (run.inbound_per_second) read_received = static_cast<std::uint64_t>(*run.inbound_per_second * (1 + 0.05 * i));
    events.emplace(at, [&b, bytes, repairs, wire, seq, at, read_acked, read_received] {
      b.observe({.acked = read_acked, .queued = 0, .received = read_received}, at);
      b.video_sent_as_datagrams(seq, bytes, static_cast<std::uint64_t>(static_cast<double>(bytes) * wire), at);
      if (repairs > 0) b.sent_datagrams(repairs, at);
    });
    if (run.lost(i)) continue;
    const Time acked = at + run.trip(i);
    events.emplace(acked, [&b, &run, seq, acked] { b.controller_acked(seq, 1ms, Bitrate::of_bytes_per_second(run.received_per_second), acked); });
  }
  double least = b.rate().bytes_per_second();
  for (auto& [at, event] : events) {
    event();
    least = std::min(least, b.rate().bytes_per_second());
  }
  return {least, b.rate().bytes_per_second()};
}

// Where the video goes as datagrams the connection carries next to nothing: the host learns
// the link from the controller's word on each frame. A queue that builds on the way means
// the link is full, at about what the controller received; no queue while the session kept
// to the estimate means the link may carry more. Loss alone, and a late word now and then,
// lower nothing.
TEST(SendBacklog, TheControllersWordOnDatagramFramesTellsTheLinksRate) {
  const double start = LinkRate::Settings{}.start.bytes_per_second();  // 62,500
  const auto steady = [](int) { return 5ms; };
  struct Case {
    const char* name;
    DatagramRun run;
    double least_at_least, least_at_most;  // the least rate over the run lies between
    double end_at_least, end_at_most;      // and the rate at its end
  } cases[] = {
      {"a queue that keeps building: full at about what came",
       {60'000, 40'000, [](int i) { return 5ms + i * 10ms; }}, 0.5 * start, 41'000, 0.5 * start, 41'000},
      {"a queue after the connection measured more brings the estimate down at once",
       {60'000, 40'000, [](int i) { return 5ms + i * 10ms; }, [](int) { return false; }, true}, 0.5 * start, 41'000,
       0.5 * start, 41'000},
      {"a queue met by frames sent before the cut cuts once, by half at most",
       {55'000, 2'000, [](int i) { return i >= 10 && i < 15 ? 200ms : 5ms; }, [](int i) { return i >= 15 && i < 20; }},
       0.5 * start - 1, 0.5 * start + 1, 0.5 * start, 1e9},
      {"a queue with all that was sent received is the way back's: it lowers nothing",
       {60'000, 60'000, [](int i) { return 5ms + i * 10ms; }}, start - 1, 1e9, start - 1, 1e9},
      {"the same while an upload comes the other way",
       {60'000, 60'000, [](int i) { return 5ms + i * 10ms; }, [](int) { return false; }, false, 0, 200'000},
       start - 1, 1e9, start - 1, 1e9},
      {"the same while nothing but the controller's word comes the other way: the link is full",
       {60'000, 60'000, [](int i) { return 5ms + i * 10ms; }, [](int) { return false; }, false, 0, 2'000},
       0.5 * start, 61'000, 0.5 * start, 61'000},
      {"a queue while the connection carries more beside: down to what both carried, no lower",
       {60'000, 40'000, [](int i) { return 5ms + i * 10ms; }, [](int) { return false; }, false, 100'000}, start - 1,
       1e9, 139'000, 1e9},
      {"a queue with all that was sent received while the connection carries more: the link is full",
       {60'000, 60'000, [](int i) { return 5ms + i * 10ms; }, [](int) { return false; }, true, 100'000}, 125'000,
       1e9, 125'000, 170'000},
      {"no queue while the session kept to the estimate: it rises", {55'000, 55'000, steady}, start - 1, 1e9,
       1.3 * start, 1e9},
      {"no queue while an upload comes the other way: no step, which a queue would not take back",
       {55'000, 55'000, steady, [](int) { return false; }, false, 0, 200'000}, start - 1, start + 1, start - 1,
       start + 1},
      {"1 in 20 frames lost, no queue: it rises all the same",
       {55'000, 52'000, steady, [](int i) { return i % 20 == 7; }}, start - 1, 1e9, 1.2 * start, 1e9},
      {"one late word is no queue", {55'000, 55'000, [](int i) { return i == 30 ? 400ms : 5ms; }}, start - 1, 1e9,
       1.3 * start, 1e9},
      {"video well short of the estimate (a calm picture), no queue: no step beyond what came",
       {35'000, 35'000, steady}, start - 1, start + 1, start - 1, start + 1},
      {"little sent (a still picture): nothing learnt", {5'000, 5'000, steady}, start - 1, start + 1, start - 1,
       start + 1},
      {"small units whose datagrams (headers, parity) are twice their bytes, no queue: it rises",
       {.sent_per_second = 28'000, .received_per_second = 28'000, .trip = steady, .wire = 2}, start - 1, 1e9,
       1.3 * start, 1e9},
      {"repairs beside the frames, however many, are no room the link showed",
       {.sent_per_second = 35'000, .received_per_second = 35'000, .trip = steady, .wire = 1.05,
        .repairs_per_second = 40'000},
       start - 1, start + 1, start - 1, start + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [least, end] = rates_over(c.run);
    EXPECT_GE(least, c.least_at_least);
    EXPECT_LE(least, c.least_at_most);
    EXPECT_GE(end, c.end_at_least);
    EXPECT_LE(end, c.end_at_most);
  }
}

// Video that fills its share of the estimate, as datagrams every `every` on a fast link with
// no queue, each frame's datagrams `wire` times its bytes (headers, parity), acknowledged
// 5 ms after it left with the controller's measure of what it received (`received`: the
// bytes that left, each with its time, and the moment of the word). The estimate at `until`.
struct FastLinkVideo {
  std::chrono::microseconds every;
  double wire;
  std::function<double(const std::deque<std::pair<Time, std::uint64_t>>&, Time)> received;
};

double estimate_after(const FastLinkVideo& v, std::chrono::milliseconds until) {
  SendBacklog b;
  std::multimap<Time, std::function<void()>> events;
  std::deque<std::pair<Time, std::uint64_t>> sent;
  std::uint32_t seq = 0;
  std::function<void(Time)> frame = [&](Time at) {
    const auto bytes = static_cast<std::uint64_t>(0.75 * b.rate().bytes_in(v.every));
    b.video_sent_as_datagrams(++seq, bytes, static_cast<std::uint64_t>(static_cast<double>(bytes) * v.wire), at);
    sent.emplace_back(at, bytes);
    const Time acked = at + 5ms;
    events.emplace(acked, [&, s = seq, acked] {
      b.controller_acked(s, 1ms, Bitrate::of_bytes_per_second(v.received(sent, acked)), acked);
    });
    if (at + v.every < kStart + until) events.emplace(at + v.every, [&, next = at + v.every] { frame(next); });
  };
  events.emplace(kStart, [&] { frame(kStart); });
  while (!events.empty() && events.begin()->first <= kStart + until) {
    auto event = std::move(events.begin()->second);
    events.erase(events.begin());
    event();
  }
  return b.rate().bytes_per_second();
}

// The controller's word on what it received measures a span that ended a while ago, so it
// always tells of less than was sent lately. Each frame that met no queue says the link
// carried what left in the quarter second before it, and the estimate rises a step on that,
// not on the older, lower measure: a fast link is found in a few seconds, not after every
// step has waited for the measure to catch up. At the start of a view the controller has
// measured nothing yet (its first span of half a second has not ended): the frames it
// acknowledged whole say the link carried them, and the estimate climbs from the first
// ones instead of standing at the start rate for that half second.
TEST(SendBacklog, VideoThatFillsItsShareOfAFastLinkRaisesTheEstimateWithoutWaitingForTheMeasure) {
  const double start = LinkRate::Settings{}.start.bytes_per_second();
  // The second that ended 200 ms ago.
  const auto second_ago = [](const std::deque<std::pair<Time, std::uint64_t>>& sent, Time now) {
    std::uint64_t bytes = 0;
    for (const auto& [at, n] : sent)
      if (at > now - 1200ms && at <= now - 200ms) bytes += n;
    return static_cast<double>(bytes);
  };
  // As the controller measures: spans of 450 ms from the first frame, the last one ended;
  // nothing before the first has.
  const auto spans = [](const std::deque<std::pair<Time, std::uint64_t>>& sent, Time now) {
    constexpr auto kSpan = 450ms;
    const auto ended = (now - sent.front().first) / kSpan;
    if (ended == 0) return 0.0;
    const Time to = sent.front().first + ended * kSpan;
    std::uint64_t bytes = 0;
    for (const auto& [at, n] : sent)
      if (at >= to - kSpan && at < to) bytes += n;
    return static_cast<double>(bytes) / std::chrono::duration<double>(kSpan).count();
  };
  EXPECT_GT(estimate_after({50ms, 1, second_ago}, 6s), 8 * start);
  // A 1080p picture of 60 a second: units of a few kilobytes, their datagrams 1.4 times their bytes.
  const FastLinkVideo view{16'667us, 1.4, spans};
  EXPECT_GT(estimate_after(view, 600ms), 2 * start);
  EXPECT_GT(estimate_after(view, 1s), 4 * start);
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
      b.video_sent(static_cast<std::uint32_t>(i + 1), 5'000, now);
      video += 5'000;
    } else {
      b.wrote_bulk(30'000, now);
      bulk += 30'000;
    }
  }
  const double share = static_cast<double>(video) / static_cast<double>(video + bulk);
  EXPECT_NEAR(share, SendBacklog::kVideoShare, 0.05);
  EXPECT_TRUE(b.sharing_with_bulk());
  // While video goes first, the control bytes waiting behind it hold it back no more, nor
  // does the rest of a transfer's record being handed over a piece at a time (the frame
  // goes before the transfer's next record).
  while (!b.video_first()) b.wrote_bulk(30'000, now);
  EXPECT_TRUE(b.video_may_go(10'000'000));
  b.holding(1'000'000);
  EXPECT_TRUE(b.video_may_go(10'000'000));
}

}  // namespace
}  // namespace tavo::remote::server

namespace tavo::remote::server {
namespace {

// Video over the connection at 200,000 bytes a second on a link with room to spare, read
// every 50 ms, and the controller's word on each frame that it received as much: the
// estimate follows what the link carried, once, and steps a little beyond it.
TEST(SendBacklog, VideoOverTheConnectionCountsOnceInWhatTheLinkCarried) {
  SendBacklog b;
  std::uint64_t acked = 0;
  Time now = kStart;
  for (std::uint32_t seq = 1; seq <= 80; ++seq, now += 50ms) {
    b.wrote(10'000);
    b.video_sent(seq, 10'000, now);
    acked += 10'000;
    b.observe({.acked = acked, .queued = 0}, now);
    if (seq > 2) b.controller_acked(seq - 2, 5ms, Bitrate::of_bytes_per_second(200'000), now);
  }
  // Counted twice (the transport's readings and the controller's word), the link would be
  // taken to carry 400,000.
  EXPECT_LE(b.rate().bytes_per_second(), LinkRate::Settings{}.headroom * 200'000 * 1.05);
  EXPECT_GE(b.rate().bytes_per_second(), 200'000 * 0.95);
}

// A light screen's video (300 bytes a picture) on a fast link that carries everything at
// once: the padding the backlog asks for finds the link's room without waiting for the
// video to fill it, and none is asked for beside a transfer or once the estimate reaches
// what the video may want.
TEST(SendBacklog, PaddingProbesAnIdleLinkUpwardToWhatTheVideoMayWant) {
  const Bitrate up_to{8'000'000};
  const auto probe = [&](bool pad) {
    SendBacklog b;
    std::uint64_t written = 0;
    Time now = kStart;
    for (std::uint32_t seq = 1; seq <= 150; ++seq, now += 33ms) {
      b.observe({.acked = written, .queued = 0}, now);
      std::uint64_t bytes = 300;
      if (pad) {
        const std::uint64_t padding = b.probe_padding(bytes, 0, up_to, now);
        EXPECT_LE(bytes + padding, b.budget() + 300);
        bytes += padding;
      }
      b.wrote(bytes);
      b.video_sent(seq, bytes, now);
      written += bytes;
    }
    return b;
  };
  const SendBacklog padded = probe(true);
  EXPECT_GE(padded.rate(), up_to.scaled(0.75));
  // Without it the estimate stays near the start rate: the video never fills it.
  EXPECT_LT(probe(false).rate(), up_to.scaled(0.25));

  SendBacklog there = probe(true);
  EXPECT_EQ(there.probe_padding(300, 0, there.rate(), kStart + 10s), 0u);
  SendBacklog beside = probe(false);
  beside.wrote_bulk(1'000'000, kStart + 5s);
  EXPECT_EQ(beside.probe_padding(300, 0, up_to, kStart + 5s + 10ms), 0u);
}

}  // namespace
}  // namespace tavo::remote::server
