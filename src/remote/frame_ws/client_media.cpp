#include "remote/frame_ws/client_media.hpp"

#include <algorithm>
#include <cmath>

#include "proto/wire/audio.hpp"

namespace tavo::remote::frame_ws {
namespace {

using proto::wire::VideoFrameAck;
using proto::wire::VideoFrameCodec;
using Clock = std::chrono::steady_clock;

std::uint16_t saturate_u16(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
}

std::uint16_t tenths_since(Clock::time_point start) {
  return saturate_u16(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 100);
}

std::uint16_t ms_since(Clock::time_point start) {
  return saturate_u16(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::vector<std::uint8_t> ack_bytes(const VideoFrameAck& ack) {
  std::array<std::uint8_t, VideoFrameAck::kExtendedSize> buf{};
  const std::size_t n = VideoFrameAck::encode_auto(ack, buf);
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

ClientMedia::ClientMedia(std::shared_ptr<LatestRemoteFrameStore> store, Clock::time_point created)
    : store_(std::move(store)), rx_(created) {}

void ClientMedia::set_picture_limit(std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution) {
  PictureLimit l;
  if (resolution && resolution->first != 0 && resolution->second != 0) {
    // The resolution known at subscription may grow (a display mode change, a first
    // capture larger than the placeholder): every side keeps at least a 4K screen's width.
    l.width = std::min(std::max(resolution->first, PictureLimit::kFloorSide), PictureLimit::kMaxSide);
    l.height = std::min(std::max(resolution->second, PictureLimit::kFloorSide), PictureLimit::kMaxSide);
  }
  std::lock_guard lock(limit_mu_);
  limit_ = l;
}

void ClientMedia::ingest_inbound_video_packet(MediaLink& link, std::span<const std::uint8_t> packet) {
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard lock(rx_mu_);
    rx_.record(start, packet.size());
  }
  auto frame = proto::wire::VideoFrameHeader::decode_packet(packet);
  if (!frame) return;
  const auto& h = frame->header;

  if (h.codec == VideoFrameCodec::H264AnnexB || h.codec == VideoFrameCodec::HevcAnnexB) {
    EncodedH264Frame unit;
    unit.data = std::make_shared<const std::vector<std::uint8_t>>(frame->payload.begin(),
                                                                  frame->payload.end());
    unit.width = h.width;
    unit.height = h.height;
    unit.seq = h.frame_seq;
    unit.frame_tag = h.frame_aux;
    unit.keyframe = h.keyframe;
    unit.hevc = h.codec == VideoFrameCodec::HevcAnnexB;
    store_->store_h264(std::move(unit));
    if (front_end_acks()) return;
    if ((h.frame_seq & 1) != 0 && !h.keyframe) return;  // every other delta unit is enough
    decode_tenths_.store(tenths_since(start), std::memory_order_relaxed);
    send_ack(link, VideoFrameAck{h.frame_seq, 0, ms_since(start), 0, 0});
    return;
  }

  PictureLimit limit;
  {
    std::lock_guard lock(limit_mu_);
    limit = limit_;
  }
  auto rgba = decode_picture(*frame, limit, rgb565_base_);
  if (!rgba) {
    if (h.codec == VideoFrameCodec::ZlibRgba || h.codec == VideoFrameCodec::ZlibRgb565 ||
        h.codec == VideoFrameCodec::ZlibRgb565Delta)
      send_ack(link, VideoFrameAck{h.frame_seq, VideoFrameAck::kFlagKeyframeRequest, 0, 0, 0});
    return;
  }
  decode_tenths_.store(tenths_since(start), std::memory_order_relaxed);
  store_->store(RemoteRgbaFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(*rgba)),
                                h.width, h.height, h.frame_seq, h.frame_aux});
  send_ack(link, VideoFrameAck{h.frame_seq, 0, ms_since(start), 0, 0});
}

VideoFrameAck ClientMedia::enrich_ack(VideoFrameAck ack) {
  ack.flags |= pending_ack_flags_.exchange(0, std::memory_order_relaxed);
  if (ack.recv_kbytes_per_sec == 0 && ack.jitter_ms == 0) {
    std::lock_guard lock(rx_mu_);
    ack.jitter_ms = saturate_u16(std::llround(rx_.jitter_ms()));
    ack.recv_kbytes_per_sec = rx_.rate_kbytes_per_sec();
  }
  return ack;
}

void ClientMedia::add_pending_ack_flags(std::uint8_t flags) {
  pending_ack_flags_.fetch_or(flags, std::memory_order_relaxed);
}

void ClientMedia::send_ack(MediaLink& link, VideoFrameAck ack) {
  auto bytes = ack_bytes(enrich_ack(ack));
  if (link.try_send_udp_ctrl_now(bytes)) return;
  (void)link.queue_binary(std::move(bytes));  // a closed queue drops it
}

Result<void> ClientMedia::send_video_ack(MediaLink& link, const VideoFrameAck& ack) {
  if (!link.is_connected()) return fail(std::string(kPeerDisconnected));
  set_front_end_acks();
  decode_tenths_.store(ack.render_delay_ms < 6554 ? static_cast<std::uint16_t>(ack.render_delay_ms * 10) : 65535,
                       std::memory_order_relaxed);
  auto bytes = ack_bytes(enrich_ack(ack));
  if (link.try_send_udp_ctrl_now(bytes)) return {};
  if (!link.queue_binary(std::move(bytes))) return fail(std::string(kSendChannelClosed));
  return {};
}

Result<void> ClientMedia::request_keyframe_with_flags(MediaLink& link, std::uint8_t flags) {
  if (!link.is_connected()) return fail(std::string(kPeerDisconnected));
  const VideoFrameAck ack{store_->last_delivered_h264_seq(),
                          static_cast<std::uint8_t>(flags | VideoFrameAck::kFlagKeyframeRequest), 0, 0, 0};
  const auto bytes = VideoFrameAck::encode(ack);
  // Both ways at once: a lost datagram must not cost a keyframe.
  (void)link.try_send_udp_ctrl_now(bytes);
  if (!link.queue_binary({bytes.begin(), bytes.end()})) return fail(std::string(kSendChannelClosed));
  return {};
}

void ClientMedia::ingest_inbound_audio_packet(std::span<const std::uint8_t> packet) {
  auto header = proto::wire::AudioFrameHeader::decode(packet);
  if (!header) return;
  const std::size_t total = proto::wire::AudioFrameHeader::kSize + header->payload_len;
  if (packet.size() < total) return;
  {
    std::lock_guard lock(audio_mu_);
    if (std::any_of(audio_.begin(), audio_.end(), [&](const auto& a) { return a.first == header->seq; }))
      return;
    while (audio_.size() >= kAudioQueueMax) audio_.pop_front();
    audio_.emplace_back(header->seq, std::make_shared<const std::vector<std::uint8_t>>(
                                         packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(total)));
  }
  audio_counter_.bump();
}

std::pair<std::uint32_t, std::vector<SharedBytes>> ClientMedia::drain_audio_packets(std::uint32_t last) {
  std::deque<std::pair<std::uint32_t, SharedBytes>> taken;
  {
    std::lock_guard lock(audio_mu_);
    taken.swap(audio_);
  }
  std::vector<SharedBytes> out;
  for (auto& [seq, bytes] : taken) {
    if (last == 0 || (seq != last && static_cast<std::int32_t>(seq - last) > 0)) {
      last = seq;
      out.push_back(std::move(bytes));
    }
  }
  return {last, std::move(out)};
}

void ClientMedia::set_cursor_shape(const proto::wire::CursorShapeSync& cursor) {
  std::unique_lock lock(cursor_mu_);
  cursor_ = cursor;
}

proto::wire::CursorShapeSync ClientMedia::latest_cursor_shape() const {
  std::shared_lock lock(cursor_mu_);
  return cursor_;
}

void ClientMedia::set_pipeline_telemetry(const proto::wire::QosPipelineTelemetry& telemetry) {
  std::unique_lock lock(telemetry_mu_);
  telemetry_ = telemetry;
}

PipelineTelemetryView ClientMedia::pipeline_telemetry() const {
  PipelineTelemetryView v;
  v.recovered_frames = recovered_.load(std::memory_order_relaxed);
  v.decode_ms = static_cast<float>(decode_tenths_ms()) / 10.0F;
  std::shared_lock lock(telemetry_mu_);
  if (!telemetry_) return v;
  const auto& t = *telemetry_;
  v.capture_ms = static_cast<float>(t.capture_time) / 10.0F;
  v.encode_ms = static_cast<float>(t.encode_time) / 10.0F;
  v.pacer_ms = static_cast<float>(t.pacer_time) / 10.0F;
  v.backlog_kib = t.backlog_kib;
  v.quality_tier = t.quality_tier;
  v.fec_level = t.fec_group;
  v.fec_active = (t.flags & proto::wire::QosPipelineTelemetry::kFlagFecActive) != 0;
  v.degraded = (t.flags & proto::wire::QosPipelineTelemetry::kFlagDegraded) != 0;
  v.still = (t.flags & proto::wire::QosPipelineTelemetry::kFlagStill) != 0;
  return v;
}

}  // namespace tavo::remote::frame_ws
