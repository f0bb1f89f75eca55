#include "remote/server/session.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fresh_strand.hpp"
#include "base/runtime.hpp"
#include "base/strand_check.hpp"
#include "base/utf8.hpp"
#include "proto/messages/request_reader.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/open_aside.hpp"
#include "remote/server/auth.hpp"
#include "remote/server/media_lane_channel.hpp"
#include "remote/server/media_pump.hpp"
#include "remote/server/request_dispatch.hpp"
#include "remote/server/request_handler.hpp"
#include "remote/server/session_input.hpp"
#include "remote/server/session_limits.hpp"
#include "remote/server/session_pushes.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
namespace msg = proto::messages;
using Ctrl = ServerCtrlOutbound;

constexpr std::size_t kInboxMaxBytes = 1 << 20;
constexpr auto kReaderStopWait = 2s;

std::atomic<std::uint64_t> g_next_session_id{1};

// Frames read ahead of the loop; touched on the session's strand only.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& strand) : strand_check(strand, "a host session's inbox") {}
  StrandCheck strand_check;
  std::deque<ws::WsFrame> frames;
  std::size_t bytes = 0;
  std::optional<net::IoError> end;
  bool stop = false;
  bool first_data = false;
};

asio::awaitable<void> read_frames(std::shared_ptr<ws::WsConnection> conn, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<Waker> session, std::shared_ptr<Waker> self) {
  for (;;) {
    inbox->strand_check.check();
    // The loop has not caught up: read no further (bounded memory per connection).
    while (inbox->bytes > kInboxMaxBytes && !inbox->stop) co_await self->wait_until(SteadyClock::now() + 1s);
    if (inbox->stop) break;
    auto frame = co_await conn->read_frame();
    inbox->strand_check.check();
    if (!frame) {
      inbox->end = std::move(frame.error());
      break;
    }
    inbox->first_data = true;
    inbox->bytes += frame->payload.size();
    inbox->frames.push_back(std::move(*frame));
    session->poke();
  }
  if (!inbox->end) inbox->end = net::IoError{net::IoErrorKind::other, "reader stopped"};
  session->poke();
}

RequestContext request_context(HostSessionState& s) {
  const SessionFacts facts{s.session_id,      s.guard,         s.peer_ip,  s.transcript_id, s.controller_key,
                           s.client_platform, s.terminal,      s.control,  s.events,        s.pty_events};
  return RequestContext{s.services, facts, s.stream, s.clipboard, s.terminal, s.transfers};
}

class HostSession {
 public:
  HostSession(HostConnection c, HostServerShared h, asio::any_io_executor strand)
      : accepted_(std::move(c)), server_(std::move(h)), strand_(strand),
        session_waker_(Waker::create(strand)), writer_waker_(Waker::create(strand)),
        reader_waker_(Waker::create(strand)), budget_(std::make_shared<OutboundBudget>(kOutboundBudgetBeforeAuth)),
        inbox_(std::make_shared<Inbox>(strand)), strand_check_(strand, "a host session"),
        id_(next_trp_session_id()), disconnect_guard_(id_, server_.services) {
    state_.session_id = id_;
    state_.services = server_.services;
    state_.guard = server_.guard;
    state_.options = server_.options;
    state_.admission = server_.admission;
    state_.waker = session_waker_;
    state_.peer_ip = accepted_.peer;
    state_.relayed = accepted_.relayed;
    state_.self_hosted_relay = accepted_.relayed && !accepted_.relay_context;
    state_.lan_peer = accepted_.lan_peer;
    state_.control = std::make_shared<ControlQueue>(writer_waker_, kUnbounded, budget_);
    state_.events = std::make_shared<EventQueue>(session_waker_, kUnbounded, budget_);
    state_.pty_events = std::make_shared<PtyEventQueue>(session_waker_);
    video_ = std::make_shared<VideoQueue>(writer_waker_, kVideoQueueCapacity);
    flush_ = std::make_shared<FlushQueue>(session_waker_);
    handler_ = server_.options->request_handler;
    if (!handler_) handler_ = std::make_shared<HostRequestDispatcher>();
  }

  asio::awaitable<Result<void>> run();

 private:
  // ---- small helpers ----
  // Everything of the session is touched on its strand only (checked builds stop otherwise).
  void on_strand() const { strand_check_.check(); }
  bool queue(const msg::TrpRpcMessage& m, std::optional<std::uint64_t> req_id = std::nullopt) {
    return queue_message(*state_.control, m, req_id);
  }
  void queue_binary(std::vector<std::uint8_t> bytes) {
    state_.control->push(Ctrl{Ctrl::Binary{std::move(bytes)}});
  }
  // A close the peer has no room for cannot be written: the connection is cut instead.
  void queue_close() {
    if (!state_.control->push_if_room(Ctrl{Ctrl::Close{}})) cut_ = true;
  }
  const SessionFrameLimits& frames() const { return server_.options->frames; }
  void set_frame_limit(std::size_t max) { conn_->set_limits(ws::WsLimits{max, max}); }

  // ---- stages ----
  // The time limit that closes the connection first, as things stand (session_limits.hpp).
  std::optional<SessionLimit> first_limit() const;
  bool pass_checks(SteadyTime now);
  // Handles the frames read so far (up to the first request); the tunnel streams that got
  // data are woken once, after the whole run.
  asio::awaitable<bool> take_frames(SteadyTime now);
  asio::awaitable<bool> take_inbox_frames(SteadyTime now);
  void wake_tunnels() {
    if (auto* t = state_.transfers.tcp.get()) t->wake_streams();
  }
  // `opened`: the frame's record when it was opened already (a large one, off the strand).
  bool handle_frame(ws::WsFrame frame, SteadyTime now,
                    std::optional<Result<e2ee::TrpE2eeHalfCipher::OpenedView>> opened = std::nullopt);
  bool handle_handshake_frame(ws::WsFrame& frame);
  asio::awaitable<bool> handle_requests();
  asio::awaitable<RequestOutcome> serve_request(proto::messages::NumberedRequestRead read);
  bool apply_outcome(RequestOutcome outcome, std::optional<std::uint64_t> req_id, bool was_authenticated,
                     const StreamSlots& before);
  bool resolve_pending(SteadyTime now);
  void attach_once(std::span<msg::evt::Welcome*> welcomes);
  void start_pump();
  std::optional<SteadyTime> next_deadline(SteadyTime now) const;
  asio::awaitable<void> finish();
  asio::awaitable<void> wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit);

  HostConnection accepted_;
  HostServerShared server_;
  asio::any_io_executor strand_;
  std::shared_ptr<Waker> session_waker_;
  std::shared_ptr<Waker> writer_waker_;
  std::shared_ptr<Waker> reader_waker_;
  std::shared_ptr<OutboundBudget> budget_;
  std::shared_ptr<std::atomic<std::size_t>> owed_pong_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Inbox> inbox_;
  StrandCheck strand_check_;
  std::string id_;
  ActiveControllerDisconnectGuard disconnect_guard_;
  HostSessionState state_;
  std::shared_ptr<HostRequestHandler> handler_;
  std::shared_ptr<ws::WsConnection> conn_;
  std::shared_ptr<VideoQueue> video_;
  std::shared_ptr<FlushQueue> flush_;
  std::shared_ptr<FastPathInputQueue> fast_input_;
  std::optional<MediaLaneLink> lane_;
  std::shared_ptr<SendBacklog> backlog_ = std::make_shared<SendBacklog>();
  std::unique_ptr<MediaPump> pump_;
  std::shared_ptr<std::atomic<bool>> writer_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Notifier::Subscription> subscriptions_;

  std::optional<e2ee::TrpE2eeHalfCipher> rx_;
  // A request read from the frame that carried it; the frame's storage goes back to the
  // connection once the request is served.
  struct PendingRequest {
    std::string frame;
    proto::messages::NumberedRequestRead read;
  };
  std::deque<PendingRequest> pending_requests_;

  std::uint64_t kick_epoch_ = 0;
  std::optional<SteadyTime> first_data_;
  bool attached_ = false;
  std::optional<msg::evt::Welcome> deferred_welcome_;
  std::optional<net::IoError> failure_;
  bool cut_ = false;  // the peer stopped reading: no orderly end
  std::optional<SteadyTime> pacing_;

  SessionInput input_;
  SessionPushes pushes_;
};

// The deferred welcome and the replies of a request are patched with the fast-path offer
// by attach; it runs once per connection.
// Video exists only for an admitted controller that subscribes to a stream: nothing of it
// (hub, quality control, pump) is made for a connection that never watches one.
void HostSession::start_pump() {
  on_strand();
  MediaPumpLinks links;
  links.session_id = state_.session_id;
  links.frames = state_.services.frames;
  links.services = server_.options->media;
  links.control = state_.control;
  links.video = video_;
  links.waker = session_waker_;
  links.strand = strand_;
  links.profile = [opts = server_.options] { return opts->profile(); };
  links.relayed = accepted_.relayed;
  links.lan = accepted_.lan_peer;
  links.loopback = accepted_.peer && accepted_.peer->is_loopback();
  links.udp_peer_preset = accepted_.udp_peer.has_value();
  links.backlog = backlog_;
  links.drain = [conn = conn_] { return conn->stream().drain(); };
  links.control_waiting = [budget = budget_] { return budget->used(); };
  pump_ = std::make_unique<MediaPump>(std::move(links));
  if (auto n = pump_->hub_notifier()) subscriptions_.push_back(n->subscribe(session_waker_));
}

void HostSession::attach_once(std::span<msg::evt::Welcome*> welcomes) {
  on_strand();
  if (attached_) return;
  attached_ = true;
  accepted_.unauthenticated_permit.reset();
  set_frame_limit(frames().authenticated);
  budget_->set_limit(kOutboundBudget);
  conn_->stream().set_timeouts(net::StreamTimeouts{server_.options->timings.idle_limit, server_.options->timings.write_deadline},
                               strand_);
  AttachContext ctx;
  ctx.state = &state_;
  ctx.guard = &disconnect_guard_;
  ctx.udp = accepted_.udp;
  ctx.udp_peer = accepted_.udp_peer;
  ctx.fast_input = &fast_input_;
  ctx.session_waker = session_waker_;
  ctx.relay = &accepted_.relay_context;
  ctx.lane = lane_;
  ctx.reports = flush_;
  ctx.strand = strand_;
  attach_newly_authenticated_session(ctx, welcomes);
}

std::optional<SessionLimit> HostSession::first_limit() const {
  PreAuthState s;
  s.first_data = first_data_;
  s.authenticated = state_.authenticated;
  s.handshake_done = state_.transcript_id.has_value();
  if (state_.pending_auth) s.approval_deadline = state_.pending_auth->deadline;
  // Asked only while a window can apply: the backend's answers may change (a PIN set
  // meanwhile), so they are read anew for every look.
  if (!s.authenticated && s.first_data)
    s.way_in = state_.pending_auth || state_.services.security->allows_manual_approval() ||
               state_.services.security->has_credential_auth();
  return first_session_limit(s, server_.options->timings);
}

bool HostSession::pass_checks(SteadyTime now) {
  on_strand();
  if (writer_ended_->load()) return false;
  // What the loop's wake-up was armed for is what closes here.
  if (auto limit = first_limit(); limit && now >= limit->at) {
    if (limit->kind == SessionLimitKind::approval) {
      if (!resolve_pending(now)) return false;  // a decision that came with the deadline still counts
    } else {
      state_.pending_auth.reset();
      queue_close();
      return false;
    }
  }
  // A kick before the shutdown: a host that stops hosting as it ends its sessions (an
  // emergency stop, a sign-out) still tells its controllers why.
  if (state_.services.security->session_kick_epoch() != kick_epoch_) {
    state_.pending_auth.reset();
    if (state_.authenticated) {
      const CodeMessage why = state_.services.security->session_kick_message();
      queue(msg::evt::SessionKicked{why.code, why.message});
    }
    queue_close();
    return false;
  }
  if (server_.shutdown && server_.shutdown->value()) {
    state_.pending_auth.reset();
    queue_close();
    return false;
  }
  if (deferred_welcome_) {
    if (state_.authenticated) {
      msg::evt::Welcome* w = &*deferred_welcome_;
      attach_once(std::span(&w, 1));
      queue(*deferred_welcome_);
    }
    deferred_welcome_.reset();
  }
  return true;
}

bool HostSession::handle_handshake_frame(ws::WsFrame& frame) {
  const auto bytes = frame.bytes();
  if (frame.kind == ws::WsFrameKind::binary && !state_.authenticated && e2ee::is_client_e2ee_init_frame(bytes)) {
    auto accepted = e2ee::accept_client_e2ee_init(bytes);
    if (!accepted) return false;
    state_.transcript_id = accepted->keys.transcript_id;
    rx_.emplace(std::move(accepted->keys.c2h));
    state_.control->push(Ctrl{Ctrl::E2eeReady{accepted->reply, std::move(accepted->keys.h2c)}});
    set_frame_limit(frames().before_auth);
    return true;
  }
  return false;  // nothing is ever spoken in the clear
}

bool HostSession::handle_frame(ws::WsFrame frame, SteadyTime now,
                               std::optional<Result<e2ee::TrpE2eeHalfCipher::OpenedView>> opened_aside) {
  on_strand();
  switch (frame.kind) {
    case ws::WsFrameKind::ping:
      if (!rx_) return true;  // nothing is said before the handshake
      // A full budget alone is no reason to cut: large replies fill it while a controller
      // reads them. A peer that keeps pinging while it reads nothing owes ever more pongs.
      if (budget_->full() && owed_pong_bytes_->load(std::memory_order_acquire) >= kOwedPongBytesMax) {
        cut_ = true;
        failure_ = net::IoError{net::IoErrorKind::other, "peer does not read its replies"};
        return false;
      }
      {
        const std::size_t owed = sizeof(Ctrl) + frame.payload.size();
        owed_pong_bytes_->fetch_add(owed, std::memory_order_acq_rel);
        std::shared_ptr<void> held(nullptr, [count = owed_pong_bytes_, owed](void*) {
          count->fetch_sub(owed, std::memory_order_acq_rel);
        });
        return state_.control->push(Ctrl{Ctrl::Pong{std::move(frame.payload), std::move(held)}});
      }
    case ws::WsFrameKind::pong:
      return true;
    case ws::WsFrameKind::close:
      queue_close();
      return false;
    case ws::WsFrameKind::text:
      queue_close();
      return false;
    case ws::WsFrameKind::binary:
      break;
  }
  if (!rx_) {
    if (handle_handshake_frame(frame)) return true;
    queue_close();
    return false;
  }
  // Opened where it lies: a request keeps the frame's own buffer, no copy of its text.
  std::span<std::uint8_t> record(reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size());
  auto opened = opened_aside ? std::move(*opened_aside) : rx_->open_in_place(record);
  if (!opened) {
    queue_close();
    return false;
  }
  if (opened->kind == e2ee::kRecordKindJson) {
    const std::size_t at = static_cast<std::size_t>(opened->payload.data() - record.data());
    const std::string_view text = std::string_view(frame.payload).substr(at, opened->payload.size());
    if (!is_valid_utf8(text)) {
      queue_close();
      return false;
    }
    auto read = proto::messages::read_numbered_request(text);
    pending_requests_.push_back(PendingRequest{std::move(frame.payload), std::move(read)});
    return true;
  }
  if (opened->kind == e2ee::kRecordKindBinary) {
    if (state_.authenticated) input_.handle_packet(state_, pump_.get(), opened->payload, false, true, now);
    return true;
  }
  queue_close();
  return false;
}

asio::awaitable<bool> HostSession::take_frames(SteadyTime now) {
  const bool go_on = co_await take_inbox_frames(now);
  wake_tunnels();
  co_return go_on;
}

asio::awaitable<bool> HostSession::take_inbox_frames(SteadyTime now) {
  on_strand();
  while (!inbox_->frames.empty()) {
    ws::WsFrame f = std::move(inbox_->frames.front());
    inbox_->frames.pop_front();
    inbox_->bytes -= std::min(inbox_->bytes, f.payload.size());
    reader_waker_->poke();
    // A large record (a file chunk) is opened on the encode pool, so the strand reads the
    // next frame and writes answers meanwhile; records are still opened one at a time, in
    // the order they came.
    std::optional<Result<e2ee::TrpE2eeHalfCipher::OpenedView>> opened;
    if (rx_ && f.kind == ws::WsFrameKind::binary && f.payload.size() >= e2ee::kRecordAsideBytes) {
      const std::span<std::uint8_t> record(reinterpret_cast<std::uint8_t*>(f.payload.data()), f.payload.size());
      opened = co_await e2ee::open_on_encode_pool(*rx_, record);
      on_strand();
      now = SteadyClock::now();
    }
    if (!handle_frame(std::move(f), now, std::move(opened))) co_return false;
    // Requests run one at a time, each with the state the frames before it left.
    if (!pending_requests_.empty()) co_return true;
  }
  if (inbox_->end && inbox_->frames.empty()) {
    failure_ = inbox_->end;
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> HostSession::handle_requests() {
  while (!pending_requests_.empty()) {
    PendingRequest request = std::move(pending_requests_.front());
    pending_requests_.pop_front();
    const std::optional<std::uint64_t> req_id = request.read.req_id;
    const bool was_authenticated = state_.authenticated;
    const StreamSlots before = state_.stream;
    RequestOutcome outcome;
    try {
      outcome = co_await serve_request(std::move(request.read));
    } catch (const std::exception& e) {
      outcome.replies.push_back(error_reply("internal", e.what()));
    }
    on_strand();
    if (!apply_outcome(std::move(outcome), req_id, was_authenticated, before)) co_return false;
    // The next file chunk is read into this one's storage.
    conn_->give_back(std::move(request.frame));
  }
  co_return true;
}

// The authentication requests and the gate are the session's own; only a request that
// passed them reaches the handler, and only through its context.
asio::awaitable<RequestOutcome> HostSession::serve_request(proto::messages::NumberedRequestRead read) {
  auto routed = route_request(std::move(read.request), state_);
  if (auto* done = std::get_if<RequestOutcome>(&routed)) co_return std::move(*done);
  co_return co_await handler_->handle_request(std::get<msg::TrpRpcRequest>(routed), read.req_id,
                                              request_context(state_));
}

bool HostSession::apply_outcome(RequestOutcome outcome, std::optional<std::uint64_t> req_id,
                                bool was_authenticated, const StreamSlots& before) {
  if (!was_authenticated && state_.authenticated) {
    std::vector<msg::evt::Welcome*> welcomes;
    for (auto& m : outcome.replies)
      if (auto* w = std::get_if<msg::evt::Welcome>(&m)) welcomes.push_back(w);
    attach_once(welcomes);
  }
  bool resubscribe = false;
  for (const auto& m : outcome.replies) {
    if (auto* ok = std::get_if<msg::evt::ActionOk>(&m); ok && ok->action == "subscribe_stream") resubscribe = true;
    if (!queue(m, req_id)) return false;
  }
  const bool changed = before.target != state_.stream.target || before.prefer_h264 != state_.stream.prefer_h264 ||
                       before.prefer_hevc != state_.stream.prefer_hevc || state_.stream.restart_requested;
  if (state_.authenticated && (changed || resubscribe)) {
    state_.stream.restart_requested = false;
    if (!pump_ && state_.stream.target) start_pump();
    if (pump_) pump_->restart(state_.stream, resubscribe, SteadyClock::now());
    pushes_.resend_cursor();
    if (state_.stream.target) state_.services.frames->wake_capture(*state_.stream.target, pump_->effective_fps());
    if (auto n = state_.services.frames->frame_notify()) n->notify();
  }
  if (outcome.close_after) {
    queue_close();
    return false;
  }
  return true;
}

bool HostSession::resolve_pending(SteadyTime now) {
  on_strand();
  auto r = poll_pending_auth(state_, now);
  if (!r) return true;
  if (r->deferred_welcome) {
    deferred_welcome_ = std::move(r->deferred_welcome);
    return true;
  }
  if (r->refusal) queue(*r->refusal);
  if (r->close) {
    queue_close();
    return false;
  }
  return true;
}

std::optional<SteadyTime> HostSession::next_deadline(SteadyTime now) const {
  SteadyTime d = now + server_.options->timings.housekeeping;
  if (pacing_) d = std::min(d, *pacing_);
  if (auto limit = first_limit()) d = std::min(d, limit->at);
  return d;
}

asio::awaitable<void> HostSession::wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!flag.load() && SteadyClock::now() < until) co_await session_waker_->wait_until(until);
  on_strand();
}

asio::awaitable<void> HostSession::finish() {
  state_.pending_auth.reset();
  state_.terminal.commands.end_session();
  if (pump_) pump_->end();
  state_.control->close();
  video_->close();
  budget_->close();
  // An orderly end first (the peer reads our last frames), a reset if it never answers or
  // has stopped reading; either way the socket goes within a bounded time.
  if (!cut_) co_await wait_for(*writer_ended_, server_.options->timings.writer_drain);
  if (writer_ended_->load() && !cut_) {
    (void)co_await conn_->stream().shutdown();
  } else {
    conn_->stream().abort();
  }
  inbox_->stop = true;
  reader_waker_->poke();
  const auto read_until = SteadyClock::now() + kReaderStopWait;
  while (!inbox_->end && SteadyClock::now() < read_until) co_await session_waker_->wait_until(read_until);
  if (!inbox_->end) conn_->stream().abort();
  // A write under way fails on the aborted stream.
  co_await wait_for(*writer_ended_, kReaderStopWait);
  state_.transfers.end_session();
  state_.events->close();
  state_.pty_events->close();
  if (fast_input_) fast_input_->close();
}

asio::awaitable<Result<void>> HostSession::run() {
  kick_epoch_ = state_.services.security->session_kick_epoch();
  pushes_ = SessionPushes(state_.services.frames->targets_topology_epoch());
  if (accepted_.relayed && accepted_.leftover.empty()) {
    // A relay leg waits for its controller: the clock starts with the first bytes.
  } else {
    first_data_ = SteadyClock::now();
  }
  conn_ = std::make_shared<ws::WsConnection>(std::move(accepted_.stream), false,
                                             ws::WsLimits{frames().before_handshake, frames().before_handshake},
                                             accepted_.leftover);
  accepted_.leftover.clear();
  lane_ = MediaLaneLink{std::make_shared<MediaLaneChannel>(strand_, kMediaLaneQueueCapacity),
                        std::make_shared<std::atomic<bool>>(false)};
  SessionWriterIo io{conn_, writer_waker_, state_.control, video_, flush_, lane_, backlog_,
                     [conn = conn_] { return conn->stream().drain(); },
                     [ended = writer_ended_, waker = session_waker_] {
                       ended->store(true);
                       waker->poke();
                     }};
  io.whole_records = accepted_.peer && accepted_.peer->is_loopback() && !accepted_.relayed;
  conn_->stream().set_timeouts(net::StreamTimeouts{0ms, server_.options->timings.write_deadline}, strand_);
  asio::co_spawn(strand_, run_session_writer(std::move(io)), asio::detached);
  asio::co_spawn(strand_, read_frames(conn_, inbox_, session_waker_, reader_waker_), asio::detached);
  if (server_.shutdown) subscriptions_.push_back(server_.shutdown->subscribe(session_waker_));
  subscriptions_.push_back(budget_->on_room(session_waker_));
  if (auto n = state_.services.frames->frame_notify()) subscriptions_.push_back(n->subscribe(session_waker_));

  for (bool first = true;; first = false) {
    // Every pass gives the strand's other tasks their turn first. Where a pass takes longer
    // than the frame interval (a picture converted on a slow or busy machine) the loop finds
    // work at once every time and never waits (nor does a wait on a waker already poked),
    // so the reader and writer, which share the strand, would never run: no Ping answered,
    // and the controller cuts the session after its keep-alive gap.
    if (!first) co_await asio::post(strand_, asio::use_awaitable);
    SteadyTime now = SteadyClock::now();
    on_strand();
    if (!first_data_ && inbox_->first_data) {
      first_data_ = now;
      if (accepted_.paired_notify) {
        accepted_.paired_notify->send(true);
        accepted_.paired_notify.reset();
      }
    }
    if (!pass_checks(now)) break;
    while (auto r = flush_->try_pop())
      if (pump_) pump_->on_flush(*r, now);
    if (fast_input_)
      while (auto p = fast_input_->try_pop())
        if (state_.authenticated) input_.handle_packet(state_, pump_.get(), *p, true, true, now);
    wake_tunnels();
    if (pending_requests_.empty() && !co_await take_frames(now)) break;
    if (!pending_requests_.empty() && !budget_->full()) {
      if (!co_await handle_requests()) break;
      continue;  // a request may change everything below; start a fresh pass
    }
    pacing_.reset();
    if (state_.authenticated) {
      pushes_.pass(state_, pump_.get(), *budget_, now);
      pacing_ = pump_ ? pump_->pass(now) : now + kNoSubscriptionTick;
    }

    // The select: one source per pass, in a fixed order of priority.
    bool end = false;
    for (;;) {
      now = SteadyClock::now();
      if (fast_input_) {
        if (auto p = fast_input_->try_pop()) {
          if (state_.authenticated) input_.handle_packet(state_, pump_.get(), *p, true, false, now);
          wake_tunnels();
          break;
        }
      }
      // While the peer is owed a full budget, requests (and the frames behind them) and
      // output that can wait stay where they are; the writer's progress wakes this loop.
      const bool room = !budget_->full();
      if (pending_requests_.empty() ? !inbox_->frames.empty() || inbox_->end : room) break;
      // Events are charged to the budget where they wait: handing them to the writer adds
      // nothing, and once the writer has nothing else they may be all that fills it (tunnels
      // that read side by side pass it together), which no writing would ever release.
      const bool events_move = room || state_.control->size() == 0;
      if (auto batch = events_move ? state_.events->try_pop() : std::nullopt) {
        for (const auto& m : batch->messages)
          if (!queue(m, batch->req_id)) end = true;
        break;
      }
      if (auto ev = room ? state_.pty_events->try_pop() : std::nullopt) {
        SessionPushes::push_pty_event(state_, std::move(*ev));
        break;
      }
      if (auto r = flush_->try_pop()) {
        if (pump_) pump_->on_flush(*r, now);
        break;
      }
      if (pump_ && pump_->encode_result_ready()) {
        pump_->take_encode_result(now);
        break;
      }
      if (state_.pending_auth) {
        if (!resolve_pending(now)) {
          end = true;
          break;
        }
        if (deferred_welcome_ || !state_.pending_auth) break;
      }
      if (writer_ended_->load()) break;
      if (pacing_ && now >= *pacing_) break;
      if (pump_ && pump_->hub_unit_waiting()) break;
      const auto deadline = *next_deadline(now);
      if (now >= deadline) break;  // housekeeping: kick, shutdown, time limits
      co_await session_waker_->wait_until(deadline);
      on_strand();
      if (SteadyClock::now() >= deadline) break;
    }
    if (end) break;
  }

  co_await finish();
  if (failure_ && failure_->kind != net::IoErrorKind::unexpected_eof) co_return fail(failure_->message);
  co_return Result<void>{};
}

}  // namespace

std::string next_trp_session_id() {
  return "trps_" + std::to_string(g_next_session_id.fetch_add(1, std::memory_order_relaxed));
}

asio::awaitable<Result<void>> serve_trp_ws_stream(HostConnection connection, HostServerShared host) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A connection the listener accepted already runs on a strand of its own: the session
  // stays there instead of hopping to a second one.
  if (is_strand(ex)) {
    auto session = std::make_shared<HostSession>(std::move(connection), std::move(host), ex);
    co_return co_await session->run();
  }
  auto strand = fresh_strand(ex);
  auto session = std::make_shared<HostSession>(std::move(connection), std::move(host), strand);
  co_return co_await asio::co_spawn(
      strand, [](std::shared_ptr<HostSession> s) -> asio::awaitable<Result<void>> { co_return co_await s->run(); }(session),
      asio::use_awaitable);
}

}  // namespace tavo::remote::server
