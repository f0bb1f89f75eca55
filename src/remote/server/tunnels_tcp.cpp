#include "remote/server/tunnels_tcp.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fresh_strand.hpp"
#include "base/strand_check.hpp"
#include "base/utf8.hpp"
#include "proto/wire/tunnel.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/server/tunnels_dial.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::server {

namespace asio = boost::asio;
namespace wire = proto::wire;
using tcp = asio::ip::tcp;

// One registered stream: its socket, the controller's bytes waiting for it, both sides of
// the flow control and the two halves of its bridge. Both halves run on the stream's own
// strand, so its target I/O runs beside the session's reading and sealing instead of
// queueing behind them; the session reaches the stream through its queues and atomics.
struct TcpTunnelStream {
  std::uint32_t id = 0;
  asio::any_io_executor strand;
  std::shared_ptr<tcp::socket> socket;
  // The inbound queue's own waker is nobody's: the stream wakes its pump itself, at once
  // for a close or an abort and once per run of data (see wake_streams).
  std::shared_ptr<Waker> inbound_waker;
  std::shared_ptr<TunnelInboundQueue> inbound;
  std::shared_ptr<Waker> outbound_waker;
  Notifier::Subscription credit_subscription;
  std::shared_ptr<HostTunnelCredit> credit = std::make_shared<HostTunnelCredit>();
  std::shared_ptr<TunnelSendWindow> window = std::make_shared<TunnelSendWindow>();
  std::shared_ptr<std::atomic<bool>> close_sent = std::make_shared<std::atomic<bool>>(false);
  int halves_running = 2;   // on the strand
  StrandCheck strand_check;  // bound to `strand`

  // Both halves end: the inbound side is told to stop.
  void end_inbound() {
    inbound->push(HostTunnelInbound{HostTunnelInbound::Kind::abort, {}});
    inbound->close();
    inbound_waker->poke();
  }

  // Stops both halves; nothing more is sent for the stream.
  void abort(bool peer_closed) {
    if (peer_closed) window->peer_closed.store(true);
    credit->closed.store(true);
    credit->waiters.notify();
    end_inbound();
    // The halves may be inside an operation on the socket: it is closed on their strand.
    asio::post(strand, [socket = socket] {
      boost::system::error_code ec;
      socket->close(ec);
    });
  }
};

namespace {

void push_close_packet(ControlQueue& control, std::uint32_t id, std::uint8_t flags) {
  const auto close = wire::TunnelClosePacket::encode(wire::TunnelClosePacket{id, flags});
  control.push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{{close.begin(), close.end()}}});
}

// Target to controller: reads at most the credit the controller gave. One read takes what
// is there, up to several packets' worth: fewer system calls, and the writer seals the
// packets behind each other into one write.
asio::awaitable<void> run_outbound_half(std::shared_ptr<TcpTunnelStream> st, std::shared_ptr<ControlQueue> control) {
  std::vector<std::uint8_t> buf(kTunnelReadBatch);
  for (;;) {
    st->strand_check.check();
    if (st->credit->closed.load()) break;
    const std::uint64_t credit = st->window->credit.load();
    if (credit == 0) {
      co_await st->outbound_waker->wait_until(SteadyClock::now() + std::chrono::seconds(30));
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(credit, buf.size()));
    auto [ec, n] = co_await st->socket->async_read_some(asio::buffer(buf.data(), want), use_nothrow);
    if (st->credit->closed.load()) break;
    if (n > 0) {
      st->window->credit.fetch_sub(n);
      bool queued = true;
      for (std::span<const std::uint8_t> rest(buf.data(), n); queued && !rest.empty();) {
        const auto slice = rest.first(std::min(rest.size(), wire::kMaxDataChunk));
        rest = rest.subspan(slice.size());
        queued = control->push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{wire::tunnel_data_packet(st->id, slice)}});
      }
      if (!queued) {
        st->credit->closed.store(true);
        st->credit->waiters.notify();
        break;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      if (!st->window->peer_closed.load()) push_close_packet(*control, st->id, 1);
      break;
    }
    st->credit->closed.store(true);
    st->credit->waiters.notify();
    if (!st->window->peer_closed.load() && !st->close_sent->exchange(true)) push_close_packet(*control, st->id, 2);
    // The stream is over for both directions: the other half stops too.
    st->end_inbound();
    break;
  }
}

asio::awaitable<void> run_bridge_half(std::weak_ptr<TcpTunnelTable> table, std::shared_ptr<TcpTunnelStream> st,
                                      asio::awaitable<void> half) {
  co_await std::move(half);
  st->strand_check.check();
  if (--st->halves_running > 0) co_return;
  if (auto t = table.lock()) t->stream_finished(st->id, st.get());
}

}  // namespace

TcpTunnelTable::Reservation& TcpTunnelTable::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
  }
  return *this;
}

void TcpTunnelTable::Reservation::release() {
  if (table_) table_->reserved_.fetch_sub(1);
  table_.reset();
}

std::expected<TcpTunnelTable::Reservation, TcpTunnelTable::Refusal> TcpTunnelTable::try_reserve_dial(
    std::uint32_t stream_id) {
  using Out = std::expected<Reservation, Refusal>;
  if (closing_.load()) return Out(std::unexpect, "SESSION_LOST", "TRP session is closing");
  std::lock_guard lock(streams_mu_);
  if (streams_.contains(stream_id))
    return Out(std::unexpect, "INVALID_ARGUMENT",
               fmt::format("INVALID_ARGUMENT: tunnel stream_id {} is already active", stream_id));
  const std::uint64_t before = reserved_.fetch_add(1);
  if (streams_.size() + before > kMaxTcpTunnelStreams - 1) {
    reserved_.fetch_sub(1);
    return Out(std::unexpect, "SESSION_LIMIT",
               fmt::format("SESSION_LIMIT: maximum {} concurrent TCP tunnel streams reached", kMaxTcpTunnelStreams));
  }
  return Reservation(shared_from_this());
}

void TcpTunnelTable::register_and_bridge(Reservation reservation, std::uint32_t stream_id,
                                         std::optional<std::uint64_t> req_id, tcp::socket socket,
                                         const tcp::endpoint& resolved) {
  auto st = std::make_shared<TcpTunnelStream>();
  st->id = stream_id;
  st->strand = fresh_strand(strand_);
  st->strand_check = StrandCheck(st->strand, "a forwarded stream of the host");
  st->socket = std::make_shared<tcp::socket>(std::move(socket));
  st->inbound_waker = Waker::create(st->strand);
  st->inbound = std::make_shared<TunnelInboundQueue>(Waker::create(st->strand));
  st->outbound_waker = Waker::create(st->strand);
  st->credit_subscription = st->credit->waiters.subscribe(st->outbound_waker);
  {
    std::lock_guard lock(streams_mu_);
    reservation.consume();
    if (closing_.load() || streams_.contains(stream_id) || streams_.size() >= kMaxTcpTunnelStreams) {
      queue_message(*control_,
                    error_of("SESSION_LIMIT", "SESSION_LIMIT: concurrent TCP tunnel stream limit exceeded"), req_id);
      return;
    }
    streams_.emplace(stream_id, st);
  }
  // The reply is queued before the bridge starts, so it precedes the stream's first data.
  queue_message(*control_, msg::evt::TcpTunnelOpened{stream_id, endpoint_text(resolved)}, req_id);
  TunnelInboundPump pump{stream_id, st->inbound, st->inbound_waker, st->socket, st->credit, st->close_sent, control_};
  auto self = weak_from_this();
  asio::co_spawn(st->strand, run_bridge_half(self, st, run_outbound_half(st, control_)), asio::detached);
  asio::co_spawn(st->strand, run_bridge_half(self, st, run_host_tcp_tunnel_inbound_pump(std::move(pump))),
                 asio::detached);
}

void TcpTunnelTable::stream_finished(std::uint32_t stream_id, const TcpTunnelStream* stream) {
  std::lock_guard lock(streams_mu_);
  if (auto it = streams_.find(stream_id); it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

void TcpTunnelTable::handle_inbound_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::shared_ptr<TcpTunnelStream> st;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    st = it->second;
    const std::uint64_t charged = std::max<std::uint64_t>(bytes.size(), kTunnelMinChunkCredit);
    if (st->credit->queued.fetch_add(charged) + charged > kTunnelMaxQueued) {
      // A controller that sends faster than the target takes is reset, not buffered.
      streams_.erase(it);
    } else {
      st->inbound->push(HostTunnelInbound{HostTunnelInbound::Kind::data, {bytes.begin(), bytes.end()}});
      if (std::find(to_wake_.begin(), to_wake_.end(), st) == to_wake_.end()) to_wake_.push_back(std::move(st));
      return;
    }
  }
  st->abort(false);
  push_close_packet(*control_, stream_id, 2);
}

void TcpTunnelTable::wake_streams() {
  for (const auto& st : to_wake_) st->inbound_waker->poke();
  to_wake_.clear();
}

void TcpTunnelTable::handle_inbound_ack(std::uint32_t stream_id, std::uint32_t credit) {
  if (credit == 0) return;
  std::shared_ptr<TcpTunnelStream> st;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    st = it->second;
  }
  std::uint64_t cur = st->window->credit.load();
  while (!st->window->credit.compare_exchange_weak(cur, std::min(cur + credit, kTunnelMaxCredit))) {
  }
  st->credit->waiters.notify();
}

void TcpTunnelTable::handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags) {
  std::shared_ptr<TcpTunnelStream> st;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    st = it->second;
    if ((flags & 2) != 0) streams_.erase(it);
  }
  if ((flags & 2) != 0) {
    st->abort(true);
  } else if ((flags & 1) != 0) {
    st->inbound->push(HostTunnelInbound{HostTunnelInbound::Kind::close, {}});
    st->inbound_waker->poke();
  }
}

bool TcpTunnelTable::track_dial(std::uint64_t dial_id, std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lock(dials_mu_);
  if (closing_.load()) return false;
  pending_dials_.emplace(dial_id, std::move(cancelled));
  return true;
}

void TcpTunnelTable::untrack_dial(std::uint64_t dial_id) {
  std::lock_guard lock(dials_mu_);
  pending_dials_.erase(dial_id);
}

std::size_t TcpTunnelTable::stream_count() {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

void TcpTunnelTable::close_all() {
  closing_.store(true);
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> dials;
  {
    std::lock_guard lock(dials_mu_);
    dials.swap(pending_dials_);
  }
  for (auto& [id, cancelled] : dials) cancelled->store(true);
  std::map<std::uint32_t, std::shared_ptr<TcpTunnelStream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    streams.swap(streams_);
  }
  for (auto& [id, st] : streams) st->abort(true);
}

namespace {

asio::awaitable<void> dial_task(std::shared_ptr<TcpTunnelTable> table, TcpTunnelServices services,
                                std::shared_ptr<EventQueue> events, std::string session_id,
                                std::optional<std::uint64_t> req_id, TcpTunnelTable::Reservation reservation,
                                std::uint32_t stream_id, TunnelDialTarget target, std::uint64_t dial_id,
                                std::shared_ptr<std::atomic<bool>> cancelled, net::Resolver resolver,
                                TunnelDialLimits limits) {
  TunnelBlockedReport report = [security = services.security, session_id](std::string_view detail) {
    security->on_security_event("tcp_tunnel_ssrf_blocked", session_id, detail);
  };
  const std::string where = fmt::format("{}:{}", target.display_host, target.port);
  auto dial = dial_tcp_tunnel_target(std::move(target), std::move(report), std::move(resolver), limits);
  auto dialed = co_await std::move(dial);
  table->untrack_dial(dial_id);
  // A session that ended meanwhile gets no answer; the connection is dropped.
  if (cancelled->load() || table->closing()) co_return;
  if (!dialed) {
    send_one_later(*events, req_id, error_of(dialed.error().code, dialed.error().message));
    co_return;
  }
  services.controllers->on_controller_activity(session_id, "tcp_tunnel_open", where);
  table->register_and_bridge(std::move(reservation), stream_id, req_id, std::move(dialed->socket), dialed->resolved);
}

}  // namespace

asio::awaitable<Replies> serve_tcp_tunnel_request(const OperationCtx& ctx, const TcpTunnelServices& services,
                                                  std::unique_ptr<SessionTcpTunnels>& tunnel_slot,
                                                  msg::TrpRpcRequest& request) {
  auto& r = std::get<msg::req::OpenTcpTunnel>(request);
  const SessionFacts& s = ctx.session;
  const std::string scope = services.control->tcp_tunnel_scope();
  const std::string host = normalize_tunnel_host(r.remote_host);
  const std::string display(trim_white_space(r.remote_host));
  if (!s.transcript_id) co_return one(error_of("E2EE_REQUIRED", "OpenTcpTunnel requires an established E2EE session"));
  if (r.stream_id == 0 || r.remote_port == 0 || host.empty())
    co_return one(error_of("INVALID_ARGUMENT",
                           "INVALID_ARGUMENT: stream_id, remote_host, and remote_port (1..=65535) must be valid"));
  auto executor = co_await asio::this_coro::executor;
  if (!tunnel_slot) tunnel_slot = std::make_unique<HostSessionTcpTunnels>(s.control, executor);
  auto* tunnels = dynamic_cast<HostSessionTcpTunnels*>(tunnel_slot.get());
  if (tunnels == nullptr) co_return one(error_of("INTERNAL_ERROR", "tunnel table unavailable"));
  auto table = tunnels->table();
  auto reservation = table->try_reserve_dial(r.stream_id);
  if (!reservation) co_return one(error_of(reservation.error().code, reservation.error().message));
  const std::uint64_t dial_id = table->next_dial_id();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (!table->track_dial(dial_id, cancelled)) co_return one(error_of("SESSION_LOST", "TRP session is closing"));
  auto task = dial_task(table, services, s.events, s.session_id, ctx.req_id, std::move(*reservation), r.stream_id,
                        TunnelDialTarget{host, display, r.remote_port, scope}, dial_id, cancelled,
                        ctx.cfg.tunnel_resolver, ctx.cfg.tunnel_dial);
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return Replies{};
}

}  // namespace tavo::remote::server
