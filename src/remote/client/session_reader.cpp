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
#include "remote/client/controller_context.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/e2ee/open_aside.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client::detail {

namespace pm = proto::messages;
namespace wire = proto::wire;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// After a failed write the reader reads on while the host's last bytes come: it stops at
// the first quiet spell this long, and at the latest this long after the failure.
constexpr std::chrono::milliseconds kQuietAfterWriteFailure{500};
constexpr std::chrono::milliseconds kReadAfterWriteFailure{5000};

void log_warning(std::string_view message) {
  tavo::diag::record_diag(tavo::diag::DiagLevel::warn, "remote.client", message);
}

// Loopback tunnel data for the inbox; the host is asked to close a tunnel it overflowed.
void keep_loopback_data(SessionCore& core, const pm::evt::LoopbackTunnelData& e) {
  const auto bytes = ws::base64_decode(e.data_base64);
  if (!bytes || bytes->empty()) return;
  if (!core.inbox.on_loopback_data(e.tunnel_id, *bytes)) return;
  log_warning("loopback tunnel data over 1 MiB was waiting; closing the tunnel");
  const std::string close = pm::write_request_text(pm::TrpRpcRequest{pm::req::CloseLoopbackTunnel{e.tunnel_id}});
  (void)core.request_queue.push(OutboundItem::text(close));
}

bool dispatch_event(SessionRun& run, std::string_view text) {
  SessionCore& core = *run.core;
  pm::EventRead read = pm::read_event_detailed(text);
  if (!read.message) {
    // Never dropped unseen: logged, and the call waiting for it fails with the reason.
    const std::string error = read.message.error().text();
    log_warning("unreadable event from host: " + error);
    if (read.req_id) core.waiters.deliver(read.req_id, 0, fail("unreadable reply from host: " + error));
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
          deliver = id && core.waiters.has(*id);
          core.inbox.on_targets(deliver ? e.targets : std::move(e.targets));
        } else if constexpr (std::is_same_v<E, pm::evt::AppLaunchProgress>) {
          deliver = e.progress_pct >= 100;
        } else if constexpr (std::is_same_v<E, pm::evt::ClipboardData>) {
          if (!id) core.inbox.on_pushed_clipboard(e.text);
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::TerminalsSnapshot>) {
          core.inbox.on_terminals_snapshot(e.sessions);
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::TerminalExited>) {
          core.inbox.on_terminal_exit(e.term_num, TerminalExit{e.exit_code, e.reason});
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::LoopbackTunnelData>) {
          keep_loopback_data(core, e);
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::LoopbackTunnelClosed>) {
          deliver = id.has_value();
        } else if constexpr (std::is_same_v<E, pm::evt::SessionKicked>) {
          run.controller->tickets.clear(run.session->address(), run.session->host_id());
          core.record_kick(e.message);
          deliver = false;
          keep_running = false;
        }
      },
      event);

  if (deliver) {
    const std::size_t index = event.index();
    core.waiters.deliver(id, index, std::move(event));
  }
  return keep_running;
}

void dispatch_packet(SessionRun& run, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  TrpRemoteClient& s = *run.session;
  SessionCore& core = *run.core;
  switch (static_cast<wire::PacketType>(packet[0])) {
    case wire::PacketType::CursorShape:
      if (auto c = wire::CursorShapeSync::decode(packet)) s.media().set_cursor_shape(*c);
      break;
    case wire::PacketType::InputAck:
      if (auto a = wire::InputAckPacket::decode(packet)) core.inbox.on_input_ack(*a);
      break;
    case wire::PacketType::VideoFrame:
      s.media().ingest_inbound_video_packet(s, packet);
      break;
    case wire::PacketType::QosTelemetry:
      if (auto q = wire::QosPipelineTelemetry::decode(packet)) s.media().set_pipeline_telemetry(*q);
      break;
    case wire::PacketType::AudioFrame:
      s.media().ingest_inbound_audio_packet(packet);
      break;
    case wire::PacketType::TermData:
      if (auto d = wire::decode_term_data(packet)) core.inbox.on_terminal_output(d->term_num, d->offset, d->data);
      break;
    case wire::PacketType::TunnelData:
      if (auto d = wire::decode_tunnel_data(packet)) {
        if (auto sink = core.tunnel_sink()) sink->on_tunnel_data(d->stream_id, d->data);
      }
      break;
    case wire::PacketType::TunnelAck:
      if (auto a = wire::TunnelAckPacket::decode(packet)) {
        if (auto sink = core.tunnel_sink()) sink->on_tunnel_ack(a->stream_id, a->credit);
      }
      break;
    case wire::PacketType::TunnelClose:
      if (auto c = wire::TunnelClosePacket::decode(packet)) {
        if (auto sink = core.tunnel_sink()) sink->on_tunnel_close(c->stream_id, c->flags);
      }
      break;
    default:
      break;  // controller-to-host types and unknown ones
  }
}

}  // namespace

bool dispatch_record(SessionRun& run, std::uint8_t kind, std::span<const std::uint8_t> plain) {
  if (kind == e2ee::kRecordKindJson) {
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!is_valid_utf8(text)) {
      log_warning("dropped a sealed JSON record from the host that is not UTF-8");
      return true;
    }
    return dispatch_event(run, text);
  }
  if (kind == e2ee::kRecordKindBinary) dispatch_packet(run, plain);
  return true;
}

asio::awaitable<void> reader(SessionRunPtr run, std::shared_ptr<ws::WsConnection> conn,
                             e2ee::TrpE2eeHalfCipher open) {
  SessionCore& core = *run->core;
  const WatchFlag& shutdown = *core.shutdown();
  auto waker = Waker::create(run->strand);
  auto shutdown_subscription = core.shutdown()->subscribe(waker);
  auto write_failure_subscription = core.write_failure()->subscribe(waker);
  bool queue_close = true;
  std::optional<Clock::time_point> read_deadline;  // of the read in progress
  std::optional<Clock::time_point> read_until;     // once a write failed

  for (;;) {
    run->connection.check_strand();
    // The usual frame, a whole binary one, is opened and dispatched where it was read.
    if (auto record = conn->try_pop_binary_in_place()) {
      run->connection.mark_received();
      auto opened = record->size() >= e2ee::kRecordAsideBytes
                        ? co_await e2ee::open_on_encode_pool(open, *record)
                        : open.open_in_place(*record);
      if (!opened || !dispatch_record(*run, opened->kind, opened->payload)) {
        queue_close = false;
        break;
      }
      continue;
    }
    auto parsed = conn->try_pop_frame();
    if (!parsed) break;
    if (*parsed) {
      run->connection.mark_received();
      ws::WsFrame& frame = **parsed;
      bool go_on = true;
      switch (frame.kind) {
        case ws::WsFrameKind::ping:
          (void)core.input_queue.push(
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
          auto opened = record.size() >= e2ee::kRecordAsideBytes ? co_await e2ee::open_on_encode_pool(open, record)
                                                                 : open.open_in_place(record);
          go_on = opened && dispatch_record(*run, opened->kind, opened->payload);
          break;
        }
      }
      if (!go_on) {
        queue_close = false;
        break;
      }
      continue;
    }
    if (shutdown.value()) break;
    if (core.write_failure()->value()) {
      // A write failed (the host reset the connection as it went): what it sent before,
      // its kick among it, is still in the socket and is read, for a short while.
      const auto now = Clock::now();
      if (!read_until) read_until = now + kReadAfterWriteFailure;
      if (now >= *read_until) break;
      read_deadline = std::min(now + kQuietAfterWriteFailure, *read_until);
    }
    if (!read_deadline) read_deadline = Clock::now() + run->timings.read_idle;
    auto raced = co_await (conn->read_more() || waker->wait_until(*read_deadline));
    if (raced.index() == 1) {
      if (shutdown.value() || Clock::now() >= *read_deadline) break;
      continue;  // an early wake-up (or the failed write's): the deadline is looked at again
    }
    auto& n = std::get<0>(raced);
    if (!n || *n == 0) break;
    read_deadline.reset();
    run->connection.mark_received();
  }
  core.end_from_reader(queue_close);
}

}  // namespace tavo::remote::client::detail
