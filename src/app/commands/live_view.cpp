#include "app/commands/live_view.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "app/commands/answers.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/commands/own_handlers.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/nic_hash.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "proto/wire/cursor.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"

namespace tavo::app::commands {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv_mix(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
}

void fnv_mix(std::uint64_t& h, std::uint32_t word) { h = (h ^ word) * kFnvPrime; }

CommandResult issue_remote_frame_ws_ticket(const CommandCall& call) {
  FrameWsTicketView view{.port = frame_ws_port(call), .ticket = {}};
  // The host is checked only when the ticket is redeemed, so it need not be connected yet.
  const std::string_view host_id = trim_white_space(call.args.text(0));
  if (view.port != 0 && !host_id.empty()) view.ticket = call.state->frame_ws_tickets->issue(host_id);
  return record_value(view);
}

// Never fails: a host that is gone has nothing new.
CommandResult poll_remote_frame(const CommandCall& call) {
  auto client = call.owners.clients().get(call.args.text(0));
  if (!client) return std::vector<std::uint8_t>{};
  return (*client)->media().frame_store()->encode_live_packet(static_cast<std::uint32_t>(call.args.unsigned_int(1)));
}

RemoteSessionLiveMeta live_meta_of(const remote::client::TrpRemoteClient& client, std::uint64_t since_clipboard_seq,
                                   std::uint64_t local_nic_hash) {
  RemoteSessionLiveMeta m;
  const auto cursor = client.media().latest_cursor_shape();
  m.cursor_css = proto::wire::cursor_css_name(cursor.kind);
  m.cursor_visible = cursor.visible;
  m.clipboard_seq = since_clipboard_seq;
  if (auto pushed = remote::client::pushed_clipboard_since(client, since_clipboard_seq)) {
    m.clipboard_seq = pushed->first;
    m.clipboard_text = std::move(pushed->second);
  }
  const auto pipeline = client.media().pipeline_telemetry();
  m.fec_recovered = pipeline.recovered_frames;
  m.capture_ms = pipeline.capture_ms;
  m.encode_ms = pipeline.encode_ms;
  m.pacer_ms = pipeline.pacer_ms;
  m.decode_ms = pipeline.decode_ms;
  m.quality_tier = pipeline.quality_tier;
  m.fec_active = pipeline.fec_active;
  m.session_state = pipeline.degraded ? "degraded" : pipeline.still ? "still" : "connected";
  m.targets_hash = targets_hash(client.cached_targets());
  m.live_rtt_ms = client.live_rtt_ms();
  m.udp_active = client.is_udp_active();
  m.transport_kind = connect::transport_path_kind(client);
  m.addr = address_for_page(client.address());
  m.local_nic_hash = local_nic_hash;
  return m;
}

CommandResult poll_remote_live_meta(const CommandCall& call) {
  TRY(auto client, get_client(*call.state, call.args.text(0)));
  // The session may have ended since the lookup; its host leaves the table with it.
  if (!client->is_connected()) {
    if (call.app) evict_kicked_remote_hosts(*call.state, *call.app);
    return fail("REMOTE_HOST_DISCONNECTED");
  }
  return record_value(live_meta_of(*client, call.args.unsigned_int(1), call.state->nic_hash_cache.recent()));
}

CommandResult send_remote_video_ack(const CommandCall& call) {
  TRY(auto client, call.owners.clients().get(call.args.text(0)));
  const auto& a = call.args;
  const auto ack = front_end_video_ack(static_cast<std::uint32_t>(a.unsigned_int(1)),
                                       static_cast<std::uint16_t>(a.unsigned_int(2)),
                                       static_cast<std::uint32_t>(a.unsigned_int(3)),
                                       static_cast<std::uint16_t>(a.unsigned_int(4)));
  TRY_VOID(client->media().send_video_ack(*client, ack));
  return boost::json::value(nullptr);
}

// A plain request: the loss hint is the fast path's to give.
CommandResult request_remote_keyframe(const CommandCall& call) {
  TRY(auto client, call.owners.clients().get(call.args.text(0)));
  TRY_VOID(client->request_keyframe_with_flags(0));
  return boost::json::value(nullptr);
}

constexpr SyncBodyEntry kLiveViewBodies[] = {
    {"issue_remote_frame_ws_ticket", &issue_remote_frame_ws_ticket},
    {"poll_remote_frame", &poll_remote_frame},
    {"poll_remote_live_meta", &poll_remote_live_meta},
    {"send_remote_video_ack", &send_remote_video_ack},
    {"request_remote_keyframe", &request_remote_keyframe},
};

}  // namespace

std::uint64_t targets_hash(std::span<const proto::records::RemoteTargetSummary> targets) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(targets.size());
  for (const auto& t : targets) {
    fnv_mix(h, t.id);
    fnv_mix(h, t.status);
    fnv_mix(h, t.resolution.first);
    fnv_mix(h, t.resolution.second);
    fnv_mix(h, t.refresh_rate);
  }
  const std::uint64_t exact = h & ((std::uint64_t{1} << 53) - 1);
  return exact <= 1 ? 1 : exact;
}

proto::wire::VideoFrameAck front_end_video_ack(std::uint32_t acked_seq, std::uint16_t render_delay_ms,
                                               std::uint32_t rx_kbps, std::uint16_t jitter_ms) {
  return proto::wire::VideoFrameAck{
      .frame_seq = acked_seq,
      .flags = 0,
      .render_delay_ms = render_delay_ms,
      .recv_kbytes_per_sec = static_cast<std::uint16_t>(std::min<std::uint32_t>(rx_kbps / 8, 65535)),
      .jitter_ms = jitter_ms,
  };
}

std::span<const SyncBodyEntry> live_view_bodies() { return kLiveViewBodies; }

}  // namespace tavo::app::commands
