// A whole host session against a fake backend: subscription and paced frames, the idle
// report, input acknowledgements, kicks, target changes, the time allowed before
// authentication, and the bookkeeping at the end.

#include <atomic>
#include <thread>

#include "host_server_fixture.hpp"
#include "proto/wire/input.hpp"
#include "proto/wire/qos.hpp"
#include "proto/wire/video.hpp"
#include "remote/server/input_activity.hpp"
#include "remote/server/media_services.hpp"
#include "remote/server/request_handler.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace wire = proto::wire;

// The stream requests as the request handling serves them, reduced to what the session
// loop reacts to: the subscription slots and the action_ok of subscribe_stream.
class StreamRequests final : public srv::HostRequestHandler {
 public:
  asio::awaitable<srv::RequestOutcome> handle_request(msg::TrpRpcRequest& r, std::optional<std::uint64_t>,
                                                      srv::RequestContext ctx) override {
    srv::RequestOutcome out;
    if (auto* sub = std::get_if<msg::req::SubscribeStream>(&r)) {
      ctx.stream.target = sub->target_id;
      ctx.stream.requested_fps = sub->max_fps;
      out.replies.emplace_back(evt::ActionOk{"subscribe_stream", sub->target_id});
    } else if (std::holds_alternative<msg::req::UnsubscribeStream>(r)) {
      ctx.stream.target.reset();
      out.replies.emplace_back(evt::ActionOk{"unsubscribe_stream", ""});
    } else {
      out.replies.push_back(srv::error_reply("unsupported_request", "not in this test"));
    }
    co_return out;
  }
};

msg::TrpRpcRequest subscribe(std::string target, std::uint32_t fps) {
  return msg::req::SubscribeStream{std::move(target), fps, {}};
}

std::vector<std::uint8_t> pointer_packet(std::uint8_t buttons) {
  wire::TrpInputPacket p{wire::TrpInputPacket::Pointer{10, 20, buttons, false}};
  std::vector<std::uint8_t> out(wire::TrpInputPacket::encoded_size(p));
  (void)wire::TrpInputPacket::encode(p, out);
  return out;
}

class SessionLoop : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    backend_->pin = "246810";
    backend_->targets = {target_named("screen-1"), target_named("screen-2")};
    options_.request_handler = std::make_shared<StreamRequests>();
  }

  // A controller admitted with the PIN.
  asio::awaitable<std::optional<ScriptedController>> admitted() {
    auto c = co_await controller();
    if (!c) co_return std::nullopt;
    HelloOptions o;
    o.pin = "246810";
    if (!co_await c->send_request(c->hello(o))) co_return std::nullopt;
    HostSaid w = co_await c->next_event();
    if (!w.as<evt::Welcome>()) co_return std::nullopt;
    co_return c;
  }
};

TEST_F(SessionLoop, ASubscribedLoopbackViewerGetsRawFramesNoFasterThanAsked) {
  backend_->advance_frames = true;  // every look finds a new frame
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(subscribe("screen-1", 10), 1));
    HostSaid ok = co_await c->next_event();
    CO_ASSERT_TRUE(ok.as<evt::ActionOk>());
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
      HostSaid s = co_await c->next(500ms);
      if (s.kind != HostSaid::Kind::packet || s.packet.empty() || s.packet[0] != 0x10) continue;
      auto f = wire::VideoFrameHeader::decode_packet(s.packet);
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::RawRgba);
      EXPECT_TRUE(f->header.keyframe);
      EXPECT_EQ(f->header.width, 4u);
      EXPECT_EQ(f->payload.size(), 4u * 2 * 4);
      ++frames;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(frames, 2);
    // Paced: never more than the asked rate allows (a first frame comes at once).
    EXPECT_LE(frames, static_cast<int>(10 * elapsed) + 2);
  });
}

// Where looking at each new picture takes longer than the next takes to come, the session's
// loop always finds work and its waker always poked; its reader and writer, which share its
// strand, must still get their turn: a request is answered and frames go out (a host that
// never read again answered no Ping, and its controllers cut it).
TEST_F(SessionLoop, PicturesComingFasterThanTheyAreTakenLeaveRequestsAnswered) {
  backend_->advance_frames = true;
  backend_->frame_cost = 30ms;
  backend_->notifier = std::make_shared<Notifier>();
  ASSERT_TRUE(start());
  std::atomic<bool> stop{false};
  std::thread screen([&, notifier = backend_->notifier] {
    // A new picture every 5 ms, for at most a minute.
    for (int i = 0; i < 12'000 && !stop; ++i) {
      notifier->notify();
      std::this_thread::sleep_for(5ms);
    }
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(subscribe("screen-1", 60), 1));
    HostSaid ok = co_await c->next_event(10s);
    CO_ASSERT_TRUE(ok.as<evt::ActionOk>());
    for (int frames = 0; frames < 3;) {
      HostSaid s = co_await c->next(10s);
      CO_ASSERT_TRUE(s.kind == HostSaid::Kind::packet || s.kind == HostSaid::Kind::event);
      if (!s.packet.empty() && s.packet[0] == 0x10) ++frames;
    }
    CO_ASSERT_TRUE(co_await c->send_request(msg::req::UnsubscribeStream{}, 2));
    HostSaid done = co_await c->next_event(10s);
    const auto* unsubscribed = done.as<evt::ActionOk>();
    CO_ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->action, "unsubscribe_stream");
  });
  stop = true;
  screen.join();
}

// The media services as the host uses them, counting the hubs and quality controls made.
class CountingMedia final : public srv::MediaServices {
 public:
  std::atomic<int> made{0};
  std::shared_ptr<srv::StreamHub> hub_for(const std::shared_ptr<srv::FrameService>& b) override {
    ++made;
    return live_->hub_for(b);
  }
  std::unique_ptr<srv::VideoQos> new_qos(bool relayed, const proto::records::DynamicNetworkProfile& p) override {
    ++made;
    return live_->new_qos(relayed, p);
  }
  Result<srv::EncodeJobResult> encode_lan(srv::FrameService& b, std::string_view t, bool k) override {
    return live_->encode_lan(b, t, k);
  }
  Result<srv::EncodeJobResult> encode_wan(srv::FrameService& b, std::string_view t, std::optional<std::uint32_t> h,
                                          std::shared_ptr<const void> prev, bool k) override {
    return live_->encode_wan(b, t, h, std::move(prev), k);
  }

 private:
  std::shared_ptr<srv::MediaServices> live_ = srv::live_media_services();
};

TEST_F(SessionLoop, VideoIsMadeAtTheFirstSubscriptionNotAtAdmission) {
  backend_->frame_seq = 1;
  auto media = std::make_shared<CountingMedia>();
  options_.media = media;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // A request answered means the session has run its passes since the welcome.
    CO_ASSERT_TRUE(co_await c->send_request(msg::req::UnsubscribeStream{}, 1));
    CO_ASSERT_TRUE((co_await c->next_event()).as<evt::ActionOk>());
    EXPECT_EQ(media->made.load(), 0) << "an admitted controller that never watches got video";
    CO_ASSERT_TRUE(co_await c->send_request(subscribe("screen-1", 30), 2));
    CO_ASSERT_TRUE((co_await c->next_event()).as<evt::ActionOk>());
    bool framed = false;
    for (int i = 0; i < 50 && !framed; ++i) {
      HostSaid s = co_await c->next(3s);
      framed = s.kind == HostSaid::Kind::packet && !s.packet.empty() && s.packet[0] == 0x10;
    }
    EXPECT_TRUE(framed) << "no frame after the subscription";
    EXPECT_EQ(media->made.load(), 2) << "one hub and one quality control";
  });
}

TEST_F(SessionLoop, AStillPictureWithoutInputIsReportedIdle) {
  backend_->frame_seq = 1;  // one frame, never a new one
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(subscribe("screen-1", 60), 1));
    bool idle = false;
    for (int i = 0; i < 50 && !idle; ++i) {
      HostSaid s = co_await c->next(3s);
      if (s.kind != HostSaid::Kind::packet || s.packet.empty() || s.packet[0] != 0x12) continue;
      auto t = wire::QosPipelineTelemetry::decode(s.packet);
      CO_ASSERT_TRUE(t.has_value());
      idle = (t->flags & wire::QosPipelineTelemetry::kFlagStill) != 0;
    }
    EXPECT_TRUE(idle);
  });
}

TEST_F(SessionLoop, InputIsAcknowledgedWithItsOutcome) {
  backend_->denied_scopes.clear();
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    struct Step {
      std::optional<std::string> error;
      bool deny = false;
      wire::InputAckStatus status;
      srv::InputDelivery delivery = srv::InputDelivery::applied;
    } steps[] = {
        {std::nullopt, false, wire::InputAckStatus::Applied},
        {"Input PAUSED by the owner", false, wire::InputAckStatus::Paused},
        {"no such window", false, wire::InputAckStatus::Rejected},
        {std::nullopt, true, wire::InputAckStatus::Rejected},
        // Taken and counted, but performed nowhere: the host says so.
        {std::nullopt, false, wire::InputAckStatus::NotDelivered, srv::InputDelivery::not_performed},
    };
    std::uint32_t seq = 0;
    for (const auto& step : steps) {
      backend_->locked([&] {
        backend_->input_error = step.error;
        backend_->input_delivery = step.delivery;
        backend_->denied_scopes.clear();
        if (step.deny) backend_->denied_scopes.insert("desktop_control");
        return 0;
      });
      const auto packet = pointer_packet(1);
      CO_ASSERT_TRUE(co_await c->send_packet(packet));
      HostSaid s = co_await c->next();
      while (s.kind == HostSaid::Kind::packet && !s.packet.empty() && s.packet[0] != 0x09) s = co_await c->next();
      CO_ASSERT_TRUE(s.kind == HostSaid::Kind::packet);
      auto ack = wire::InputAckPacket::decode(s.packet);
      CO_ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->input_seq, ++seq);
      EXPECT_EQ(ack->status, step.status);
      if (step.deny) {
        EXPECT_EQ(ack->handle_time, 0);
      }
    }
    // Refused input never reached the device; the target was the first listed.
    EXPECT_EQ(backend_->locked([&] { return backend_->inputs.size(); }), 4u);
    EXPECT_EQ(backend_->locked([&] { return backend_->activity.front(); }), "mouse_click");
  });
  EXPECT_EQ(srv::next_input_ack_seq(4'294'967'295u), 1u);
  EXPECT_EQ(srv::next_input_ack_seq(0), 1u);
  EXPECT_EQ(srv::next_input_ack_seq(41), 42u);
}

TEST_F(SessionLoop, AKickEndsTheSessionAndTellsOnlyAnAdmittedController) {
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto admitted_one = co_await admitted();
    CO_ASSERT_TRUE(admitted_one);
    auto waiting = co_await controller();
    CO_ASSERT_TRUE(waiting);
    CO_ASSERT_TRUE(co_await waiting->send_request(waiting->hello({})));
    CO_ASSERT_TRUE((co_await waiting->next_event()).as<evt::AuthPending>());

    backend_->kick_epoch.fetch_add(1);
    HostSaid k = co_await admitted_one->next_event();
    CO_ASSERT_TRUE(k.as<evt::SessionKicked>());
    EXPECT_EQ(k.as<evt::SessionKicked>()->reason_code, "kicked_by_host");
    EXPECT_EQ(k.req_id, std::nullopt);
    EXPECT_TRUE(co_await admitted_one->closed_within());
    HostSaid w = co_await waiting->next();
    EXPECT_TRUE(w.closed()) << w.text;

    // The admitted session is reported ended once; the other was never attached.
    for (int i = 0; i < 3000 && backend_->locked([&] { return backend_->disconnected.size(); }) == 0; ++i)
      co_await sleep_for(10ms);  // bounded to 30 s
    EXPECT_EQ(backend_->locked([&] { return backend_->disconnected; }),
              backend_->locked([&] { return backend_->connected; }));
  });
}

TEST_F(SessionLoop, AKickThatComesWithTheShutdownIsStillSaid) {
  // An emergency stop kicks every session and then stops the server: the controller still
  // learns why before the connection closes.
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    backend_->kick_epoch.fetch_add(1);
    shutdown_->set(true);
    HostSaid k = co_await c->next_event();
    CO_ASSERT_TRUE(k.as<evt::SessionKicked>());
    EXPECT_EQ(k.as<evt::SessionKicked>()->reason_code, "kicked_by_host");
    EXPECT_TRUE(co_await c->closed_within());
  });
}

TEST_F(SessionLoop, ARemovedTargetMovesTheStreamAndAnnouncesTheList) {
  backend_->frame_seq = 1;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(subscribe("screen-2", 30), 1));
    CO_ASSERT_TRUE((co_await c->next_event()).as<evt::ActionOk>());
    backend_->locked([&] {
      backend_->targets = {target_named("screen-1")};
      return 0;
    });
    backend_->topology_epoch.fetch_add(1);
    HostSaid s = co_await c->next_event();
    auto* snap = s.as<evt::TargetsSnapshot>();
    CO_ASSERT_TRUE(snap);
    CO_ASSERT_TRUE(snap->targets.size() == 1u);
    EXPECT_EQ(snap->targets[0].id, "screen-1");
    // Input now goes to the new stream target.
    const auto packet = pointer_packet(0);
    CO_ASSERT_TRUE(co_await c->send_packet(packet));
    for (int i = 0; i < 3000 && backend_->locked([&] { return backend_->inputs.size(); }) == 0; ++i)
      co_await sleep_for(10ms);  // bounded to 30 s
    EXPECT_EQ(backend_->locked([&] { return backend_->inputs.size(); }), 1u);
  });
}

TEST_F(SessionLoop, ConnectionsThatDoNotAuthenticateInTimeAreClosed) {
  options_.timings.e2ee_handshake = 200ms;
  options_.timings.pre_auth = 400ms;
  options_.timings.pre_auth_no_method = 150ms;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    // Upgraded, never a handshake.
    auto silent = co_await ScriptedController::open(url_);
    CO_ASSERT_TRUE(silent);
    EXPECT_TRUE((co_await silent->next(5s)).closed());
    // Handshake, never a hello.
    auto mute = co_await controller();
    CO_ASSERT_TRUE(mute);
    EXPECT_TRUE((co_await mute->next(5s)).closed());
    // A hello that waits for a PIN never given.
    auto pending = co_await controller();
    CO_ASSERT_TRUE(pending);
    CO_ASSERT_TRUE(co_await pending->send_request(pending->hello({})));
    CO_ASSERT_TRUE((co_await pending->next_event()).as<evt::AuthPending>());
    EXPECT_TRUE(co_await pending->closed_within(5s));
    // A host that offers no way in closes on the shorter bound.
    backend_->locked([&] {
      backend_->pin.reset();
      return 0;
    });
    auto nothing = co_await controller();
    CO_ASSERT_TRUE(nothing);
    EXPECT_TRUE((co_await nothing->next(5s)).closed());
    EXPECT_TRUE(backend_->locked([&] { return backend_->connected.empty(); }));
  });
}

}  // namespace
}  // namespace tavo::test
