#include "remote/client/stream_requests.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/waker.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/reply_match.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {
namespace {

using namespace std::chrono_literals;
namespace req = proto::messages::req;
using proto::messages::TrpRpcMessage;

constexpr std::uint32_t kOriginalFallbackHeight = 2160;
constexpr std::uint32_t kOriginalFallbackKbps = 45'000;

// action_ok is success; another answer is the unexpected-reply error.
Result<void> expect_action_ok(Result<TrpRpcMessage> reply, std::string_view what) {
  const std::string unexpected = "unexpected " + std::string(what) + " reply: ";
  auto ok = detail::expect_reply<proto::messages::evt::ActionOk>(std::move(reply), unexpected);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

bool host_lacks_original(std::string_view error) {
  for (std::string_view needle : {"unknown variant", "invalid_rpc", "Original", "original"})
    if (error.find(needle) != std::string_view::npos) return true;
  return false;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution_of(const TrpRemoteClient& s,
                                                                      std::string_view target) {
  for (const auto& t : s.cached_targets())
    if (t.id == target && t.resolution.first != 0 && t.resolution.second != 0) return t.resolution;
  return std::nullopt;
}

}  // namespace

// A recorded quality request, asked again; its outcome does not matter.
static asio::awaitable<void> repeat_quality(TrpRemoteClient& s, const StreamRequestRecords::Quality& q) {
  std::string target = q.target_id;
  auto done = co_await set_stream_quality_ex(s, std::move(target), q.preset, q.max_fps, q.max_height_px,
                                             q.bitrate_kbps, q.dynamic_fps);
  (void)done;
}

std::optional<std::uint32_t> normalized_max_height(std::optional<std::uint32_t> height) {
  if (!height || *height == 0) return std::nullopt;
  return std::clamp<std::uint32_t>(*height, 720, 2160);
}

asio::awaitable<Result<void>> subscribe_stream_with_codecs(TrpRemoteClient& s, std::string target_id,
                                                           std::uint32_t fps, std::vector<VideoFrameCodec> codecs) {
  {
    auto& r = s.stream_requests();
    std::lock_guard lock(r.mu);
    r.subscription = StreamRequestRecords::Subscription{target_id, fps, codecs};
  }
  s.set_stream_subscription(target_id);
  const bool encoded = std::any_of(codecs.begin(), codecs.end(), [](VideoFrameCodec c) {
    return c == VideoFrameCodec::H264AnnexB || c == VideoFrameCodec::HevcAnnexB;
  });
  s.media().frame_store()->prepare_for_resubscribe(encoded);
  // The host chooses picture sizes; they may not exceed what the target shows.
  s.media().set_picture_limit(resolution_of(s, target_id));
  auto reply = co_await s.call_rpc(req::SubscribeStream{std::move(target_id), fps, std::move(codecs)}, 10);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> unsubscribe_stream(TrpRemoteClient& s) {
  {
    auto& r = s.stream_requests();
    std::lock_guard lock(r.mu);
    r.subscription.reset();
  }
  s.set_stream_subscription(std::nullopt);
  s.media().frame_store()->clear_h264();
  s.media().frame_store()->reset_arrival();
  proto::messages::TrpRpcRequest request = req::UnsubscribeStream{};
  auto reply = co_await s.call_rpc(std::move(request), 5);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_stream_quality_ex(TrpRemoteClient& s, std::string target_id,
                                                    StreamQualityPreset preset, std::optional<std::uint32_t> max_fps,
                                                    std::optional<std::uint32_t> max_height_px,
                                                    std::optional<std::uint32_t> bitrate_kbps,
                                                    std::optional<bool> dynamic_fps) {
  const auto height = normalized_max_height(max_height_px);
  const std::optional<std::uint32_t> fps = max_fps && *max_fps != 0 ? max_fps : std::nullopt;
  auto record = [&](StreamQualityPreset p, std::optional<std::uint32_t> h, std::optional<std::uint32_t> kbps) {
    auto& r = s.stream_requests();
    std::lock_guard lock(r.mu);
    r.quality = StreamRequestRecords::Quality{target_id, max_fps, h, kbps, p, dynamic_fps};
  };
  record(preset, height, bitrate_kbps);
  proto::messages::TrpRpcRequest request = req::SetStreamQuality{target_id, preset, fps, height, bitrate_kbps, dynamic_fps};
  auto first = co_await s.call_rpc(std::move(request), 5);
  if (first || preset != StreamQualityPreset::Original || !host_lacks_original(first.error()))
    co_return expect_action_ok(std::move(first), "SetStreamQuality");
  // A host without the `original` preset: the best it has.
  const std::uint32_t h = height.value_or(kOriginalFallbackHeight);
  const std::uint32_t kbps = bitrate_kbps.value_or(kOriginalFallbackKbps);
  record(StreamQualityPreset::Ultra, h, kbps);
  proto::messages::TrpRpcRequest retry =
      req::SetStreamQuality{std::move(target_id), StreamQualityPreset::Ultra, fps, h, kbps, dynamic_fps};
  auto second = co_await s.call_rpc(std::move(retry), 5);
  co_return expect_action_ok(std::move(second), "SetStreamQuality");
}

asio::awaitable<Result<void>> set_cursor_capture(TrpRemoteClient& s, std::string target_id, bool capture) {
  {
    auto& r = s.stream_requests();
    std::lock_guard lock(r.mu);
    r.cursor_capture = std::pair(target_id, capture);
  }
  proto::messages::TrpRpcRequest request = req::SetCursorCapture{std::move(target_id), capture};
  auto reply = co_await s.call_rpc(std::move(request), 5);
  co_return expect_action_ok(std::move(reply), "SetCursorCapture");
}

bool is_stream_subscribed(const TrpRemoteClient& s) {
  const auto& r = s.stream_requests();
  std::lock_guard lock(r.mu);
  return r.subscription.has_value();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> live_stream_frame_age_and_p95_ms(const TrpRemoteClient& s) {
  if (!is_stream_subscribed(s)) return std::nullopt;
  return s.media().frame_store()->frame_age_and_p95_interval_ms();
}

asio::awaitable<void> clone_stream_state_from(TrpRemoteClient& s, TrpRemoteClient& source) {
  s.media().set_cursor_shape(source.media().latest_cursor_shape());
  if (source.media().front_end_acks()) s.media().set_front_end_acks();
  std::optional<StreamRequestRecords::Subscription> subscription;
  std::optional<StreamRequestRecords::Quality> quality;
  std::optional<std::pair<std::string, bool>> cursor;
  bool auto_clipboard = false;
  {
    auto& r = source.stream_requests();
    std::lock_guard lock(r.mu);
    subscription = r.subscription, quality = r.quality, cursor = r.cursor_capture, auto_clipboard = r.auto_clipboard;
  }
  if (auto_clipboard) {
    {
      auto& r = s.stream_requests();
      std::lock_guard lock(r.mu);
      r.auto_clipboard = true;
    }
    proto::messages::TrpRpcRequest request = req::SetAutoClipboard{true};
    auto reply = co_await s.call_rpc(std::move(request), 5);
    (void)expect_action_ok(std::move(reply), "SetAutoClipboard");
  }
  if (!subscription) {
    if (quality) {
      co_await repeat_quality(s, *quality);
    }
    if (cursor) {
      std::string cursor_target = cursor->first;
    auto done = co_await set_cursor_capture(s, std::move(cursor_target), cursor->second);
      (void)done;
    }
    co_return;
  }
  auto& store = *s.media().frame_store();
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto frames = store.subscribe_frames(waker);
  std::string stream_target = subscription->target_id;
  std::vector<VideoFrameCodec> codecs = subscription->codecs;
  auto subscribed = co_await subscribe_stream_with_codecs(s, std::move(stream_target), subscription->fps, std::move(codecs));
  if (subscribed) {
    if (quality && quality->target_id == subscription->target_id) {
      co_await repeat_quality(s, *quality);
    }
  }
  if (cursor) {
    std::string cursor_target = cursor->first;
    auto done = co_await set_cursor_capture(s, std::move(cursor_target), cursor->second);
    (void)done;
  }
  if (!subscribed) co_return;
  if (!store.has_decodable_initial_frame()) (void)s.request_keyframe_with_flags(0);
  const auto deadline = Waker::Clock::now() + 120ms;
  while (!store.has_decodable_initial_frame() && Waker::Clock::now() < deadline) co_await waker->wait_until(deadline);
}

}  // namespace tavo::remote::client
