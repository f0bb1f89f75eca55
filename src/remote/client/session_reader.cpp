// The session's reader task: reassembles frames, opens the sealed records, answers Pings
// and dispatches what the host sends; ends the session on a silent, closed, broken or
// misbehaving connection, on the host's kick, or on the shutdown signal.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/utf8.hpp"
#include "diag/diag_log.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/request.hpp"
#include "proto/wire/terminal.hpp"
#include "proto/wire/tunnel.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/client/ticket_cache.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client::detail {

namespace pm = proto::messages;
namespace wire = proto::wire;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTerminalChunksKept = 1024;
constexpr std::size_t kLoopbackBufferMax = 1'048'576;
// A host names its terminals and tunnels; bound how many of them may hold buffered data,
// so a misbehaving host cannot claim memory without limit.
constexpr std::size_t kBufferedTerminalsMax = 64;
constexpr std::size_t kBufferedTunnelsMax = 64;

void log_warning(std::string_view message) {
  tavo::diag::record_diag(tavo::diag::DiagLevel::warn, "remote.client", message);
}

}  // namespace

void SessionTasks::mark_received(TrpRemoteClient& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.started_);
  s.last_received_ms_.store(static_cast<std::uint64_t>(ms.count()), std::memory_order_release);
}

void SessionTasks::end_from_reader(TrpRemoteClient& s, bool queue_close) {
  s.end_locally_visible(true);
  s.shutdown_->raise();
  if (queue_close) (void)s.input_queue_.push(OutboundItem::close());
}

bool SessionTasks::dispatch_record(TrpRemoteClient& s, std::uint8_t kind,
                                   std::span<const std::uint8_t> plain) {
  if (kind == e2ee::kRecordKindJson) {
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!is_valid_utf8(text)) {
      log_warning("dropped a sealed JSON record from the host that is not UTF-8");
      return true;
    }
    return dispatch_event(s, text);
  }
  if (kind == e2ee::kRecordKindBinary) dispatch_packet(s, plain);
  return true;
}

bool SessionTasks::dispatch_event(TrpRemoteClient& s, std::string_view text) {
  pm::EventRead read = pm::read_event_detailed(text);
  if (!read.message) {
    // Never dropped unseen: logged, and the call waiting for it fails with the reason.
    const std::string error = read.message.error().text();
    log_warning("unreadable event from host: " + error);
    if (read.req_id) s.waiters_.deliver(read.req_id, 0, fail("unreadable reply from host: " + error));
    return true;
  }
  pm::TrpRpcMessage& event = *read.message;
  const std::optional<std::uint64_t> id = read.req_id;
  bool deliver = true;
  bool keep_running = true;

  std::visit(
      [&]<class E>(E& e) {
        if constexpr (std::is_same_v<E, pm::evt::TargetsSnapshot>) {
          // The list is copied only when a call will also receive it.
          deliver = id && s.waiters_.has(*id);
          std::unique_lock lock(s.targets_lock_);
          if (deliver) {
            s.targets_ = e.targets;
          } else {
            s.targets_ = std::move(e.targets);
          }
        } else if constexpr (std::is_same_v<E, pm::evt::AppLaunchProgress>) {
          deliver = e.progress_pct >= 100;
        } else if constexpr (std::is_same_v<E, pm::evt::ClipboardData>) {
          if (!id) {
            std::unique_lock lock(s.clipboard_lock_);
            if (s.clipboard_.second != e.text) {
              if (s.clipboard_.first != UINT64_MAX) ++s.clipboard_.first;
              s.clipboard_.second = e.text;
            }
          }
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::TerminalsSnapshot>) {
          s.set_cached_terminals(e.sessions);
          s.terminal_events_.bump();
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::TerminalExited>) {
          {
            std::lock_guard lock(s.terminal_exit_lock_);
            if (s.terminal_exits_.size() < kBufferedTerminalsMax ||
                s.terminal_exits_.contains(e.term_num)) {
              s.terminal_exits_[e.term_num] = TerminalExit{e.exit_code, e.reason};
            }
          }
          s.terminal_events_.bump();
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::LoopbackTunnelData>) {
          const auto bytes = ws::base64_decode(e.data_base64);
          if (bytes && !bytes->empty()) {
            bool close_tunnel = false;
            {
              std::lock_guard lock(s.loopback_lock_);
              auto it = s.loopback_.find(e.tunnel_id);
              if (it == s.loopback_.end() && s.loopback_.size() < kBufferedTunnelsMax) {
                it = s.loopback_.emplace(e.tunnel_id, TrpRemoteClient::LoopbackBuffer{}).first;
              }
              if (it != s.loopback_.end() && !it->second.overflowed) {
                if (it->second.bytes.size() + bytes->size() <= kLoopbackBufferMax) {
                  it->second.bytes.insert(it->second.bytes.end(), bytes->begin(), bytes->end());
                } else {
                  // Dropping bytes would corrupt the stream: the tunnel ends instead.
                  it->second.overflowed = true;
                  std::vector<std::uint8_t>().swap(it->second.bytes);
                  close_tunnel = true;
                }
              }
            }
            if (close_tunnel) {
              log_warning("loopback tunnel data over 1 MiB was waiting; closing the tunnel");
              const std::string close = pm::write_request_text(
                  pm::TrpRpcRequest{pm::req::CloseLoopbackTunnel{e.tunnel_id}});
              (void)s.request_queue_.push(OutboundItem::text(close));
            }
          }
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::LoopbackTunnelClosed>) {
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::SessionKicked>) {
          clear_cached_reconnect_ticket(s.address_, s.host_id_);
          s.kicked_.store(true, std::memory_order_release);
          {
            std::unique_lock lock(s.kick_lock_);
            s.kick_reason_ = e.message;
          }
          deliver = false;
          keep_running = false;
        }
      },
      event);

  if (deliver) {
    const std::size_t index = event.index();
    s.waiters_.deliver(id, index, std::move(event));
  }
  return keep_running;
}

void SessionTasks::dispatch_packet(TrpRemoteClient& s, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  switch (static_cast<wire::PacketType>(packet[0])) {
    case wire::PacketType::CursorShape:
      if (auto c = wire::CursorShapeSync::decode(packet)) s.media_.set_cursor_shape(*c);
      break;
    case wire::PacketType::InputAck:
      if (auto a = wire::InputAckPacket::decode(packet)) {
        std::unique_lock lock(s.input_ack_lock_);
        s.input_ack_.first = s.input_ack_.second ? s.input_ack_.first + 1 : 1;
        s.input_ack_.second = *a;
      }
      break;
    case wire::PacketType::VideoFrame:
      s.media_.ingest_inbound_video_packet(s, packet);
      break;
    case wire::PacketType::QosTelemetry:
      if (auto q = wire::QosPipelineTelemetry::decode(packet)) s.media_.set_pipeline_telemetry(*q);
      break;
    case wire::PacketType::AudioFrame:
      s.media_.ingest_inbound_audio_packet(packet);
      break;
    case wire::PacketType::TermData:
      if (auto d = wire::decode_term_data(packet)) {
        {
          std::lock_guard lock(s.terminal_output_lock_);
          auto it = s.terminal_output_.find(d->term_num);
          if (it == s.terminal_output_.end()) {
            if (s.terminal_output_.size() >= kBufferedTerminalsMax) break;
            it = s.terminal_output_.emplace(d->term_num, std::deque<TerminalChunk>{}).first;
          }
          if (it->second.size() >= kTerminalChunksKept) it->second.pop_front();
          it->second.emplace_back(d->offset, std::vector<std::uint8_t>(d->data.begin(), d->data.end()));
        }
        s.terminal_events_.bump();
      }
      break;
    case wire::PacketType::TunnelData:
      if (auto d = wire::decode_tunnel_data(packet)) {
        if (auto sink = s.tunnel_sink()) sink->on_tunnel_data(d->stream_id, d->data);
      }
      break;
    case wire::PacketType::TunnelAck:
      if (auto a = wire::TunnelAckPacket::decode(packet)) {
        if (auto sink = s.tunnel_sink()) sink->on_tunnel_ack(a->stream_id, a->credit);
      }
      break;
    case wire::PacketType::TunnelClose:
      if (auto c = wire::TunnelClosePacket::decode(packet)) {
        if (auto sink = s.tunnel_sink()) sink->on_tunnel_close(c->stream_id, c->flags);
      }
      break;
    default:
      break;  // controller-to-host types and unknown ones
  }
}

asio::awaitable<void> SessionTasks::reader(TrpRemoteClient::Ptr s,
                                           std::shared_ptr<ws::WsConnection> conn,
                                           e2ee::TrpE2eeHalfCipher open) {
  auto waker = Waker::create(s->strand_);
  auto shutdown_subscription = s->shutdown_->subscribe(waker);
  bool queue_close = true;
  std::optional<Clock::time_point> read_deadline;  // of the read in progress

  for (;;) {
    auto parsed = conn->try_pop_frame();
    if (!parsed) break;
    if (*parsed) {
      mark_received(*s);
      ws::WsFrame& frame = **parsed;
      bool go_on = true;
      switch (frame.kind) {
        case ws::WsFrameKind::ping:
          (void)s->input_queue_.push(
              OutboundItem::pong(std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end())));
          break;
        case ws::WsFrameKind::pong:
          break;
        case ws::WsFrameKind::close:
        case ws::WsFrameKind::text:
          go_on = false;
          break;
        case ws::WsFrameKind::binary: {
          std::span<std::uint8_t> record(reinterpret_cast<std::uint8_t*>(frame.payload.data()),
                                         frame.payload.size());
          auto opened = open.open_in_place(record);
          go_on = opened && dispatch_record(*s, opened->kind, opened->payload);
          break;
        }
      }
      if (!go_on) {
        queue_close = false;
        break;
      }
      continue;
    }
    if (s->shutdown_->value()) break;
    if (!read_deadline) read_deadline = Clock::now() + s->timings_.read_idle;
    auto raced = co_await (conn->read_more() || waker->wait_until(*read_deadline));
    if (raced.index() == 1) {
      if (s->shutdown_->value() || Clock::now() >= *read_deadline) break;
      continue;  // an early wake-up: the same read, the same deadline
    }
    auto& n = std::get<0>(raced);
    if (!n || *n == 0) break;
    read_deadline.reset();
    mark_received(*s);
  }
  end_from_reader(*s, queue_close);
}

}  // namespace tavo::remote::client::detail
