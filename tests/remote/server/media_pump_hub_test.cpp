// The media pump over the live hub and encoder: one key frame where the viewer needs one
// (a new subscription, the page's request, a new subscribe), deltas in between.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "proto/wire/video.hpp"
#include "remote/server/media_services.hpp"
#include "remote/server/media_pump.hpp"
#include "proto/wire/qos.hpp"
#include "support/host_fake_backend.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;

struct PumpRig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "tavo-test-rt"));
  Runtime::Enter enter{rt.get()};
  std::shared_ptr<test::FakeHostBackend> backend = std::make_shared<test::FakeHostBackend>();
  std::shared_ptr<VideoQueue> video;
  std::shared_ptr<ControlQueue> control;
  std::unique_ptr<MediaPump> pump;

  PumpRig() {
    backend->frame_width = 64, backend->frame_height = 48;
    backend->notifier = std::make_shared<Notifier>();
    auto strand = asio::make_strand(rt->executor());
    auto waker = Waker::create(strand);
    MediaPumpLinks links;
    links.session_id = "trps_pump";
    links.frames = backend;
    links.services = server::live_media_services();
    links.control = control = std::make_shared<ControlQueue>(waker);
    links.video = video = std::make_shared<VideoQueue>(waker, kVideoQueueCapacity);
    links.waker = waker;
    links.strand = strand;
    links.profile = [] { return proto::records::DynamicNetworkProfile{}; };
    links.lan = true;  // a LAN viewer, not loopback: the hub codes for it
    pump = std::make_unique<MediaPump>(std::move(links));
  }
  ~PumpRig() { pump->end(); }

  void subscribe(bool resubscribe) {
    StreamSlots slots;
    slots.target = "display-1";
    slots.prefer_h264 = true;
    pump->restart(slots, resubscribe, SteadyClock::now());
  }

  // A new capture; passes until its unit is queued (at most 10 s). The key-frame flag of
  // each unit queued meanwhile, acknowledged as the page does.
  std::vector<bool> next_units() {
    capture();
    return units();
  }

  void capture() {
    backend->frame_seq.fetch_add(1);
    backend->notifier->notify();
  }

  // Passes until a unit is queued (at most 10 s); the key-frame flag of each unit queued.
  std::vector<bool> units() {
    std::vector<bool> keys;
    const auto give_up = SteadyClock::now() + 10s;
    while (keys.empty() && SteadyClock::now() < give_up) {
      (void)pump->pass(SteadyClock::now());
      while (auto item = video->try_pop()) {
        const auto whole = item->joined();  // the hub's unit comes as a header and its shared payload
        auto frame = proto::wire::VideoFrameHeader::decode_packet(*whole);
        if (!frame) continue;
        keys.push_back(frame->header.keyframe);
        proto::wire::VideoFrameAck ack;
        ack.frame_seq = item->frame_seq;
        pump->on_ack(ack, false, false, SteadyClock::now());
      }
      if (keys.empty()) std::this_thread::sleep_for(1ms);  // the hub codes on its own worker
    }
    return keys;
  }
};

// Captures until a key frame arrives (at most 60: the quality control may hold a page's
// request back for a while), then two more. Whether the very first unit was the key frame,
// whether one came at all, and whether the units of the two captures after it were all
// deltas. (More key frames may follow the first one: a viewer that has nothing yet asks
// the hub again while the first one is being coded, as often as its passes come while the
// worker is at it; so the captures after the key frame start once a delta came, within 5.)
struct Phase {
  bool first_is_key = false, key = false, deltas_after = false;
};
Phase until_key_then_two(PumpRig& rig) {
  Phase p;
  for (int i = 0; i < 60 && !p.key; ++i) {
    const auto keys = rig.next_units();
    if (keys.empty()) return p;
    if (i == 0) p.first_is_key = keys.front();
    p.key = std::count(keys.begin(), keys.end(), true) > 0;
  }
  for (int i = 0; i < 5; ++i) {  // may still hold the key frames asked for meanwhile
    const auto keys = rig.next_units();
    if (!keys.empty() && keys.back() == false) break;
  }
  p.deltas_after = true;
  for (int i = 0; i < 2; ++i) {
    const auto keys = rig.next_units();
    p.deltas_after = p.deltas_after && !keys.empty() && std::count(keys.begin(), keys.end(), true) == 0;
  }
  return p;
}

TEST(MediaPumpHub, KeyFramesOnlyWhereTheViewerNeedsOne) {
  enum class Then { Nothing, PageAsks, Resubscribe };
  struct Case {
    const char* what;
    Then then;
  } cases[] = {{"a new subscription", Then::Nothing},
               {"the page asks for a key frame", Then::PageAsks},
               {"the viewer subscribes again", Then::Resubscribe}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PumpRig rig;
    rig.subscribe(true);
    const Phase start = until_key_then_two(rig);
    EXPECT_TRUE(start.first_is_key) << "the first unit decodes on its own";
    EXPECT_TRUE(start.deltas_after) << "deltas after the key frame";
    if (c.then == Then::Nothing) continue;
    if (c.then == Then::PageAsks) {
      proto::wire::VideoFrameAck ack;
      ack.flags = proto::wire::VideoFrameAck::kFlagKeyframeRequest;
      rig.pump->on_ack(ack, false, false, SteadyClock::now());
    } else {
      rig.subscribe(true);
    }
    const Phase again = until_key_then_two(rig);
    EXPECT_TRUE(again.key) << "a key frame again";
    EXPECT_TRUE(again.deltas_after) << "deltas after it";
  }
}

// The session ends its wait for a unit the hub published, not for the pass's own time:
// the pump tells it, without a pass and without the hub's lock.
TEST(MediaPumpHub, APublishedUnitIsSeenWithoutAPass) {
  PumpRig rig;
  rig.subscribe(true);
  EXPECT_FALSE(rig.pump->hub_unit_waiting()) << "nothing is owed before a pass served from the hub";
  ASSERT_FALSE(rig.next_units().empty());
  for (int i = 0; i < 3; ++i) {
    rig.capture();
    const auto give_up = SteadyClock::now() + 10s;
    while (!rig.pump->hub_unit_waiting() && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(rig.pump->hub_unit_waiting()) << "capture " << i;
    EXPECT_FALSE(rig.units().empty()) << "capture " << i;
  }
  StreamSlots none;
  rig.pump->restart(none, false, SteadyClock::now());
  rig.capture();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig.pump->hub_unit_waiting()) << "a session without a subscription owes nothing";
}

// A viewer the link holds back (its queue full, nothing taken) while the screen keeps
// changing is not watching a still screen: the host goes on telling it the picture is live,
// and does not drop to the idle frame rate, however long the hold.
TEST(MediaPumpHub, APictureTheLinkHoldsBackIsNoStillScreen) {
  PumpRig rig;
  rig.subscribe(true);
  ASSERT_FALSE(rig.next_units().empty());
  const auto still_said = [&] {
    std::optional<bool> still;  // the last telemetry's word
    while (auto item = rig.control->try_pop()) {
      const auto* b = std::get_if<ServerCtrlOutbound::Binary>(&item->value);
      if (b == nullptr || b->bytes.empty() || b->bytes[0] != 0x12) continue;
      if (auto t = proto::wire::QosPipelineTelemetry::decode(b->bytes))
        still = (t->flags & proto::wire::QosPipelineTelemetry::kFlagStill) != 0;
    }
    return still;
  };
  // The screen changes and the link takes nothing: the viewer's queue fills...
  const auto give_up = SteadyClock::now() + 10s;
  while (rig.video->has_room() && SteadyClock::now() < give_up) {
    rig.capture();
    (void)rig.pump->pass(SteadyClock::now());
    std::this_thread::sleep_for(1ms);  // the hub codes on its own worker
  }
  ASSERT_FALSE(rig.video->has_room());
  (void)still_said();
  // ...and stays full while the screen changes 30 times a second for 2.5 s.
  std::optional<bool> still;
  const auto held_from = SteadyClock::now();
  for (auto t = held_from; t - held_from < 2500ms; t += 33ms) {
    rig.capture();
    (void)rig.pump->pass(t);
    if (t - held_from > 1200ms)
      if (auto said = still_said()) still = said;
  }
  EXPECT_FALSE(rig.video->has_room()) << "the link held the pictures back";
  ASSERT_TRUE(still.has_value()) << "the host said nothing of the picture";
  EXPECT_FALSE(*still) << "a held picture told as a still screen";
}

}  // namespace
}  // namespace tavo::remote::server
