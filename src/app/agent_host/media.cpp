// The host's frames, encoded video and audio (see host_media.hpp).
#include <algorithm>
#include <array>
#include <cstring>

#include "app/agent_host/host_media.hpp"
#include "platform/device_bridge.hpp"

namespace tavo::app {

using remote::video::CapturedFrame;

namespace {

constexpr std::size_t kVideoQueueLimit = 128;
constexpr std::size_t kAudioQueueLimit = 28;
constexpr std::uint64_t kStaleAudioMs = 500;
constexpr std::uint32_t kPlaceholderWidth = 360;
constexpr std::uint32_t kPlaceholderHeight = 640;

srv::SharedBytes placeholder_pixels() {
  auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kPlaceholderWidth} * kPlaceholderHeight * 4);
  for (std::size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = 14;
    (*px)[i + 1] = 18;
    (*px)[i + 2] = 28;
    (*px)[i + 3] = 255;
  }
  return px;
}

/// The number after `seq` (0 is never a frame's number).
std::uint32_t next_frame_seq(std::uint32_t seq) { return seq + 1 == 0 ? 1 : seq + 1; }

srv::EncodedVideoFrame to_encoded(const QueuedVideoUnit& u) {
  srv::EncodedVideoFrame f;
  f.header.codec = u.codec == 1 ? proto::records::VideoFrameCodec::HevcAnnexB
                                : proto::records::VideoFrameCodec::H264AnnexB;
  f.header.keyframe = u.keyframe;
  f.header.frame_aux = u.timing;
  f.header.width = u.width;
  f.header.height = u.height;
  f.header.frame_seq = u.seq;
  f.header.payload_len = u.data ? static_cast<std::uint32_t>(u.data->size()) : 0;
  f.bytes = u.data;
  return f;
}

/// A frame whose shorter edge is above `max_short` scaled down (nearest pixel, sizes
/// kept even) so that its shorter edge is `max_short`; the frame unchanged otherwise.
CapturedFrame downscale_rgba_short_edge(CapturedFrame frame, std::uint32_t max_short) {
  const std::uint32_t w = frame.width, h = frame.height;
  const std::uint32_t short_edge = std::min(w, h);
  if (max_short == 0 || max_short >= short_edge || !frame.rgba) return frame;
  auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(2, v & ~1ull)); };
  const std::uint32_t nw = even(std::uint64_t{w} * max_short / short_edge);
  const std::uint32_t nh = even(std::uint64_t{h} * max_short / short_edge);
  auto out = std::make_shared<std::vector<std::uint8_t>>(std::size_t{nw} * nh * 4);
  const std::uint8_t* src = frame.rgba->data();
  for (std::uint32_t y = 0; y < nh; ++y) {
    const std::size_t sy = std::size_t{y} * h / nh;
    for (std::uint32_t x = 0; x < nw; ++x) {
      const std::size_t sx = std::size_t{x} * w / nw;
      std::memcpy(out->data() + (std::size_t{y} * nw + x) * 4, src + (sy * w + sx) * 4, 4);
    }
  }
  frame.width = nw;
  frame.height = nh;
  frame.rgba = std::move(out);
  return frame;
}

}  // namespace

HostMedia::HostMedia(bool desktop, std::function<std::uint64_t()> now, std::function<bool()> paused)
    : desktop_(desktop), now_(std::move(now)), paused_(std::move(paused)) {
  // A desktop host numbers from 0: its frames come from a capturer that pushes them.
  const std::uint32_t first_seq = desktop_ ? 0 : 1;
  frame_seq_.store(first_seq);
  latest_frame_ = CapturedFrame{kPlaceholderWidth, kPlaceholderHeight, first_seq, 0, placeholder_pixels()};
}

void HostMedia::note_size(std::uint32_t w, std::uint32_t h, std::uint32_t nw, std::uint32_t nh) {
  if (w != nw || h != nh) size_changes_.fetch_add(1);
}

std::uint64_t HostMedia::targets_topology_epoch() {
  // Whether the screen is shared is part of every target (its picture, its agents' screen
  // right): a change of it is told to the controllers as a change of the target list, so
  // that none keeps acting on a sharing that ended or refusing one that is back.
  const bool sharing = platform::bridge::is_capturing();
  if (sharing != sharing_.exchange(sharing)) sharing_changes_.fetch_add(1);
  if (desktop_) return 1 + sharing_changes_.load();
  // A picture nobody took yet may be of a new size: taken here, so that the sessions tell
  // their controllers even while none of them streams or captures. Its size is looked at
  // first: one of the size taken last is left for whoever wants its pixels (converting every
  // picture of the producer here cost a phone host's viewer half its frames).
  if (const std::uint32_t captured = platform::bridge::latest_capture_seq(); captured != 0 && captured != bridge_seq_.load()) {
    const std::uint32_t taken = bridge_seq_.load();
    bool same_size = false;
    if (const auto peeked = platform::bridge::peek_capture(captured > taken ? taken : 0)) {
      std::shared_lock lock(frame_mu_);
      same_size = latest_source_ == std::pair{peeked->width, peeked->height};
    }
    if (!same_size) (void)latest_rgba_frame("primary");
  }
  return size_changes_.load() + sharing_changes_.load();
}

std::pair<std::uint32_t, std::uint32_t> HostMedia::picture_size() {
  const std::uint32_t cw = capture_w_.load(), ch = capture_h_.load();
  if (cw != 0 && ch != 0) return {cw, ch};
  std::shared_lock lock(frame_mu_);
  return {latest_frame_.width, latest_frame_.height};
}

void HostMedia::set_h264_fps(std::string_view, std::uint32_t fps) {
  h264_fps_.store(std::clamp<std::uint32_t>(fps, 12, 144));
}

std::optional<std::uint32_t> HostMedia::latest_frame_seq(std::string_view) {
  if (paused_()) return std::nullopt;
  if (desktop_) {
    last_capture_ms_.store(now_());
    return std::nullopt;
  }
  // A capture not taken yet is announced as the number it will be served under, so that
  // the host asks for it. The bridge numbers its pictures on its own (from 1 again when a
  // producer starts anew), so only a change of its number says a picture is new.
  const std::uint32_t seq = frame_seq_.load();
  const std::uint32_t captured = platform::bridge::latest_capture_seq();
  if (captured != 0 && captured != bridge_seq_.load()) return next_frame_seq(seq);
  return seq;
}

std::optional<CapturedFrame> HostMedia::latest_rgba_frame(std::string_view) {
  if (paused_()) return std::nullopt;
  if (desktop_) {
    last_capture_ms_.store(now_());
    return std::nullopt;
  }
  return take_picture().first;
}

Result<CapturedFrame> HostMedia::capture_frame(std::string_view target_id) {
  // Frames a producer pushes say nothing of the bridge's sharing: the newest one stands.
  if (desktop_ || paused_() || capture_w_.load() != 0) return FrameService::capture_frame(target_id);
  if (!platform::bridge::is_capturing()) {
    return fail("SCREEN_NOT_SHARED: this device stopped sharing its screen (its user stopped it, or its screen "
                "recording ended); it must share it again before a capture");
  }
  auto [frame, source] = take_picture();
  // The placeholder (no picture taken yet) or a picture of the screen's size before: the
  // screen as it is now has not come yet.
  if (source.first == 0 || !platform::bridge::picture_is_current(source.first, source.second)) {
    return fail("SCREEN_PICTURE_PENDING: no picture of this device's screen at its size now has come yet (it changed "
                "size a moment ago, or sharing has just begun)");
  }
  return frame;
}

std::pair<CapturedFrame, std::pair<std::uint32_t, std::uint32_t>> HostMedia::take_picture() {
  // One taker at a time, so that a picture is taken (and numbered) once.
  std::unique_lock lock(frame_mu_);
  const std::uint32_t captured = platform::bridge::latest_capture_seq();
  const std::uint32_t taken = bridge_seq_.load();
  if (captured == 0 || captured == taken) return {latest_frame_, latest_source_};
  // A number below the last one taken is a producer that started anew: anything it has is new.
  const std::uint32_t after = captured > taken ? taken : 0;
  // The producer's picture is converted straight into a kept buffer and the in-app one is
  // taken as it is: no copy of either follows.
  if (auto f = platform::bridge::take_rgba_frame(after, picture_buffer());
      f && f->rgba && !f->rgba->empty() && f->rgba->size() == std::size_t{f->frame.width} * f->frame.height * 4) {
    const std::uint32_t seq = next_frame_seq(frame_seq_.load());
    const std::uint32_t w = latest_frame_.width, h = latest_frame_.height;
    latest_source_ = {f->frame.width, f->frame.height};
    latest_frame_ = downscale_rgba_short_edge(CapturedFrame{f->frame.width, f->frame.height, seq, 0, std::move(f->rgba)},
                                              h264_max_height_.load());
    if (capture_w_.load() == 0) note_size(w, h, latest_frame_.width, latest_frame_.height);
    bridge_seq_.store(f->frame.seq);
    frame_seq_.store(seq);
  }
  return {latest_frame_, latest_source_};
}

std::shared_ptr<std::vector<std::uint8_t>> HostMedia::picture_buffer() {
  // Held only by its slot: no frame, capture or encoder reads it any more, and none can
  // come to (every other holder would have had to copy a holder).
  for (auto& b : picture_buffers_)
    if (b && b.use_count() == 1) return b;
  auto fresh = std::make_shared<std::vector<std::uint8_t>>();
  auto& slot = !picture_buffers_[0]   ? picture_buffers_[0]
               : !picture_buffers_[1] ? picture_buffers_[1]
                                      : picture_buffers_[next_buffer_++ % 2];
  slot = fresh;
  return fresh;
}

void HostMedia::push_frame_rgba(std::uint32_t width, std::uint32_t height, std::uint16_t timing,
                                            srv::SharedBytes pixels) {
  const std::uint32_t seq = frame_seq_.fetch_add(1) + 1;
  note_size(capture_w_.exchange(width), capture_h_.exchange(height), width, height);
  std::unique_lock lock(frame_mu_);
  latest_frame_ = CapturedFrame{width, height, seq, timing, std::move(pixels)};
  latest_source_ = {width, height};
}

void HostMedia::request_keyframe_limited(std::uint64_t min_gap_ms) {
  const std::uint64_t t = now_();
  std::uint64_t last = last_keyframe_request_ms_.load();
  if ((t > last ? t - last : 0) < min_gap_ms) return;
  if (last_keyframe_request_ms_.compare_exchange_strong(last, t)) keyframe_requests_.fetch_add(1);
}

void HostMedia::push_frame_video(std::uint32_t width, std::uint32_t height, std::uint16_t timing,
                                             bool keyframe, std::uint8_t codec, srv::SharedBytes data) {
  const std::uint32_t seq = frame_seq_.fetch_add(1) + 1;
  note_size(capture_w_.exchange(width), capture_h_.exchange(height), width, height);
  QueuedVideoUnit unit{std::move(data), width, height, seq, timing, keyframe, codec};
  bool ask = false;
  {
    std::lock_guard lock(video_mu_);
    if (keyframe) {
      last_keyframe_request_ms_ = 0;
      keyframe_unit_ = unit;
      video_queue_.clear();
      video_queue_.push_back(std::move(unit));
    } else if (video_queue_.empty()) {
      ask = true;
    } else if (const auto& first = video_queue_.front();
               first.width != width || first.height != height || first.codec != codec) {
      video_queue_.clear();
      ask = true;
      if (keyframe_unit_ && (keyframe_unit_->width != width || keyframe_unit_->height != height ||
                             keyframe_unit_->codec != codec)) {
        keyframe_unit_.reset();
      }
    } else if (video_queue_.size() >= kVideoQueueLimit) {
      ask = true;
    } else {
      ask = video_queue_.size() == 88 || video_queue_.size() >= 96;
      video_queue_.push_back(std::move(unit));
    }
  }
  if (ask) request_keyframe_limited(80);
}

std::optional<srv::EncodedVideoFrame> HostMedia::latest_video_frame(std::string_view,
                                                                                std::uint32_t after_seq) {
  if (paused_()) return std::nullopt;
  std::optional<QueuedVideoUnit> chosen;
  bool newer_after_key = false;
  {
    std::lock_guard lock(video_mu_);
    if (after_seq == 0) {
      auto it = std::find_if(video_queue_.rbegin(), video_queue_.rend(), [](const auto& u) { return u.keyframe; });
      if (it != video_queue_.rend()) {
        chosen = *it;
      } else if (keyframe_unit_) {
        chosen = keyframe_unit_;
      }
      newer_after_key = chosen && !video_queue_.empty() && video_queue_.back().seq > chosen->seq;
    } else if (!video_queue_.empty()) {
      auto key = std::find_if(video_queue_.rbegin(), video_queue_.rend(),
                              [&](const auto& u) { return u.keyframe && u.seq > after_seq; });
      if (key != video_queue_.rend()) {
        chosen = *key;
      } else if (video_queue_.front().keyframe) {
        auto next = std::find_if(video_queue_.begin(), video_queue_.end(),
                                 [&](const auto& u) { return u.seq > after_seq; });
        if (next != video_queue_.end()) chosen = *next;
      }
    }
  }
  if (after_seq == 0 && !chosen) {
    keyframe_requests_.fetch_add(1);
    return std::nullopt;
  }
  if (newer_after_key) request_keyframe_limited(100);
  if (!chosen) return std::nullopt;
  return to_encoded(*chosen);
}

std::optional<srv::EncodedVideoFrame> HostMedia::latest_h264_frame(std::string_view target_id,
                                                                               std::uint32_t after_seq) {
  return latest_video_frame(target_id, after_seq);
}

void HostMedia::clear_video_queue() {
  std::lock_guard lock(video_mu_);
  video_queue_.clear();
  keyframe_unit_.reset();
}

// ---- audio ----

void HostMedia::push_audio_pcm24k_le(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes.size() % 4 != 0) return;
  // The common 20 ms frame (960 samples) converts without allocating.
  constexpr std::size_t kFixedSamples = 960;
  std::array<std::int16_t, kFixedSamples> fixed;
  std::vector<std::int16_t> large;
  const std::size_t n = bytes.size() / 2;
  std::span<std::int16_t> samples(fixed.data(), std::min(n, kFixedSamples));
  if (n > kFixedSamples) {
    large.resize(n);
    samples = large;
  }
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  push_audio_pcm16_interleaved(samples);
}

void HostMedia::push_audio_pcm16_interleaved(std::span<const std::int16_t> samples) {
  if (samples.size() < 2 || samples.size() % 2 != 0) return;
  srv::SharedBytes packet;
  {
    std::lock_guard lock(encoder_mu_);
    proto::wire::ImaAdpcmStereoEncoder::PacketBuffer buf;
    auto coded = audio_encoder_.encode_frame(samples, buf);
    if (!coded) return;
    packet = std::make_shared<std::vector<std::uint8_t>>(coded->begin(), coded->end());
  }
  const std::uint32_t seq = static_cast<std::uint32_t>((*packet)[8]) | (static_cast<std::uint32_t>((*packet)[9]) << 8) |
                            (static_cast<std::uint32_t>((*packet)[10]) << 16) |
                            (static_cast<std::uint32_t>((*packet)[11]) << 24);
  last_audio_push_ms_ = now_();
  std::lock_guard lock(audio_mu_);
  while (audio_queue_.size() >= kAudioQueueLimit) audio_queue_.pop_front();
  audio_queue_.emplace_back(seq, std::move(packet));
}

void HostMedia::clear_queued_audio() {
  last_audio_push_ms_ = 0;
  std::lock_guard lock(audio_mu_);
  audio_queue_.clear();
}

std::optional<proto::wire::CursorShapeSync> HostMedia::latest_cursor_shape(std::string_view) {
  if (paused_() || !desktop_) return std::nullopt;
  return proto::wire::CursorShapeSync{proto::wire::CursorShapeKind::Default, true, 0};
}

srv::AudioPoll HostMedia::next_audio_frame(std::string_view, std::uint32_t after_seq) {
  if (paused_() || desktop_) return {after_seq, nullptr};
  const std::uint64_t t = now_();
  std::lock_guard lock(audio_mu_);
  if (audio_queue_.empty()) return {after_seq, nullptr};
  if (after_seq != 0) {
    for (const auto& [seq, packet] : audio_queue_) {
      if (static_cast<std::int32_t>(seq - after_seq) > 0) return {seq, packet};
    }
    return {after_seq, nullptr};
  }
  const std::uint64_t last = last_audio_push_ms_.load();
  if (last != 0 && t > last && t - last > kStaleAudioMs) {
    audio_queue_.clear();
    return {after_seq, nullptr};
  }
  return {audio_queue_.back().first, audio_queue_.back().second};
}

}  // namespace tavo::app
