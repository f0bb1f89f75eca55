// The stream requests of a controller session against the scripted host: what goes over
// the wire, the fallback for hosts without the `original` preset, and the frame store.
#include "remote/client/stream_requests.hpp"

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace pm = proto::messages;
using P = StreamQualityPreset;

// The host answers each request with `reply` (an action_ok or an error), recording them.
asio::awaitable<Result<std::vector<pm::TrpRpcRequest>>> answer(FakeHost& fh, std::vector<pm::TrpRpcMessage> replies) {
  TRY_CO(auto conn, co_await welcomed(fh, "host-stream"));
  std::vector<pm::TrpRpcRequest> seen;
  for (const auto& reply : replies) {
    TRY_CO(auto got, co_await conn.recv_request());
    seen.push_back(std::move(got.first));
    TRY_CO_VOID(co_await conn.send_event(reply, got.second));
  }
  co_return seen;
}

struct Outcome {
  std::vector<std::string> results;  // "ok" or the error text, one per call
};

TEST(StreamRequests, QualityHeightsAndTheOriginalFallback) {
  ClientHarness h;
  const std::vector<pm::TrpRpcMessage> replies = {
      action_ok_event("set_stream_quality", ""), action_ok_event("set_stream_quality", ""),
      action_ok_event("set_stream_quality", ""), error_event("invalid_rpc", "unknown variant `original`"),
      action_ok_event("set_stream_quality", ""), error_event("invalid_rpc", "unknown variant `original`"),
  };
  auto controller = [&]() -> asio::awaitable<Result<Outcome>> {
    TRY_CO(auto s, co_await TrpRemoteClient::connect_with_account(h.request()));
    Outcome o;
    auto note = [&](const Result<void>& r) { o.results.push_back(r ? "ok" : r.error()); };
    struct Call {
      P preset;
      std::optional<std::uint32_t> fps, height, kbps;
      std::optional<bool> dynamic;
    };
    const std::vector<Call> calls = {
        {P::Balanced, 30u, 480u, std::nullopt, std::nullopt}, {P::Balanced, 0u, 4000u, 5000u, true},
        {P::Auto, std::nullopt, 0u, std::nullopt, std::nullopt},
        {P::Original, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {P::Balanced, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Call& c : calls) {
      std::string target = "t";
      auto r = co_await set_stream_quality_ex(*s, std::move(target), c.preset, c.fps, c.height, c.kbps, c.dynamic);
      note(r);
    }
    s->disconnect();
    co_return o;
  };
  auto [out, seen] = h.run_both(controller(), answer(h.host(), replies));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(out->results, (std::vector<std::string>{"ok", "ok", "ok", "ok", "invalid_rpc: unknown variant `original`"}));
  ASSERT_EQ(seen->size(), 6u);
  auto q = [&](std::size_t i) { return std::get<pm::req::SetStreamQuality>((*seen)[i]); };
  EXPECT_EQ(q(0).max_height_px, 720u);
  EXPECT_EQ(q(0).max_fps, 30u);
  EXPECT_EQ(q(1).max_height_px, 2160u);
  EXPECT_EQ(q(1).max_fps, std::nullopt);  // 0 is sent as none
  EXPECT_EQ(q(1).dynamic_fps, true);
  EXPECT_EQ(q(2).max_height_px, std::nullopt);
  EXPECT_EQ(q(3).preset, P::Original);
  EXPECT_EQ(q(4).preset, P::Ultra);  // the fallback
  EXPECT_EQ(q(4).max_height_px, 2160u);
  EXPECT_EQ(q(4).bitrate_kbps, 45'000u);
  EXPECT_EQ(q(5).preset, P::Balanced);  // no fallback for other presets
}

struct Seen {
  bool rgba_mode_after_rgb565 = false;
  bool encoded_after_hevc = false;
  bool subscribed = false;
  std::string unsubscribe_error;
  bool subscribed_after = true;
};

TEST(StreamRequests, SubscriptionPreparesTheStoreAndUnsubscribeClearsTheRecordWhateverTheHostSays) {
  ClientHarness h;
  const std::vector<pm::TrpRpcMessage> replies = {
      action_ok_event("subscribe_stream", ""), action_ok_event("subscribe_stream", ""),
      error_event("busy", "try later"),
  };
  auto controller = [&]() -> asio::awaitable<Result<Seen>> {
    TRY_CO(auto s, co_await TrpRemoteClient::connect_with_account(h.request()));
    Seen o;
    auto& store = *s->media().frame_store();
    auto a = co_await subscribe_stream_with_codecs(*s, "t", 30, {VideoFrameCodec::ZlibRgb565});
    o.rgba_mode_after_rgb565 = a.has_value() && !store.has_h264_frames();
    auto b = co_await subscribe_stream_with_codecs(*s, "t", 60, {VideoFrameCodec::HevcAnnexB});
    o.encoded_after_hevc = b.has_value() && store.has_h264_frames();
    o.subscribed = is_stream_subscribed(*s);
    auto c = co_await unsubscribe_stream(*s);
    o.unsubscribe_error = c ? "" : c.error();
    o.subscribed_after = is_stream_subscribed(*s) || live_stream_frame_age_and_p95_ms(*s).has_value();
    s->disconnect();
    co_return o;
  };
  auto [out, seen] = h.run_both(controller(), answer(h.host(), replies));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(out->rgba_mode_after_rgb565);
  EXPECT_TRUE(out->encoded_after_hevc);
  EXPECT_TRUE(out->subscribed);
  EXPECT_EQ(out->unsubscribe_error, "busy: try later");
  EXPECT_FALSE(out->subscribed_after);
  const auto& sub = std::get<pm::req::SubscribeStream>((*seen)[1]);
  EXPECT_EQ(sub.max_fps, 60u);
  EXPECT_EQ(sub.accepted_codecs, (std::vector<VideoFrameCodec>{VideoFrameCodec::HevcAnnexB}));
}

}  // namespace
}  // namespace tavo::remote::client
