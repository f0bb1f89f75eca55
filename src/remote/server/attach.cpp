/*
 * Connects an authenticated session to the services that follow it, offers the UDP fast path and
 * starts media lanes. A lane is a coroutine of its own: it dials the relay, sends the host's
 * proof, waits for the controller's, then seals packets from a channel it shares with its sibling
 * lanes and reports how long each took. The lanes of a session share one count of live lanes, and
 * the last to end clears the active flag and closes the channel.
 */
#include "remote/server/attach.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/records/trust.hpp"
#include "remote/server/media_lane_channel.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
constexpr auto kLaneDialTimeout = 6s;
constexpr auto kLaneProofTimeout = 8s;
constexpr auto kLaneWriteDeadline = 10s;  // a frame the lane cannot pass on in this long ends it

struct LaneShared {
  std::shared_ptr<MediaLaneChannel> channel;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<FlushQueue> reports;
  std::shared_ptr<std::atomic<unsigned>> live;
  std::shared_ptr<net::NetCaches> net_caches;
};

// fetch_sub returns the value before the subtraction, so 1 means this was the last lane: with two
// lanes, the first to leave reads 2 and does nothing more. A lane calls this once on each way out.
void lane_gone(const LaneShared& s) {
  if (s.live->fetch_sub(1) == 1) {
    s.active->store(false, std::memory_order_release);
    s.channel->close();
  }
}

// Success needs the first binary frame to equal the expected proof; a mismatch ends the wait with
// no second try. Pings are answered meanwhile, but the caller's time limit covers the whole wait,
// so they do not extend it.
asio::awaitable<net::IoResult<void>> await_lane_proof(ws::WsConnection& conn,
                                                     const e2ee::HandshakeFrame& expected) {
  for (;;) {
    auto frame = co_await conn.read_frame();
    if (!frame) co_return std::unexpected(frame.error());
    switch (frame->kind) {
      case ws::WsFrameKind::ping: {
        auto w = co_await conn.write_frame(ws::opcode::pong, frame->bytes());
        if (!w) co_return w;
        break;
      }
      case ws::WsFrameKind::binary:
        if (e2ee::constant_time_eq_34(frame->bytes(), expected)) co_return net::IoResult<void>{};
        co_return net::io_fail(net::IoErrorKind::invalid_data, "media lane proof mismatch");
      case ws::WsFrameKind::close:
        co_return net::io_fail(net::IoErrorKind::unexpected_eof, "media lane closed");
      default:
        break;  // text and pong are ignored
    }
  }
}

// Reads and discards what the peer sends, because run_media_lane only writes once the lane is up.
// The shared_ptr keeps the connection alive until the read returns.
asio::awaitable<void> drain_lane(std::shared_ptr<ws::WsConnection> conn) {
  for (;;) {
    auto frame = co_await conn->read_frame();
    if (!frame || frame->kind == ws::WsFrameKind::close) co_return;
  }
}

asio::awaitable<void> run_media_lane(std::string url, e2ee::MediaLaneCiphers keys, LaneShared shared) {
  ws::WsClientOptions options;
  options.dial.caches = shared.net_caches;
  auto dialed = co_await with_timeout(ws::client_ws_connect(url, "/", net::StreamRole::control(), std::move(options)),
                                      kLaneDialTimeout,
                                      net::IoError{net::IoErrorKind::timed_out, "media lane dial timed out"});
  if (!dialed) {
    lane_gone(shared);
    co_return;
  }
  auto conn = std::make_shared<ws::WsConnection>(std::move(dialed->stream), true,
                                                 ws::WsLimits{2048, 2048}, dialed->leftover);
  conn->stream().set_timeouts(net::StreamTimeouts{0ms, kLaneWriteDeadline}, co_await asio::this_coro::executor);
  bool up = false;
  if (co_await conn->write_binary(keys.host_proof)) {
    auto proof = co_await with_timeout(await_lane_proof(*conn, keys.controller_proof), kLaneProofTimeout,
                                       net::IoError{net::IoErrorKind::timed_out, "media lane proof timed out"});
    up = proof.has_value();
  }
  if (!up) {
    conn->stream().abort();
    lane_gone(shared);
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, drain_lane(conn), asio::detached);
  // The flag goes up only after both proofs, and one lane that gets here is enough to raise it for
  // the session.
  shared.active->store(true, std::memory_order_release);
  std::vector<std::uint8_t> sealed;
  sealed.reserve(kVideoSealBuffer);
  for (;;) {
    auto item = co_await shared.channel->receive();
    if (!item) break;
    // The time reported covers sealing and writing, not the wait in the channel. A packet that
    // fails to seal or write ends this lane and gets no report.
    const auto started = SteadyClock::now();
    if (!keys.host_seal.seal_into(e2ee::kRecordKindBinary, *item->packet, sealed)) break;
    if (!co_await conn->write_binary(sealed)) break;
    shared.reports->push(FlushReport{item->frame_seq, item->packet->size(), SteadyClock::now() - started});
  }
  conn->stream().abort();
  lane_gone(shared);
}

void offer_fast_path(AttachContext& ctx, std::span<proto::messages::evt::Welcome*> welcomes) {
  const HostSessionState& s = *ctx.state;
  const auto profile = s.options->profile();
  const auto& relay = ctx.udp->relay();
  // A relay leg has its own switch; lan_peer matters only for direct connections.
  const bool allowed = relay ? profile.enable_relay_udp
                             : (s.lan_peer ? profile.enable_trp_udp_lan : profile.enable_trp_udp_wan);
  if (!allowed) return;
  auto key = relay ? udp_fast::generate_relay_udp_session_key(relay->relay_session_id)
                   : udp::generate_udp_session_key();
  if (!key) return;
  // The multiplexer's receive loop hands datagrams straight to the session's queue: no task
  // in between that would outlive the session. A closed queue (the session's end) makes
  // the registration dead.
  auto inbound = std::make_shared<FastPathInputQueue>(ctx.session_waker, udp::DatagramQueue::kCapacity);
  std::weak_ptr<FastPathInputQueue> weak = inbound;
  udp_fast::InboundSink sink{[weak](std::vector<std::uint8_t> d) {
                               auto q = weak.lock();
                               return q && q->push(std::move(d));
                             },
                             [weak] {
                               auto q = weak.lock();
                               return q && !q->closed();
                             }};
  auto handle = ctx.udp->register_session_into(key->key, std::move(sink));
  // The raw key is wiped whether or not registration worked; key_hex stays for the welcomes.
  secure_zero(key->key);
  if (!handle) return;
  if (ctx.udp_peer) (*handle)->preconfirm_peer(*ctx.udp_peer);
  // Closing the queue of an earlier offer makes its registration dead, so only the new one feeds
  // the session.
  if (*ctx.fast_input) (*ctx.fast_input)->close();
  *ctx.fast_input = inbound;
  s.control->push(ServerCtrlOutbound{ServerCtrlOutbound::UdpAttached{*handle}});
  // A relayed controller sends to the relay, so it is told the relay's port and not the local one.
  // An early return above leaves the welcomes untouched, and no fast path is announced.
  const std::uint16_t port = relay ? relay->relay_addr.port() : ctx.udp->local_port();
  for (auto* w : welcomes) {
    w->udp_port = port;
    w->udp_key_hex = key->key_hex;
  }
}

}  // namespace

// The terminal manager is told even if the guard was never armed; the controller log hears only of
// sessions that were attached.
ActiveControllerDisconnectGuard::~ActiveControllerDisconnectGuard() {
  if (control_)
    if (auto pty = control_->pty_manager()) pty->on_connection_disconnected(session_id_);
  if (armed_ && controllers_) controllers_->on_controller_disconnected(session_id_);
}

void attach_newly_authenticated_session(AttachContext& ctx,
                                        std::span<proto::messages::evt::Welcome*> welcomes) {
  const HostSessionState& s = *ctx.state;
  // Armed before on_controller_connected, so a session logged as connected is also logged as
  // disconnected when the guard goes.
  ctx.guard->arm();
  // Session lists name commands, titles and folders: only for controllers that may use
  // terminals.
  if (auto pty = s.services.control->pty_manager())
    pty->register_connection_listener(
        s.session_id, pty_event_sender(s.pty_events),
        s.services.security->check_controller_scope(s.controller_key, proto::records::kScopeTerminalExec).has_value());
  std::string peer;
  if (s.peer_ip) peer = s.peer_ip->to_string();
  else peer = s.self_hosted_relay ? "self-hosted-relay" : "cloud-relay";
  s.services.controllers->on_controller_connected(s.session_id, s.client_name, s.client_platform, peer, s.relayed);

  if (ctx.udp && ctx.fast_input) offer_fast_path(ctx, welcomes);

  if (!ctx.relay || !*ctx.relay || (*ctx.relay)->lane_base_url.empty() || !s.transcript_id || !ctx.lane)
    return;
  const unsigned lanes = e2ee::media_lane_count((*ctx.relay)->caps, s.options->profile().relay_parallel_lanes);
  auto seal_guard = e2ee::MediaLaneSealGuard(*s.transcript_id);
  LaneShared shared{ctx.lane->channel, ctx.lane->active, ctx.reports,
                    std::make_shared<std::atomic<unsigned>>(0), s.options->net_caches};
  for (unsigned i = 0; i < lanes; ++i) {
    auto url = e2ee::derive_media_relay_lane_ws_url((*ctx.relay)->lane_base_url, i);
    auto keys = seal_guard.take(i);
    // A lane without URL or keys is skipped and the others still start. Only started lanes are
    // counted: a skipped one in the count would keep it from reaching zero, and the channel would
    // stay open.
    if (!url || !keys) continue;
    shared.live->fetch_add(1);
    asio::co_spawn(ctx.strand, run_media_lane(std::move(*url), std::move(*keys), shared), asio::detached);
  }
}

}  // namespace tavo::remote::server
