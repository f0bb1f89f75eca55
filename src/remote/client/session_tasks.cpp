// Building a session and starting its tasks, its media lanes, its fast path and its
// keyframe watchdog.

#include "remote/client/session_tasks.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strand_check.hpp"
#include "base/async.hpp"
#include "proto/wire/video.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/client/frame_wait.hpp"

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

// ---- The connection's state ------------------------------------------------------------

ConnectionState::ConnectionState(asio::any_io_executor strand)
    : strand_check_(strand, "a session's connection state"), last_received_(Clock::now()) {}

void ConnectionState::check_strand() const { strand_check_.check(); }

void ConnectionState::mark_received() {
  check_strand();
  last_received_ = Clock::now();
}

ConnectionState::Clock::duration ConnectionState::since_received() const {
  check_strand();
  return Clock::now() - last_received_;
}

// ---- Building and starting -------------------------------------------------------------

SessionRun::SessionRun(TrpRemoteClient::Ptr session, std::shared_ptr<SessionCore> core,
                       asio::any_io_executor strand, ClientTimings timings,
                       std::shared_ptr<ControllerContext> controller)
    : session(std::move(session)),
      core(std::move(core)),
      strand(strand),
      timings(timings),
      controller(std::move(controller)),
      connection(std::move(strand)) {}

SessionRunPtr build_session(SessionInit& init) {
  auto core = std::make_shared<SessionCore>(init.hs->strand, init.hs->latency_ms, init.welcome->targets);
  auto session = std::make_shared<TrpRemoteClient>(init, core);
  return std::make_shared<SessionRun>(std::move(session), std::move(core), init.hs->strand, init.hs->timings,
                                      init.hs->controller);
}

void start_session_tasks(const SessionRunPtr& run, std::shared_ptr<ws::WsConnection> conn,
                         e2ee::E2eeSessionKeys keys, unsigned lanes, const ws::WsClientOptions& ws) {
  const auto& s = run->session;
  asio::co_spawn(run->strand, guarded(s, writer(run, conn, std::move(keys.c2h))), asio::detached);
  for (unsigned n = 0; n < lanes; ++n) {
    auto url = e2ee::derive_media_relay_lane_ws_url(s->address(), n);
    auto ciphers = e2ee::derive_media_lane_ciphers(keys.transcript_id, n);
    if (!url || !ciphers) continue;  // that lane is not started; the session goes on
    asio::co_spawn(run->strand, guarded(s, media_lane(run, std::move(*url), std::move(*ciphers), ws)),
                   asio::detached);
  }
  asio::co_spawn(run->strand, guarded(s, reader(run, std::move(conn), std::move(keys.h2c))), asio::detached);
}

void start_fast_path(const SessionRunPtr& run, const proto::messages::evt::Welcome& welcome,
                     std::string address, bool via_relay,
                     std::shared_ptr<udp_stream::SharedClientUdpTransport> transport) {
  auto offer = ClientFastPath::offer_of(welcome);
  if (!offer) return;
  run->core->fast_path_status()->mark_offered();
  // Holds the session weakly: the set-up waits on the blocking pool and must not keep an
  // abandoned session alive.
  auto set_up = [](std::weak_ptr<TrpRemoteClient> weak, std::shared_ptr<SessionCore> core,
                   ClientFastPath::Offer offer, std::string address, bool via_relay,
                   std::shared_ptr<udp_stream::SharedClientUdpTransport> transport,
                   std::shared_ptr<net::NetCaches> net_caches, std::shared_ptr<preflight::UdpPathCaches> udp_paths,
                   std::chrono::milliseconds tick) -> asio::awaitable<void> {
    auto fp = co_await ClientFastPath::set_up(weak, core->fast_path_status(), std::move(offer), std::move(address),
                                              via_relay, std::move(transport), std::move(net_caches),
                                              std::move(udp_paths));
    auto session = weak.lock();
    if (!fp || !session) co_return;
    core->install_fast_path(fp);
    const auto ex = co_await asio::this_coro::executor;
    // A session with a fast path asks for keyframes while no video has come yet.
    start_keyframe_watchdog(session, ex, tick);
    session.reset();
    fp->start_tasks(ex);
  };
  asio::co_spawn(run->strand,
                 set_up(run->session, run->core, std::move(*offer), std::move(address), via_relay,
                        std::move(transport), run->controller->net, run->controller->udp_paths,
                        run->timings.keyframe_tick),
                 asio::detached);
}

// ---- Media lanes -----------------------------------------------------------------------

asio::awaitable<void> media_lane(SessionRunPtr run, std::string url, e2ee::MediaLaneCiphers lane,
                                 ws::WsClientOptions ws) {
  using Outcome = FrameWait::Outcome;
  const ClientTimings& t = run->timings;
  TrpRemoteClient& s = *run->session;
  auto dialled =
      co_await with_timeout(ws::client_ws_connect_with_caps(url, "/trp", net::StreamRole::control(), std::move(ws)),
                            t.lane_dial, net::IoError{net::IoErrorKind::timed_out, "lane dial timed out"});
  if (!dialled) co_return;
  // A host that stops reading the lane (our proof, our pongs) must not hold it forever.
  dialled->stream.set_timeouts({.write = t.write_limit}, run->strand);
  ws::WsConnection conn(std::move(dialled->stream), true, ws::WsLimits{}, dialled->leftover);
  if (!co_await conn.write_binary(lane.controller_proof)) co_return;

  // Answers a control frame as a lane does; false when the lane ends on it.
  auto control = [&conn](const ws::WsFrame& frame) -> asio::awaitable<bool> {
    if (frame.kind == ws::WsFrameKind::close) co_return false;
    // A pong that cannot be written (time-out, reset) ends the lane like a read error.
    if (frame.kind == ws::WsFrameKind::ping) {
      co_return static_cast<bool>(co_await conn.write_frame(ws::opcode::pong, frame.bytes()));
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

  const WatchFlag& shutdown = *run->core->shutdown();
  auto waker = Waker::create(run->strand);
  auto shutdown_subscription = run->core->shutdown()->subscribe(waker);
  for (;;) {
    if (shutdown.value()) {
      co_await close_within(conn, t.close_limit, run->strand);
      co_return;
    }
    // No time limit of its own: the lane lives as long as the session does.
    FrameWait w = co_await next_frame(conn, Clock::time_point::max(), waker.get());
    if (w.outcome == Outcome::woken || w.outcome == Outcome::timed_out) continue;
    if (w.outcome != Outcome::frame) co_return;
    run->connection.mark_received();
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
      s.media().ingest_inbound_video_packet(s, opened->payload);
    }
  }
}

asio::awaitable<void> close_within(ws::WsConnection& conn, std::chrono::milliseconds limit,
                                   const asio::any_io_executor& strand) {
  conn.stream().set_timeouts({.write = limit}, strand);
  (void)co_await conn.close();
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

namespace {

asio::awaitable<void> keyframe_watchdog(TrpRemoteClient::Ptr s, std::chrono::milliseconds tick) {
  const DisconnectReceiver ended = s->subscribe_disconnect();
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto shutdown_subscription = ended.subscribe(waker);
  KeyframeWatch watch;
  auto next_tick = Clock::now();
  for (;;) {
    if (ended.is_disconnected()) co_return;
    if (Clock::now() < next_tick) {
      (void)co_await waker->wait_until(next_tick);
      continue;
    }
    next_tick += tick;
    if (!s->is_connected()) co_return;
    const auto& store = *s->media().frame_store();
    const bool has_video = store.has_h264_frames() || store.latest().has_value();
    if (watch.tick(s->stream_subscription_target(), s->is_udp_active(), has_video)) {
      (void)s->request_keyframe_with_flags(proto::wire::VideoFrameAck::kFlagLossHint);
    }
  }
}

}  // namespace

void start_keyframe_watchdog(const TrpRemoteClient::Ptr& session, asio::any_io_executor strand,
                             std::chrono::milliseconds tick) {
  asio::co_spawn(strand, guarded(session, keyframe_watchdog(session, tick)), asio::detached);
}

}  // namespace tavo::remote::client::detail
