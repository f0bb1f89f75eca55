// Video over the fast path: fragmenting with parity, the NACK codec, the retransmission
// cache, the reassembler's rules, and whole frames carried over a simulated lossy channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "proto/wire/le.hpp"
#include "remote/udp_fast/reassembler.hpp"
#include "remote/udp_fast/video.hpp"

namespace tavo::remote::udp_fast {
namespace {

using std::chrono::milliseconds;
namespace le = proto::wire::le;

udp::UdpSessionKey key() {
  udp::UdpSessionKey k{};
  k.fill(0x42);
  return k;
}

std::vector<std::uint8_t> frame_of(std::size_t n, std::uint32_t salt = 1) {
  std::vector<std::uint8_t> f(n);
  std::uint32_t x = salt * 2654435761U + 1;
  for (auto& b : f) {
    x = x * 1103515245U + 12345U;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return f;
}

// The host's sealer and the controller's opener of one session.
struct Path {
  std::shared_ptr<udp::TrpUdpCipher> host = *udp::TrpUdpCipher::create(key());
  std::shared_ptr<udp::TrpUdpCipher> controller = *udp::TrpUdpCipher::create(key());

  std::vector<Datagram> send(std::uint32_t seq, const std::vector<std::uint8_t>& f, std::uint8_t group) {
    return *fragment_and_seal_video_frame_with_fec(*host, seq, f, group);
  }
  // Opens a host datagram and feeds it; an empty outcome when it does not open.
  VideoPushOutcome feed(UdpVideoReassembler& r, Datagram d, SteadyTime now) {
    auto o = controller->open_datagram_in_place_detailed(udp::kDirToController, d);
    if (!o) return {};
    return r.push_datagram(o->kind, o->plaintext, now);
  }
};

// The fragment index of a sealed fragment (opened with a cipher of its own, so the
// controller's replay window does not see it).
std::uint16_t index_of(Path&, const Datagram& d) {
  auto o = (*udp::TrpUdpCipher::create(key()))->open_datagram(udp::kDirToController, d);
  return le::u16(&o->plaintext[4]);
}

// Feeds every datagram but the fragments in `lost`: the outcome that completed the frame
// (if any) and every NACK asked for on the way.
struct Fed {
  VideoPushOutcome done;
  std::vector<std::uint16_t> asked;
};
Fed feed_all_but(Path& p, UdpVideoReassembler& r, const std::vector<Datagram>& ds,
                 std::set<std::uint16_t> lost, SteadyTime t) {
  Fed fed;
  for (const auto& d : ds) {
    if (d[2] == udp::kind::video_fragment && lost.contains(index_of(p, d))) continue;
    auto o = p.feed(r, d, t);
    for (auto& n : o.nack_requests) fed.asked.insert(fed.asked.end(), n.indices.begin(), n.indices.end());
    if (o.completed_frame) fed.done = std::move(o);
  }
  return fed;
}

TEST(VideoFragments, CountsAndParityGroups) {
  struct Case {
    std::size_t len;
    std::uint8_t group;
    std::optional<std::size_t> data, parity;
  };
  const Case cases[] = {
      {1120, 4, 1, 0},           {1121, 2, 2, 1},  {10 * 1120, 4, 10, 3},
      {9 * 1120, 4, 9, 2},       {10 * 1120, 9, 10, 2},  {10 * 1120, 1, 10, 0},
      {10 * 1120, 0, 10, 0},     {0, 4, std::nullopt, std::nullopt},
      {1024 * 1120, 0, 1024, 0}, {1024 * 1120 + 1, 0, std::nullopt, std::nullopt},
  };
  Path p;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << " bytes, group " << int{c.group});
    auto out = fragment_and_seal_video_frame_with_fec(*p.host, 7, frame_of(c.len), c.group);
    ASSERT_EQ(out.has_value(), c.data.has_value());
    if (!out) continue;
    std::size_t data = 0, parity = 0;
    for (auto& d : *out) {
      ASSERT_LE(d.size(), 1168U);
      (d[2] == udp::kind::video_fragment ? data : parity)++;
      // Fragments first, then parity.
      if (d[2] == udp::kind::video_fragment) {
        EXPECT_EQ(parity, 0U);
      }
    }
    EXPECT_EQ(data, *c.data);
    EXPECT_EQ(parity, *c.parity);
  }
}

TEST(VideoFragments, GroupSizeForFrameSize) {
  struct Case {
    std::size_t len;
    std::uint8_t requested, used;
  };
  const Case cases[] = {{4479, 0, 0}, {4479, 3, 3}, {4480, 0, 8}, {4480, 1, 8}, {4480, 5, 5},
                        {31359, 2, 2}, {31360, 0, 4}, {31360, 3, 3}, {31360, 8, 4}, {31360, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(adjust_fec_group_for_frame(c.len, c.requested), c.used);
  }
}

TEST(VideoNackCodec, Table) {
  Path p;
  const std::uint16_t many[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto sealed = *seal_client_video_nack(*p.controller, 77, many);
  auto opened = p.host->open_datagram(udp::kDirToHost, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, udp::kind::video_nack);
  EXPECT_EQ(sealed.size(), 57U);
  auto nack = decode_video_nack_payload(opened->plaintext);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->frame_seq, 77U);
  EXPECT_EQ(nack->indices, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(seal_client_video_nack(*p.controller, 1, {}).error(), "empty NACK index list");

  struct Case {
    std::vector<std::uint8_t> payload;
    std::optional<std::vector<std::uint16_t>> indices;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 5, 0}, std::vector<std::uint16_t>{5}},               // count 0 reads as 1
      {{1, 0, 0, 0, 2, 5, 0}, std::nullopt},                                // announces 2, holds 1
      {{1, 0, 0, 0, 1, 5}, std::nullopt},                                   // 6 bytes
      {[] {
         std::vector<std::uint8_t> v{1, 0, 0, 0, 20};
         for (int i = 0; i < 8; ++i) v.insert(v.end(), {static_cast<std::uint8_t>(i), 0});
         return v;
       }(),
       std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}},  // count 20 reads as 8
  };
  for (const auto& c : cases) {
    auto n = decode_video_nack_payload(c.payload);
    ASSERT_EQ(n.has_value(), c.indices.has_value());
    if (n) {
      EXPECT_EQ(n->indices, *c.indices);
    }
  }
}

TEST(RtxCache, AgeBudgetAndRate) {
  const auto t0 = SteadyClock::now();
  UdpRtxSentCache cache(t0);
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(frame_of(3000));
  cache.record_sent_frame(5, frame, t0);

  auto frag = cache.fetch_for_rtx(5, 2, t0 + milliseconds(10));
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->size(), 8 + (3000 - 2240));
  EXPECT_TRUE(std::equal(frag->begin() + 8, frag->end(), frame->begin() + 2240));
  EXPECT_FALSE(cache.fetch_for_rtx(5, 3, t0));   // beyond the count
  EXPECT_FALSE(cache.fetch_for_rtx(6, 0, t0));   // never sent
  EXPECT_FALSE(cache.fetch_for_rtx(5, 0, t0 + milliseconds(651)));
  EXPECT_EQ(cache.refused_too_old(), 1U);

  // A budget of 262,144 bytes at first: fragments of 1128 bytes each run it out.
  UdpRtxSentCache tight(t0);
  tight.record_sent_frame(1, std::make_shared<const std::vector<std::uint8_t>>(frame_of(1024 * 1120)), t0);
  int served = 0;
  for (std::uint16_t i = 0; i < 300; ++i) served += tight.fetch_for_rtx(1, i, t0).has_value();
  EXPECT_EQ(served, 262144 / 1128);
  EXPECT_EQ(tight.refused_budget(), 300U - served);

  tight.update_bitrate_bps(1'000'000);
  EXPECT_EQ(tight.rate(), 131072);
  tight.update_bitrate_bps(12'000'000);
  EXPECT_DOUBLE_EQ(tight.rate(), 525000);
  tight.update_bitrate_bps(400'000'000);
  EXPECT_EQ(tight.rate(), 3145728);

  // A link of known rate holds repairs to a quarter of it, their burst too: on a link of
  // 125,000 bytes a second (1 Mbit/s) the floor above would be more than the whole link.
  tight.update_bitrate_bps(1'000'000);
  tight.update_link_rate(Bitrate{1'000'000});
  EXPECT_DOUBLE_EQ(tight.rate(), 31'250);
  UdpRtxSentCache slow(t0);
  slow.update_link_rate(Bitrate{1'000'000});
  slow.record_sent_frame(1, std::make_shared<const std::vector<std::uint8_t>>(frame_of(100 * 1120)), t0);
  int repaired = 0;
  for (std::uint16_t i = 0; i < 100; ++i) repaired += slow.fetch_for_rtx(1, i, t0 + milliseconds(1)).has_value();
  EXPECT_EQ(repaired, static_cast<int>(0.75 * 31'250) / 1128);
  // Half a second later the link's quarter has refilled half a second of repairs.
  int later = 0;
  for (std::uint16_t i = 0; i < 100; ++i) later += slow.fetch_for_rtx(1, i, t0 + milliseconds(501)).has_value();
  EXPECT_EQ(later, static_cast<int>((0.75 * 31'250 - repaired * 1128 + 0.5 * 31'250) / 1128));
  slow.update_link_rate(Bitrate{});  // not known: the bitrate's share alone again
  EXPECT_EQ(slow.rate(), 524288);

  // 32 frames are kept; the 33rd pushes the oldest out.
  for (std::uint32_t s = 100; s < 133; ++s) cache.record_sent_frame(s, frame, t0 + milliseconds(20));
  EXPECT_FALSE(cache.fetch_for_rtx(100, 0, t0 + milliseconds(30)));
  EXPECT_TRUE(cache.fetch_for_rtx(101, 0, t0 + milliseconds(30)));
}

TEST(Reassembler, WholeFrameAndSingleFragmentFrames) {
  Path p;
  UdpVideoReassembler r;
  const auto t = SteadyClock::now();
  const auto big = frame_of(5000, 3);
  VideoPushOutcome last;
  for (auto& d : p.send(1, big, 0)) last = p.feed(r, d, t);
  ASSERT_TRUE(last.completed_frame);
  EXPECT_EQ(*last.completed_frame, big);
  EXPECT_FALSE(last.recovered_by_fec || last.used_retransmission || last.dropped_frames);
  EXPECT_EQ(r.frames_in_table(), 0U);

  const auto small = frame_of(2048, 4);  // one fragment of up to 2048 bytes is accepted alone
  std::vector<std::uint8_t> payload(8);
  le::put32(&payload[0], 2);
  le::put16(&payload[6], 1);
  payload.insert(payload.end(), small.begin(), small.end());
  auto out = r.push_datagram(udp::kind::video_fragment, payload, t);
  ASSERT_TRUE(out.completed_frame);
  EXPECT_EQ(*out.completed_frame, small);
  payload.push_back(0);  // 2049 bytes
  le::put32(&payload[0], 3);
  EXPECT_FALSE(r.push_datagram(udp::kind::video_fragment, payload, t).completed_frame);
}

TEST(Reassembler, ParityRepairsOneLossPerGroup) {
  Path p;
  const auto t = SteadyClock::now();
  const auto f = frame_of(10 * 1120 - 300, 5);  // groups 0-3, 4-7, 8-9; the last fragment short
  for (std::uint16_t lost : {0, 3, 5, 9}) {
    SCOPED_TRACE(lost);
    UdpVideoReassembler r;
    auto fed = feed_all_but(p, r, p.send(10, f, 4), {lost}, t);
    ASSERT_TRUE(fed.done.completed_frame);
    EXPECT_EQ(*fed.done.completed_frame, f);
    EXPECT_TRUE(fed.done.recovered_by_fec);
  }
}

TEST(Reassembler, TwoLossesInAGroupWaitForRetransmission) {
  Path p;
  const auto t0 = SteadyClock::now();
  const auto f = frame_of(8 * 1120, 6);
  UdpRtxSentCache cache(t0);
  cache.record_sent_frame(20, std::make_shared<const std::vector<std::uint8_t>>(f), t0);
  UdpVideoReassembler r;
  auto fed = feed_all_but(p, r, p.send(20, f, 4), {1, 2}, t0);
  EXPECT_FALSE(fed.done.completed_frame);
  // The gap NACKs asked for both, once.
  const auto asked = fed.asked;
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{1, 2}));
  // The host answers from its cache as kind 9; the frame completes with a retransmission.
  VideoPushOutcome done;
  for (std::uint16_t i : asked) {
    auto rtx = *p.host->seal_datagram(udp::kind::video_rtx, udp::kDirToController,
                                      *cache.fetch_for_rtx(20, i, t0 + milliseconds(30)));
    auto o = p.feed(r, rtx, t0 + milliseconds(30));
    EXPECT_TRUE(o.nack_requests.empty());
    if (o.completed_frame) done = std::move(o);
  }
  ASSERT_TRUE(done.completed_frame);
  EXPECT_EQ(*done.completed_frame, f);
  EXPECT_TRUE(done.used_retransmission);
}

TEST(Reassembler, GapNacksLeaveTheNeighbourOfTheNewestTimeToArrive) {
  Path p;
  const auto t = SteadyClock::now();
  UdpVideoReassembler r;
  auto ds = p.send(1, frame_of(6 * 1120), 0);
  for (int i : {0, 1, 3}) EXPECT_TRUE(p.feed(r, ds[i], t).nack_requests.empty());
  auto o = p.feed(r, ds[4], t);
  ASSERT_EQ(o.nack_requests.size(), 1U);
  EXPECT_EQ(o.nack_requests[0], (VideoNack{1, {2}}));
  EXPECT_TRUE(p.feed(r, ds[5], t).nack_requests.empty());  // asked once only
}

// The frame with sequence `s` and `count` fragments, as raw payloads.
std::vector<std::uint8_t> fragment(std::uint32_t s, std::uint16_t index, std::uint16_t count,
                                   std::size_t len = 100) {
  std::vector<std::uint8_t> p(8 + len, 0xAB);
  le::put32(&p[0], s);
  le::put16(&p[4], index);
  le::put16(&p[6], count);
  return p;
}

TEST(Reassembler, BaseAdvancesAndRefusesFinishedFrames) {
  UdpVideoReassembler r;
  const auto t = SteadyClock::now();
  auto complete = [&](std::uint32_t s) {
    return r.push_datagram(udp::kind::video_fragment, fragment(s, 0, 1), t).completed_frame.has_value();
  };
  ASSERT_TRUE(complete(96));
  EXPECT_EQ(r.base(), 96U);
  r.push_datagram(udp::kind::video_fragment, fragment(98, 0, 2), t);  // 98 half there
  ASSERT_TRUE(complete(100));
  EXPECT_EQ(r.base(), 97U);
  ASSERT_TRUE(r.push_datagram(udp::kind::video_fragment, fragment(98, 1, 2), t).completed_frame);
  EXPECT_EQ(r.base(), 98U);
  // 99 was never seen: its late fragment is still welcome...
  r.push_datagram(udp::kind::video_fragment, fragment(99, 0, 2), t);
  EXPECT_EQ(r.frames_in_table(), 1U);
  // ...until a later frame completes with nothing older left in assembly.
  r.reset();
  ASSERT_TRUE(complete(96));
  ASSERT_TRUE(complete(100));
  EXPECT_EQ(r.base(), 100U);
  EXPECT_FALSE(complete(99));
  EXPECT_FALSE(complete(100));
  EXPECT_FALSE(r.push_datagram(udp::kind::video_rtx, fragment(95, 0, 1), t).completed_frame);
}

TEST(Reassembler, SenderRestartAndStaleFrames) {
  const auto t = SteadyClock::now();
  auto at_base_500 = [&] {
    UdpVideoReassembler r;
    r.push_datagram(udp::kind::video_fragment, fragment(500, 0, 1), t);
    return r;
  };
  {
    auto r = at_base_500();
    EXPECT_TRUE(r.push_datagram(udp::kind::video_fragment, fragment(3, 0, 1), t + milliseconds(100))
                    .completed_frame);  // a restart: numbering began again
    EXPECT_EQ(r.base(), 3U);
  }
  {
    auto r = at_base_500();
    EXPECT_FALSE(r.push_datagram(udp::kind::video_fragment, fragment(450, 0, 1), t + milliseconds(100))
                     .completed_frame);
    EXPECT_EQ(r.base(), 500U);
  }
  {
    auto r = at_base_500();  // a retransmission never counts as a restart
    EXPECT_FALSE(
        r.push_datagram(udp::kind::video_rtx, fragment(3, 0, 1), t + milliseconds(100)).completed_frame);
  }
  {
    // A 17th frame in assembly evicts the oldest and reports the drop.
    UdpVideoReassembler r;
    for (std::uint32_t s = 1; s <= 16; ++s)
      EXPECT_FALSE(r.push_datagram(udp::kind::video_fragment, fragment(s, 0, 2), t).dropped_frames);
    auto o = r.push_datagram(udp::kind::video_fragment, fragment(17, 0, 2), t);
    EXPECT_TRUE(o.dropped_frames);
    EXPECT_EQ(r.frames_in_table(), 16U);
    EXPECT_EQ(r.oldest_inflight_seq(), 2U);
    // A fragment count that changes mid-frame drops the frame.
    EXPECT_TRUE(r.push_datagram(udp::kind::video_fragment, fragment(17, 1, 3), t).dropped_frames);
    EXPECT_EQ(r.frames_in_table(), 15U);
    // Frames 650 ms old are evicted by the next datagram.
    EXPECT_TRUE(r.push_datagram(udp::kind::video_fragment, fragment(40, 0, 2), t + milliseconds(650))
                    .dropped_frames);
    EXPECT_EQ(r.frames_in_table(), 1U);
  }
}

TEST(Reassembler, MalformedDatagramsGiveNothing) {
  UdpVideoReassembler r;
  const auto t = SteadyClock::now();
  const std::vector<std::uint8_t> cases[] = {
      std::vector<std::uint8_t>(8),   // no data
      fragment(1, 2, 2),              // index not below count
      fragment(1, 0, 0),              // count 0
      fragment(1, 0, 1025),           // count over 1024
      fragment(1, 0, 2, 1121),        // data too long for a multi-fragment frame
  };
  for (const auto& c : cases) {
    auto o = r.push_datagram(udp::kind::video_fragment, c, t);
    EXPECT_FALSE(o.completed_frame || o.dropped_frames || !o.nack_requests.empty());
  }
  EXPECT_EQ(r.frames_in_table(), 0U);
  std::vector<std::uint8_t> parity(12 + 10);
  le::put32(&parity[0], 1);
  le::put16(&parity[6], 4);
  for (std::uint8_t group : {1, 9}) {
    parity[8] = group;
    EXPECT_FALSE(r.push_datagram(udp::kind::video_parity, parity, t).completed_frame);
  }
  parity[8] = 4;
  le::put16(&parity[4], 1);  // group 1..4 lies outside 4 fragments
  r.push_datagram(udp::kind::video_parity, parity, t);
  EXPECT_EQ(r.frames_in_table(), 0U);
  EXPECT_FALSE(r.push_datagram(udp::kind::audio, fragment(1, 0, 1), t).completed_frame);
}

TEST(Reassembler, TailLossTiming) {
  struct Case {
    std::uint32_t rtt;
    int first_ms, repeat_ms;
  };
  const Case cases[] = {{0, 14, 30}, {200, 24, 85}, {10, 10, 30}, {60, 24, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    UdpVideoReassembler r;
    const auto t = SteadyClock::now();
    r.push_datagram(udp::kind::video_fragment, fragment(1, 0, 3), t);
    EXPECT_TRUE(r.poll_tail_loss_nacks(t + milliseconds(c.first_ms - 1), c.rtt).empty());
    const auto first = t + milliseconds(c.first_ms);
    auto n = r.poll_tail_loss_nacks(first, c.rtt);
    ASSERT_EQ(n.size(), 1U);
    EXPECT_EQ(n[0], (VideoNack{1, {1, 2}}));
    EXPECT_TRUE(r.poll_tail_loss_nacks(first + milliseconds(c.repeat_ms - 1), c.rtt).empty());
    EXPECT_EQ(r.poll_tail_loss_nacks(first + milliseconds(c.repeat_ms), c.rtt).size(), 1U);
    // Twice in all.
    EXPECT_TRUE(r.poll_tail_loss_nacks(first + milliseconds(3 * c.repeat_ms), c.rtt).empty());
  }
}

// A channel that loses, duplicates and reorders datagrams, with a clock of its own.
TEST(VideoRepair, LossyChannelDeliversOrReportsEveryFrame) {
  Path p;
  std::mt19937 rng(22);
  auto t = SteadyClock::now();
  UdpRtxSentCache cache(t);
  cache.update_bitrate_bps(20'000'000);
  UdpVideoReassembler r;

  struct InFlight {
    SteadyTime at;
    Datagram d;
  };
  std::deque<InFlight> to_controller;  // what the host sent, arriving after a delay
  std::deque<InFlight> to_host;        // NACKs
  const auto one_way = milliseconds(15);
  std::bernoulli_distribution lose(0.05), dup(0.01);
  std::uniform_int_distribution<int> jitter(0, 4);

  auto transmit = [&](std::deque<InFlight>& q, Datagram d) {
    if (lose(rng)) return;
    const auto at = t + one_way + milliseconds(jitter(rng));  // jitter reorders
    if (dup(rng)) q.push_back({at + milliseconds(1), d});
    q.push_back({at, std::move(d)});
  };

  std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
  std::map<std::uint32_t, std::vector<std::uint8_t>> delivered;
  std::set<std::uint32_t> seen;  // frames of which at least one datagram arrived
  int drop_reports = 0, repaired = 0;
  auto handle = [&](VideoPushOutcome o) {
    for (auto& n : o.nack_requests) transmit(to_host, *seal_client_video_nack(*p.controller, n.frame_seq, n.indices));
    if (o.dropped_frames) ++drop_reports;
    if (o.recovered_by_fec || o.used_retransmission) ++repaired;
    if (o.completed_frame) {
      auto seq = le::u32(o.completed_frame->data());  // each test frame starts with its sequence
      EXPECT_FALSE(delivered.contains(seq)) << "frame " << seq << " delivered twice";
      delivered[seq] = std::move(*o.completed_frame);
    }
  };

  constexpr std::uint32_t kFrames = 300;
  std::uint32_t next_frame = 1;
  auto next_send = t;
  auto next_tail = t;
  const auto end = t + milliseconds(kFrames * 16 + 2000);
  while (t < end) {
    if (next_frame <= kFrames && t >= next_send) {
      std::uniform_int_distribution<std::size_t> size(200, next_frame % 30 == 0 ? 60000 : 9000);
      auto f = frame_of(size(rng), next_frame);
      le::put32(f.data(), next_frame);
      auto shared = std::make_shared<const std::vector<std::uint8_t>>(f);
      cache.record_sent_frame(next_frame, shared, t);
      for (auto& d : p.send(next_frame, f, adjust_fec_group_for_frame(f.size(), 0))) transmit(to_controller, d);
      sent[next_frame] = std::move(f);
      ++next_frame;
      next_send = t + milliseconds(16);
    }
    std::sort(to_controller.begin(), to_controller.end(), [](auto& a, auto& b) { return a.at < b.at; });
    while (!to_controller.empty() && to_controller.front().at <= t) {
      auto d = std::move(to_controller.front().d);
      to_controller.pop_front();
      auto o = p.controller->open_datagram_in_place_detailed(udp::kDirToController, d);
      if (!o) continue;
      seen.insert(le::u32(o->plaintext.data()));
      handle(r.push_datagram(o->kind, o->plaintext, t));
    }
    while (!to_host.empty() && to_host.front().at <= t) {
      auto opened = p.host->open_datagram(udp::kDirToHost, to_host.front().d);
      to_host.pop_front();
      if (!opened) continue;
      auto nack = decode_video_nack_payload(opened->plaintext);
      ASSERT_TRUE(nack);
      for (auto i : nack->indices)
        if (auto frag = cache.fetch_for_rtx(nack->frame_seq, i, t))
          transmit(to_controller, *p.host->seal_datagram(udp::kind::video_rtx, udp::kDirToController, *frag));
    }
    if (t >= next_tail) {
      for (auto& n : r.poll_tail_loss_nacks(t, 30))
        transmit(to_host, *seal_client_video_nack(*p.controller, n.frame_seq, n.indices));
      next_tail = t + milliseconds(14);
    }
    t += milliseconds(1);
  }

  // Every delivered frame is intact; losses were repaired far more often than frames lost;
  // a frame that began to arrive and was given up was reported. (A frame of which nothing
  // arrived is skipped silently: the next completed frame moves past it.)
  for (auto& [seq, bytes] : delivered) EXPECT_EQ(bytes, sent[seq]) << "frame " << seq;
  const std::size_t lost = kFrames - delivered.size();
  std::size_t abandoned = 0;
  for (auto s : seen) abandoned += !delivered.contains(s);
  EXPECT_GT(repaired, 50);
  EXPECT_LT(lost, kFrames / 10);
  if (abandoned > 0) {
    EXPECT_GT(drop_reports, 0);
  }
  EXPECT_EQ(r.frames_in_table(), 0U);
}

}  // namespace
}  // namespace tavo::remote::udp_fast
