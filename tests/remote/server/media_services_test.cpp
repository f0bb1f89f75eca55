#include "remote/server/media_services.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "proto/wire/video.hpp"
#include "remote/video/avcodec_decoder.hpp"
#include "support/host_fake_backend.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using proto::wire::VideoFrameCodec;
using proto::wire::VideoFrameHeader;

// The packet a viewer receives: the hub hands its unit over as a header and the shared
// payload.
std::vector<std::uint8_t> whole_packet(const server::SharedVideoPacket& p) {
  std::vector<std::uint8_t> out;
  if (p.header) out.assign(p.header->begin(), p.header->end());
  if (p.packet) out.insert(out.end(), p.packet->begin(), p.packet->end());
  return out;
}

TEST(LiveMediaServices, HubIsSharedPerBackendAndServesDecodablePackets) {
  auto rt = std::move(*Runtime::create(2));
  Runtime::Enter enter(rt.get());
  auto backend = std::make_shared<test::FakeHostBackend>();
  backend->frame_width = 64, backend->frame_height = 48;
  backend->frame_seq = 1;
  auto services = live_media_services();
  auto a = services->hub_for(backend);
  auto b = services->hub_for(backend);
  ASSERT_TRUE(a && b);
  server::HubSubscriberSettings s;
  s.fps = 30;
  s.prefer_h264 = s.active = true;
  // Polls a take until it yields a unit; the bound only ends a failing run.
  auto take = [](server::StreamHub& hub, const char* session, std::uint32_t after) {
    std::optional<server::SharedVideoPacket> p;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!p && std::chrono::steady_clock::now() < give_up) {
      p = hub.take_shared_frame(session, "t", after);
      if (!p) std::this_thread::sleep_for(1ms);
    }
    return p;
  };
  a->sync_subscriber("s1", "t", s, false);
  auto p1 = take(*a, "s1", 0);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p1->header) << "the unit was copied instead of shared";
  const auto bytes1 = whole_packet(*p1);
  auto frame = VideoFrameHeader::decode_packet(bytes1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_seq, p1->frame_seq);
  EXPECT_EQ(frame->payload.size(), p1->packet->size());
  EXPECT_EQ(frame->header.codec, VideoFrameCodec::H264AnnexB);
  EXPECT_TRUE(frame->header.keyframe);
  video::testing::AvcodecH264Decoder dec;
  auto pic = dec.decode({frame->payload.data(), frame->payload.size()});
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 64);
  // A second session joins through the other handle and starts from a keyframe. One hub
  // means one backlog: the keyframe its joining asked for reaches the first session too
  // (the picture itself never changes, so a hub of its own would have nothing new).
  b->sync_subscriber("s2", "t", s, false);
  auto p2 = take(*b, "s2", 0);
  ASSERT_TRUE(p2);
  EXPECT_GE(p2->frame_seq, p1->frame_seq);
  auto next1 = take(*a, "s1", p1->frame_seq);
  ASSERT_TRUE(next1) << "the first session saw nothing of the second one's keyframe";
  EXPECT_GT(next1->frame_seq, p1->frame_seq);
  EXPECT_TRUE(VideoFrameHeader::decode_packet(whole_packet(*next1))->header.keyframe);
  a->remove_session("s1");
  b->remove_session("s2");
}

TEST(LiveMediaServices, PictureJobsAndQualityControl) {
  auto backend = std::make_shared<test::FakeHostBackend>();
  auto services = live_media_services();
  EXPECT_FALSE(services->encode_lan(*backend, "t", false)->packet);  // nothing captured yet
  backend->frame_width = 32, backend->frame_height = 16;
  backend->frame_seq = 3;
  auto lan = services->encode_lan(*backend, "t", false);
  ASSERT_TRUE(lan && lan->packet);
  EXPECT_EQ(VideoFrameHeader::decode_packet(*lan->packet)->header.codec, VideoFrameCodec::ZlibRgba);
  auto wan = services->encode_wan(*backend, "t", std::nullopt, nullptr, true);
  ASSERT_TRUE(wan && wan->packet && wan->keep_frame);
  EXPECT_EQ(VideoFrameHeader::decode_packet(*wan->packet)->header.codec, VideoFrameCodec::ZlibRgb565);
  auto same = services->encode_wan(*backend, "t", std::nullopt, wan->keep_frame, false);
  EXPECT_TRUE(same->unchanged);
  EXPECT_FALSE(same->packet);

  auto qos = services->new_qos(false, {});
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(qos->on_ack(proto::wire::VideoFrameAck{1, 1, 0, 0, 0}, now));  // the owed keyframe, taken once
  EXPECT_FALSE(qos->poll_deferred_pli(now));
  EXPECT_EQ(qos->target_max_height(true), std::optional<std::uint32_t>(1080));
  EXPECT_EQ(qos->h264_qp_bounds(), (std::pair<std::uint8_t, std::uint8_t>(15, 37)));
}

}  // namespace
}  // namespace tavo::remote::server
