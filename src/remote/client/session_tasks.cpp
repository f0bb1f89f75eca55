// Starting a session's tasks, its media lanes and its keyframe watchdog.

#include "remote/client/session_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "remote/client/frame_wait.hpp"
#include "proto/wire/video.hpp"

namespace tavo::remote::client::detail {

using Clock = std::chrono::steady_clock;

namespace {

// A task that fails unexpectedly (an exception) ends the session rather than leaving it
// half alive.
asio::awaitable<void> guarded(TrpRemoteClient::Ptr s, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    s->disconnect();
  }
}

}  // namespace

TrpRemoteClient::Ptr SessionTasks::build(SessionInit& init) {
  return TrpRemoteClient::Ptr(new TrpRemoteClient(init));
}

void SessionTasks::start(const TrpRemoteClient::Ptr& s, std::shared_ptr<ws::WsConnection> conn,
                         e2ee::E2eeSessionKeys keys, unsigned lanes,
                         const ws::WsClientOptions& ws) {
  asio::co_spawn(s->strand_, guarded(s, writer(s, conn, std::move(keys.c2h))), asio::detached);
  for (unsigned n = 0; n < lanes; ++n) {
    auto url = e2ee::derive_media_relay_lane_ws_url(s->address_, n);
    auto ciphers = e2ee::derive_media_lane_ciphers(keys.transcript_id, n);
    if (!url || !ciphers) continue;  // that lane is not started; the session goes on
    asio::co_spawn(s->strand_,
                   guarded(s, media_lane(s, std::move(*url), std::move(*ciphers), ws)),
                   asio::detached);
  }
  asio::co_spawn(s->strand_, guarded(s, reader(s, std::move(conn), std::move(keys.h2c))),
                 asio::detached);
}

void SessionTasks::start_keyframe_watchdog(const TrpRemoteClient::Ptr& s) {
  asio::co_spawn(s->strand_, guarded(s, keyframe_watchdog(s)), asio::detached);
}

// ---- Media lanes -----------------------------------------------------------------------

asio::awaitable<void> SessionTasks::media_lane(TrpRemoteClient::Ptr s, std::string url,
                                               e2ee::MediaLaneCiphers lane, ws::WsClientOptions ws) {
  using Outcome = FrameWait::Outcome;
  const ClientTimings& t = s->timings_;
  const net::IoError close_timed_out{net::IoErrorKind::timed_out, "close timed out"};
  auto dialled = co_await with_timeout(ws::client_ws_connect_with_caps(url, "/trp", std::move(ws)),
                                       t.lane_dial, net::IoError{net::IoErrorKind::timed_out, "lane dial timed out"});
  if (!dialled) co_return;
  ws::WsConnection conn(std::move(dialled->stream), true, ws::WsLimits{}, dialled->leftover);
  if (!co_await conn.write_binary(lane.controller_proof)) co_return;

  // Answers a control frame as a lane does; false when the lane ends on it.
  auto control = [&conn](const ws::WsFrame& frame) -> asio::awaitable<bool> {
    if (frame.kind == ws::WsFrameKind::close) co_return false;
    if (frame.kind == ws::WsFrameKind::ping) {
      (void)co_await conn.write_frame(ws::opcode::pong, frame.bytes());
    }
    co_return true;  // text and pong frames are ignored
  };

  const auto proof_deadline = Clock::now() + t.lane_proof;
  for (;;) {
    FrameWait w = co_await next_frame(conn, proof_deadline);
    if (w.outcome != Outcome::frame) co_return;  // time-out, end, read or frame error
    if (w.frame.kind == ws::WsFrameKind::binary) {
      if (!e2ee::constant_time_eq_34(w.frame.bytes(), lane.host_proof)) co_return;
      break;
    }
    if (!co_await control(w.frame)) co_return;
  }

  auto waker = Waker::create(s->strand_);
  auto shutdown_subscription = s->shutdown_->subscribe(waker);
  for (;;) {
    if (s->shutdown_->value()) {
      (void)co_await with_timeout(conn.close(), t.close_limit, close_timed_out);
      co_return;
    }
    // No time limit of its own: the lane lives as long as the session does.
    FrameWait w = co_await next_frame(conn, Clock::time_point::max(), waker.get());
    if (w.outcome == Outcome::woken || w.outcome == Outcome::timed_out) continue;
    if (w.outcome != Outcome::frame) co_return;
    mark_received(*s);
    if (w.frame.kind != ws::WsFrameKind::binary) {
      if (!co_await control(w.frame)) co_return;
      continue;
    }
    std::span<std::uint8_t> record(reinterpret_cast<std::uint8_t*>(w.frame.payload.data()),
                                   w.frame.payload.size());
    auto opened = lane.controller_open.open_in_place(record);
    if (!opened) co_return;
    if (opened->kind == e2ee::kRecordKindBinary && !opened->payload.empty() &&
        opened->payload[0] == proto::wire::type_byte(proto::wire::PacketType::VideoFrame)) {
      s->media_.ingest_inbound_video_packet(*s, opened->payload);
    }
  }
}

// ---- Keyframe watchdog -----------------------------------------------------------------

bool KeyframeWatch::tick(const std::optional<std::string>& subscribed, bool udp_active,
                         bool has_video) {
  if (subscribed != remembered) {
    remembered = subscribed;
    requests = 0;
    return false;
  }
  if (!subscribed) return false;
  if (udp_active || has_video || requests >= 5) return false;
  ++requests;
  return true;
}

asio::awaitable<void> SessionTasks::keyframe_watchdog(TrpRemoteClient::Ptr s) {
  auto waker = Waker::create(s->strand_);
  auto shutdown_subscription = s->shutdown_->subscribe(waker);
  KeyframeWatch watch;
  auto next_tick = Clock::now();
  for (;;) {
    if (s->shutdown_->value()) co_return;
    if (Clock::now() < next_tick) {
      (void)co_await waker->wait_until(next_tick);
      continue;
    }
    next_tick += s->timings_.keyframe_tick;
    if (!s->is_connected()) co_return;
    const auto& store = *s->media_.frame_store();
    const bool has_video = store.has_h264_frames() || store.latest().has_value();
    if (watch.tick(s->stream_subscription_target(), s->is_udp_active(), has_video)) {
      (void)s->request_keyframe_with_flags(proto::wire::VideoFrameAck::kFlagLossHint);
    }
  }
}

}  // namespace tavo::remote::client::detail
