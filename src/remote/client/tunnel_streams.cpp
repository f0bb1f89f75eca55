// The tunnel streams of a session's forwards: one task per accepted connection (the open
// request, then two pumps), the handlers of the host's tunnel packets, and every way a
// stream ends. Flow control both ways: we send at most the credit the host has granted
// (512 KiB at first, never above 2 MiB), and the host may have at most 2 MiB queued here,
// each packet counted as at least 256 bytes; a host that overruns is cut off.

#include <algorithm>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/strand_check.hpp"
#include "proto/messages/text_form.hpp"
#include "proto/wire/tunnel.hpp"
#include "remote/client/forwarding.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::client::detail {

namespace ip = boost::asio::ip;
namespace pm = proto::messages;
namespace wire = proto::wire;
using Clock = std::chrono::steady_clock;

namespace {

void saturating_add(std::atomic<std::uint64_t>& v, std::uint64_t n, std::uint64_t cap, std::uint64_t* after) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = (cur >= cap || n >= cap - cur) ? cap : cur + n;
  } while (!v.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (after) *after = next;
}

void saturating_sub(std::atomic<std::uint64_t>& v, std::uint64_t n) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool ClientTunnelCredit::mark_closed(bool peer) {
  if (peer) peer_closed.store(true, std::memory_order_release);
  const bool was = closed.exchange(true, std::memory_order_acq_rel);
  closed_signal.set(true);
  wakeup.notify();
  return !was;
}

// ---- The stream table -------------------------------------------------------------------

std::size_t ClientForwarding::stream_count() const {
  std::lock_guard lock(streams_lock_);
  return streams_.size();
}

bool ClientForwarding::register_stream(std::uint32_t id, StreamEntry entry) {
  std::lock_guard lock(streams_lock_);
  if (streams_.size() >= kMaxStreamsPerSession) return false;
  streams_[id] = std::move(entry);
  return true;
}

void ClientForwarding::unregister_stream(std::uint32_t id, const ClientTunnelCredit* credit) {
  StreamEntry gone;  // released after the lock
  std::lock_guard lock(streams_lock_);
  if (auto it = streams_.find(id); it != streams_.end() && it->second.credit.get() == credit) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

std::optional<ClientForwarding::StreamEntry> ClientForwarding::take_stream(std::uint32_t id) {
  std::lock_guard lock(streams_lock_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  std::optional<StreamEntry> out(std::move(it->second));
  streams_.erase(it);
  return out;
}

void ClientForwarding::mark_closed_from_outside(const StreamEntry& entry) {
  entry.credit->peer_closed.store(true, std::memory_order_release);
  entry.credit->closed.store(true, std::memory_order_release);
  entry.credit->closed_signal.set(true);
  entry.credit->wakeup.notify();
  (void)entry.inbound->push({ClientTunnelInbound::Kind::close, {}});
}

void ClientForwarding::send_close(std::uint32_t id, std::uint8_t flags) {
  auto session = session_.lock();
  if (!session) return;
  const auto bytes = wire::TunnelClosePacket::encode({id, flags});
  (void)session->send_request_packet({bytes.begin(), bytes.end()});
}

void ClientForwarding::close_forward_state_streams(LocalForwardState& fwd) {
  // The streams leave the table before the forward's signal rises: a stream task that sees
  // the signal ends silently and unregisters itself, and its abort would be lost if it got
  // there first. A stream registered after this point sees the signal once its open is
  // answered and sends its own abort.
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(fwd.stream_ids_lock);
    ids.swap(fwd.stream_ids);
  }
  std::vector<std::pair<std::uint32_t, StreamEntry>> taken;
  taken.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    if (auto entry = take_stream(id)) taken.emplace_back(id, std::move(*entry));
  }
  fwd.close_signal.set(true);
  auto session = session_.lock();
  const bool connected = session && session->is_connected();
  for (const auto& [id, entry] : taken) {
    mark_closed_from_outside(entry);
    if (connected) send_close(id, wire::TunnelClosePacket::kFlagAbort);
  }
}

void ClientForwarding::abort_all_tunnel_streams() {
  std::map<std::uint32_t, StreamEntry> all;
  {
    std::lock_guard lock(streams_lock_);
    all.swap(streams_);
  }
  for (const auto& [id, entry] : all) mark_closed_from_outside(entry);
}

// ---- The host's packets -----------------------------------------------------------------

void ClientForwarding::on_tunnel_data(std::uint32_t stream_id, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::optional<StreamEntry> entry;
  bool overrun = false;
  {
    std::lock_guard lock(streams_lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    std::uint64_t queued = 0;
    saturating_add(it->second.credit->inbound_queued, std::max<std::uint64_t>(data.size(), kMinChargedChunk),
                   UINT64_MAX, &queued);
    overrun = queued > kMaxWindow;
    if (overrun) {
      entry = std::move(it->second);
      streams_.erase(it);
    } else {
      entry = it->second;
    }
  }
  if (!overrun) {
    entry->forward->bytes_rx.fetch_add(data.size(), std::memory_order_relaxed);
    (void)entry->inbound->push({ClientTunnelInbound::Kind::data, {data.begin(), data.end()}});
    return;
  }
  // The host ignored the window: the stream ends here, and the host is told.
  entry->credit->closed.store(true, std::memory_order_release);
  entry->credit->closed_signal.set(true);
  entry->credit->wakeup.notify();
  (void)entry->inbound->push({ClientTunnelInbound::Kind::close, {}});
  send_close(stream_id, wire::TunnelClosePacket::kFlagAbort);
}

void ClientForwarding::on_tunnel_ack(std::uint32_t stream_id, std::uint32_t credit) {
  if (credit == 0) return;
  std::shared_ptr<ClientTunnelCredit> c;
  {
    std::lock_guard lock(streams_lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    c = it->second.credit;
  }
  saturating_add(c->send_credit, credit, kMaxWindow, nullptr);
  c->wakeup.notify();
}

void ClientForwarding::on_tunnel_close(std::uint32_t stream_id, std::uint8_t flags) {
  if ((flags & wire::TunnelClosePacket::kFlagAbort) != 0) {
    if (auto entry = take_stream(stream_id)) mark_closed_from_outside(*entry);
    return;
  }
  if (flags != wire::TunnelClosePacket::kFlagEndOfStream) return;
  std::shared_ptr<TunnelInboundQueue> inbound;
  {
    std::lock_guard lock(streams_lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    inbound = it->second.inbound;
  }
  (void)inbound->push({ClientTunnelInbound::Kind::eof, {}});
}

// ---- One stream's task ------------------------------------------------------------------

class ClientForwarding::StreamRun {
 public:
  StreamRun(std::shared_ptr<ClientForwarding> self, std::shared_ptr<TrpRemoteClient> session,
            std::shared_ptr<LocalForwardState> fwd, std::uint32_t id, ip::tcp::socket sock,
            std::shared_ptr<TunnelInboundQueue> inbound, std::shared_ptr<Waker> inbound_waker,
            std::shared_ptr<ClientTunnelCredit> credit, asio::any_io_executor strand)
      : self_(std::move(self)),
        session_(std::move(session)),
        fwd_(std::move(fwd)),
        id_(id),
        sock_(std::move(sock)),
        inbound_(std::move(inbound)),
        inbound_waker_(std::move(inbound_waker)),
        credit_(std::move(credit)),
        disconnect_(session_->subscribe_disconnect()),
        strand_check_(strand, "a forwarded stream") {}

  /// Both pumps until both have ended, or until the stream, its forward or the session
  /// closes (the watch ends first and the pumps are cancelled).
  asio::awaitable<void> run() {
    using namespace boost::asio::experimental::awaitable_operators;
    try {
      co_await ((local_to_host() && host_to_local()) || watch());
    } catch (...) {
      // A cancelled pump may end by throwing; the stream is over either way.
    }
  }

 private:
  bool closing() const {
    return credit_->closed_signal.value() || fwd_->close_signal.value() || disconnect_.is_disconnected();
  }

  // A local read, write or flush failed: the stream ends, and the host hears of it once.
  void fail_stream() {
    strand_check_.check();
    credit_->mark_closed(false);
    if (!credit_->peer_closed.load(std::memory_order_acquire) && !std::exchange(close_sent_, true)) {
      self_->send_close(id_, wire::TunnelClosePacket::kFlagAbort);
    }
  }

  asio::awaitable<void> watch() {
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto on_stream = credit_->closed_signal.subscribe(waker);
    auto on_forward = fwd_->close_signal.subscribe(waker);
    auto on_session = disconnect_.subscribe(waker);
    while (!closing()) (void)co_await waker->wait_until(Clock::time_point::max());
  }

  asio::awaitable<void> local_to_host() {
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto on_credit = credit_->wakeup.subscribe(waker);  // before the first look at the credit
    std::vector<std::uint8_t> buf(kTunnelReadBatch);
    for (;;) {
      strand_check_.check();
      if (credit_->closed.load(std::memory_order_acquire) || closing()) co_return;
      const std::uint64_t credit = credit_->send_credit.load(std::memory_order_acquire);
      if (credit == 0) {
        (void)co_await waker->wait_until(Clock::time_point::max());
        continue;
      }
      // One read takes what is there, up to several packets' worth: fewer system calls and
      // fewer wake-ups of the session's writer, which frames them into one write.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(credit, kTunnelReadBatch));
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), want),
                                                    use_nothrow);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        // The local peer has finished sending; the other direction goes on.
        if (!credit_->peer_closed.load(std::memory_order_acquire) && !credit_->closed.load(std::memory_order_acquire)) {
          self_->send_close(id_, wire::TunnelClosePacket::kFlagEndOfStream);
        }
        co_return;
      }
      if (ec) {
        if (!closing()) fail_stream();
        co_return;
      }
      saturating_sub(credit_->send_credit, n);
      fwd_->bytes_tx.fetch_add(n, std::memory_order_relaxed);
      for (std::span<const std::uint8_t> rest(buf.data(), n); !rest.empty();) {
        const auto slice = rest.first(std::min(rest.size(), kTunnelReadMax));
        rest = rest.subspan(slice.size());
        if (!session_->send_request_packet(wire::tunnel_data_packet(id_, slice))) {
          credit_->mark_closed(false);
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> host_to_local() {
    std::vector<ClientTunnelInbound> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      strand_check_.check();
      auto item = inbound_->try_pop();
      if (!item) {
        if (inbound_->closed()) co_return;
        (void)co_await inbound_waker_->wait_until(Clock::time_point::max());
        continue;
      }
      if (item->kind == ClientTunnelInbound::Kind::eof) {
        shutdown_local_send();
        co_return;
      }
      if (item->kind == ClientTunnelInbound::Kind::close) {
        credit_->mark_closed(true);
        co_return;
      }
      // One batch: the packets already queued, up to 128 KiB, in one write and one ack.
      batch.clear();
      buffers.clear();
      std::uint64_t written = 0;
      std::uint64_t charged = 0;
      std::optional<ClientTunnelInbound::Kind> ends_with;
      batch.push_back(std::move(*item));
      for (;;) {
        const auto& data = batch.back().bytes;
        written += data.size();
        charged += std::max<std::uint64_t>(data.size(), kMinChargedChunk);
        if (written >= kTunnelWriteBatch) break;
        auto next = inbound_->try_pop();
        if (!next) break;
        if (next->kind != ClientTunnelInbound::Kind::data) {
          ends_with = next->kind;
          break;
        }
        batch.push_back(std::move(*next));
      }
      for (const auto& b : batch) buffers.emplace_back(b.bytes.data(), b.bytes.size());
      auto [ec, n] = co_await asio::async_write(sock_, buffers, use_nothrow);
      (void)n;
      saturating_sub(credit_->inbound_queued, charged);
      if (ec) {
        if (!closing()) fail_stream();
        co_return;
      }
      if (written > 0) {
        const auto ack = wire::TunnelAckPacket::encode({id_, static_cast<std::uint32_t>(written)});
        if (!session_->send_input_packet({ack.begin(), ack.end()})) {
          credit_->mark_closed(false);
          co_return;
        }
      }
      if (ends_with == ClientTunnelInbound::Kind::eof) {
        shutdown_local_send();
        co_return;
      }
      if (ends_with == ClientTunnelInbound::Kind::close) {
        credit_->mark_closed(true);
        co_return;
      }
    }
  }

  void shutdown_local_send() {
    boost::system::error_code ignored;
    sock_.shutdown(ip::tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<ClientForwarding> self_;
  std::shared_ptr<TrpRemoteClient> session_;
  std::shared_ptr<LocalForwardState> fwd_;
  std::uint32_t id_;
  ip::tcp::socket sock_;
  std::shared_ptr<TunnelInboundQueue> inbound_;
  std::shared_ptr<Waker> inbound_waker_;
  std::shared_ptr<ClientTunnelCredit> credit_;
  DisconnectReceiver disconnect_;
  StrandCheck strand_check_;  // both pumps run on the stream's strand
  bool close_sent_ = false;
};

namespace {

// Undoes a stream's registration however its task ends.
struct StreamCleanup {
  std::function<void()> undo;
  ~StreamCleanup() { undo(); }
};

}  // namespace

asio::awaitable<void> ClientForwarding::bridge_client_tunnel_stream(std::shared_ptr<ClientForwarding> self,
                                                                    std::shared_ptr<TrpRemoteClient> session,
                                                                    std::shared_ptr<LocalForwardState> fwd,
                                                                    std::uint32_t stream_id,
                                                                    ip::tcp::socket connection) {
  if (fwd->close_signal.value() || !session->is_connected()) co_return;
  const auto strand = co_await asio::this_coro::executor;
  auto inbound_waker = Waker::create(strand);
  auto inbound = std::make_shared<TunnelInboundQueue>(inbound_waker);
  auto credit = std::make_shared<ClientTunnelCredit>();
  if (!self->register_stream(stream_id, StreamEntry{inbound, credit, fwd})) co_return;
  fwd->total_connections.fetch_add(1, std::memory_order_relaxed);
  fwd->active_streams.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(fwd->stream_ids_lock);
    fwd->stream_ids.push_back(stream_id);
  }
  StreamCleanup cleanup{[self, fwd, stream_id, c = credit.get()] {
    fwd->active_streams.fetch_sub(1, std::memory_order_relaxed);
    self->unregister_stream(stream_id, c);
    std::lock_guard lock(fwd->stream_ids_lock);
    std::erase(fwd->stream_ids, stream_id);
  }};

  pm::TrpRpcRequest request =
      pm::req::OpenTcpTunnel{stream_id, fwd->target_id, fwd->remote_host, fwd->remote_port, fwd->mcp_origin};
  auto reply = co_await session->call_rpc(std::move(request), fwd->open_limit_secs);
  // The local connection ends unanswered: what the host said is the only word of why, so
  // the forward keeps it for its listing.
  if (!reply) {
    self->note_stream_refused(fwd, std::move(reply.error()));
    co_return;
  }
  const auto* opened = std::get_if<pm::evt::TcpTunnelOpened>(&*reply);
  if (opened == nullptr || opened->stream_id != stream_id) {
    self->note_stream_refused(fwd, "unexpected open_tcp_tunnel reply: " + pm::event_text_form(*reply));
    co_return;
  }
  if (fwd->close_signal.value() || credit->closed.load(std::memory_order_acquire)) {
    if (!credit->peer_closed.load(std::memory_order_acquire)) {
      self->send_close(stream_id, wire::TunnelClosePacket::kFlagAbort);
    }
    co_return;
  }
  StreamRun run(self, std::move(session), fwd, stream_id, std::move(connection), std::move(inbound),
                std::move(inbound_waker), std::move(credit), strand);
  co_await run.run();
}

}  // namespace tavo::remote::client::detail
