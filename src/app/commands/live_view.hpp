#pragma once
// The live view's commands around the picture of one connected host: the frame socket's
// ticket, the newest packet for a page that polls, what the view shows beside the picture
// (cursor, pushed clipboard, link and pipeline state, a fingerprint of the host's
// targets), and the page's steering of the host's encoder (acknowledgements, keyframes).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "app/commands/dispatcher.hpp"
#include "app/state/views.hpp"
#include "json/fields.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/video.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app::commands {

/// The page's admission to the loopback frame socket.
struct FrameWsTicketView {
  std::uint16_t port = 0;
  std::string ticket;  // "" when none was issued
};

/// What the live view shows around the picture of one session.
struct RemoteSessionLiveMeta {
  std::string cursor_css;
  bool cursor_visible = true;
  std::uint64_t clipboard_seq = 0;
  std::optional<std::string> clipboard_text;
  std::uint32_t live_rtt_ms = 0;
  bool udp_active = false;
  TransportPathKind transport_kind = TransportPathKind::DirectP2p;
  std::string addr;
  std::uint64_t local_nic_hash = 0;
  float capture_ms = 0;  // the floats answer null when not finite
  float encode_ms = 0;
  float pacer_ms = 0;
  float decode_ms = 0;
  bool fec_active = false;
  std::uint64_t fec_recovered = 0;
  std::uint8_t quality_tier = 0;
  std::string session_state;  // "degraded", "still" or "connected"
  std::uint64_t targets_hash = 1;
};

/// A fingerprint of the targets' ids, statuses, resolutions and refresh rates in list
/// order (FNV-1a over them, seeded with the count), below 2^53 so that the page's numbers
/// hold it exactly, and never 0.
std::uint64_t targets_hash(std::span<const proto::records::RemoteTargetSummary> targets);

/// The page's acknowledgement of a decoded unit; `rx_kbps` goes out in kilobytes per
/// second, saturated at 65535.
proto::wire::VideoFrameAck front_end_video_ack(std::uint32_t acked_seq, std::uint16_t render_delay_ms,
                                               std::uint32_t rx_kbps, std::uint16_t jitter_ms);

std::span<const SyncBodyEntry> live_view_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::FrameWsTicketView> = FieldTable{
    required("port", &app::commands::FrameWsTicketView::port),
    required("ticket", &app::commands::FrameWsTicketView::ticket),
};
template <>
inline constexpr std::string_view record_name<app::commands::FrameWsTicketView> = "FrameWsTicketView";

template <>
inline constexpr auto record_fields<app::commands::RemoteSessionLiveMeta> = FieldTable{
    required("cursor_css", &app::commands::RemoteSessionLiveMeta::cursor_css),
    required("cursor_visible", &app::commands::RemoteSessionLiveMeta::cursor_visible),
    required("clipboard_seq", &app::commands::RemoteSessionLiveMeta::clipboard_seq),
    optional("clipboard_text", &app::commands::RemoteSessionLiveMeta::clipboard_text).written_as_null_when_absent(),
    required("live_rtt_ms", &app::commands::RemoteSessionLiveMeta::live_rtt_ms),
    required("udp_active", &app::commands::RemoteSessionLiveMeta::udp_active),
    required("transport_kind", &app::commands::RemoteSessionLiveMeta::transport_kind),
    required("addr", &app::commands::RemoteSessionLiveMeta::addr),
    required("local_nic_hash", &app::commands::RemoteSessionLiveMeta::local_nic_hash),
    required("capture_ms", &app::commands::RemoteSessionLiveMeta::capture_ms),
    required("encode_ms", &app::commands::RemoteSessionLiveMeta::encode_ms),
    required("pacer_ms", &app::commands::RemoteSessionLiveMeta::pacer_ms),
    required("decode_ms", &app::commands::RemoteSessionLiveMeta::decode_ms),
    required("fec_active", &app::commands::RemoteSessionLiveMeta::fec_active),
    required("fec_recovered", &app::commands::RemoteSessionLiveMeta::fec_recovered),
    required("quality_tier", &app::commands::RemoteSessionLiveMeta::quality_tier),
    required("session_state", &app::commands::RemoteSessionLiveMeta::session_state),
    required("targets_hash", &app::commands::RemoteSessionLiveMeta::targets_hash),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteSessionLiveMeta> = "RemoteSessionLiveMeta";

}  // namespace tavo::json
