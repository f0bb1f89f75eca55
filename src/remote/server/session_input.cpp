/*
 * Sorts a session's packets by their first byte and hands each to the video pump, the host's
 * terminals, the TCP tunnels or desktop input. Terminal and tunnel packets that fail a check are
 * dropped without a reply, while desktop input that decodes is answered with an acknowledgement,
 * unless the host has no target to give it to. Between packets the object keeps the cached lock
 * state, the acknowledgement counter and the last reported activity.
 */
#include "remote/server/session_input.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf8.hpp"
#include "proto/records/trust.hpp"
#include "proto/wire/terminal.hpp"
#include "proto/wire/tunnel.hpp"
#include "proto/wire/video.hpp"
#include "remote/server/input_activity.hpp"
#include "remote/server/media_pump.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
namespace wire = proto::wire;

// An answer about the lock state is reused for this long, so a screen lock can take up to 500 ms
// to stop terminal input.
constexpr auto kLockCacheFor = 500ms;
// The same activity label is reported again only after this pause, which keeps a stream of pointer
// moves from becoming a stream of reports.
constexpr auto kActivityEvery = 350ms;

// Matches in any letter case and anywhere in the text, so "Input Paused" counts.
bool contains_paused(std::string_view text) {
  return ascii_lower(text).find("paused") != std::string::npos;
}

}  // namespace

void SessionInput::handle_packet(HostSessionState& state, MediaPump* pump, std::span<const std::uint8_t> packet,
                                 bool via_fast_path, bool escalate, SteadyTime now) {
  if (packet.empty()) return;
  const std::uint8_t type = packet[0];
  if (type == wire::type_byte(wire::PacketType::VideoFrameAck)) {
    // Handled ahead of the fast-path filter, so an acknowledgement gets through on either path.
    // One that does not decode, or that comes while the session has no video, is dropped.
    if (auto ack = wire::VideoFrameAck::decode(packet); ack && pump) pump->on_ack(*ack, via_fast_path, escalate, now);
    return;
  }
  if (via_fast_path) {  // the fast path carries acknowledgements and input only
    if (type >= 0x20) return;
  }
  // Both range checks rely on the numbering of the packet types: a new type numbered between the
  // two ends lands in that handler and is ignored by its default branch.
  if (type >= wire::type_byte(wire::PacketType::TermData) && type <= wire::type_byte(wire::PacketType::TermSignal))
    return handle_terminal_packet(state, packet, now);
  if (type >= wire::type_byte(wire::PacketType::TunnelData) && type <= wire::type_byte(wire::PacketType::TunnelClose))
    return handle_tunnel_packet(state, packet);
  // Whatever no branch claimed is tried as desktop input; an unknown type ends there when it fails
  // to decode.
  handle_input(state, pump, packet, now);
}

void SessionInput::handle_terminal_packet(HostSessionState& state, std::span<const std::uint8_t> packet, SteadyTime now) {
  if (!state.transcript_id) return;
  if (!state.services.security->check_controller_scope(state.controller_key, proto::records::kScopeTerminalExec)) return;
  auto pty = state.services.control->pty_manager();
  if (!pty || !state.services.control->allows_remote_terminal()) return;
  // The first packet asks the host; one 499 ms after that answer reuses it, one at 500 ms asks
  // again. An unknown state is cached too, so after a failed query terminals stay closed until the
  // next one.
  if (!lock_cache_.valid || now - lock_cache_.at >= kLockCacheFor) {
    const std::string target = state.stream.target ? *state.stream.target
                               : state.stream.default_input ? *state.stream.default_input
                                                         : std::string("primary");
    lock_cache_.state = state.services.control->query_host_lock_state(target);
    lock_cache_.at = now;
    lock_cache_.valid = true;
  }
  // Only the host's answer is cached. lock_verified is read afresh, so a verification lets the
  // very next packet through.
  const auto& st = lock_cache_.state;
  // An unknown lock state keeps terminals closed, like a locked screen.
  const bool open = st && st->user_logged_in && (!st->screen_locked || state.terminal.lock_verified);
  if (!open) return;
  const std::string& sid = state.session_id;
  switch (static_cast<wire::PacketType>(packet[0])) {
    case wire::PacketType::TermData:
      // The results of writes, resizes and signals are discarded: the controller gets no reply
      // from here when one fails.
      if (auto d = wire::decode_term_data(packet)) (void)pty->write_by_term_num(sid, d->term_num, d->data);
      break;
    case wire::PacketType::TermResize:
      if (auto r = wire::TermResizePacket::decode(packet)) (void)pty->resize_by_term_num(sid, r->term_num, r->cols, r->rows, r->pixel_width, r->pixel_height);
      break;
    case wire::PacketType::TermAck:
      if (auto a = wire::TermAckPacket::decode(packet)) pty->ack_by_term_num(sid, a->term_num, a->acked_offset, a->window);
      break;
    case wire::PacketType::TermSignal:
      if (auto g = wire::TermSignalPacket::decode(packet)) (void)pty->signal_by_term_num(sid, g->term_num, static_cast<std::uint8_t>(g->signal));
      break;
    default:
      break;
  }
}

void SessionInput::handle_tunnel_packet(HostSessionState& state, std::span<const std::uint8_t> packet) {
  ControlService& control = *state.services.control;
  if (!state.transcript_id || !control.allows_remote_terminal() || control.tcp_tunnel_scope() == "disabled") return;
  // Tunnels need the same scope as terminals; there is no separate one for them here.
  if (!state.services.security->check_controller_scope(state.controller_key, proto::records::kScopeTerminalExec)) return;
  SessionTcpTunnels* tunnels = state.transfers.tcp.get();
  if (tunnels == nullptr) return;
  switch (static_cast<wire::PacketType>(packet[0])) {
    case wire::PacketType::TunnelData:
      if (auto d = wire::decode_tunnel_data(packet)) tunnels->handle_inbound_data(d->stream_id, d->data, state.control);
      break;
    case wire::PacketType::TunnelAck:
      if (auto a = wire::TunnelAckPacket::decode(packet)) tunnels->handle_inbound_ack(a->stream_id, a->credit);
      break;
    case wire::PacketType::TunnelClose:
      if (auto c = wire::TunnelClosePacket::decode(packet)) tunnels->handle_inbound_close(c->stream_id, c->flags);
      break;
    default:
      break;
  }
}

void SessionInput::ack_input(HostSessionState& state, wire::InputAckStatus status, std::uint16_t latency) {
  // The acknowledgement carries this counter's new value, not a number from the input packet.
  // Rejections use up a number as well.
  ack_counter_ = next_input_ack_seq(ack_counter_);
  const auto ack = wire::InputAckPacket::encode(wire::InputAckPacket{ack_counter_, status, latency});
  state.control->push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{{ack.begin(), ack.end()}}});
}

void SessionInput::handle_input(HostSessionState& state, MediaPump* pump, std::span<const std::uint8_t> bytes,
                                SteadyTime now) {
  auto packet = wire::TrpInputPacket::decode(bytes);
  if (!packet) return;
  const HostServices& services = state.services;
  const auto scope = proto::records::kScopeDesktopControl;
  if (!state.transcript_id || !services.security->check_controller_scope(state.controller_key, scope))
    return ack_input(state, wire::InputAckStatus::Rejected, 0);
  std::string target;
  if (state.stream.target) {
    target = *state.stream.target;
  } else if (state.stream.default_input) {
    target = *state.stream.default_input;
  } else {
    auto targets = services.targets->list_targets();
    if (targets.empty()) return;
    // Remembered so that later input keeps going to the same target even if the list changes its
    // order. The terminal lock query uses it too.
    state.stream.default_input = targets.front().id;
    target = targets.front().id;
  }
  // Must come before dispatch_input, which is given the packet by move.
  const InputActivity activity = classify_trp_input_activity(*packet);
  // A new label marked immediate is reported at once, even 10 ms after the last report; any other
  // new label waits until 350 ms have passed.
  const bool changed_label = activity.immediate && last_activity_label_ != activity.label;
  if (changed_label || !last_activity_label_ || now - last_activity_at_ >= kActivityEvery) {
    services.controllers->on_controller_activity(state.session_id, activity.label, std::nullopt);
    last_activity_label_ = std::string(activity.label);
    last_activity_at_ = now;
  }
  if (pump) pump->on_input(now);
  const auto t0 = SteadyClock::now();
  auto applied = services.control->dispatch_input(target, std::move(*packet));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - t0).count();
  // Comes after the dispatch, so that the capture is woken when the input has already been handed
  // over.
  services.frames->wake_capture(target, pump ? pump->effective_fps() : 60);
  // In units of 100 microseconds: 2,500 µs becomes 25. The cap, about 6.5 s, keeps a slow dispatch
  // from wrapping round to a small number in the 16-bit field.
  const auto latency = static_cast<std::uint16_t>(std::min<std::int64_t>(took / 100, 65'535));
  if (applied) {
    return ack_input(state,
                     *applied == InputDelivery::applied ? wire::InputAckStatus::Applied
                                                        : wire::InputAckStatus::NotDelivered,
                     latency);
  }
  // The error's wording alone tells a pause from a refusal, so rewording it in the backend changes
  // the status the controller sees.
  ack_input(state, contains_paused(applied.error()) ? wire::InputAckStatus::Paused : wire::InputAckStatus::Rejected,
            latency);
}

}  // namespace tavo::remote::server
