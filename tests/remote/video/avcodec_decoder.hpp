#pragma once
// An independent H.264 decoder for the tests: Debian's libavcodec, one access unit in,
// one picture out (low delay), converted back to RGBA with BT.709 limited range.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavo::remote::video::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool keyframe = false;
  std::vector<std::uint8_t> rgba;
};

/// A decoded picture's luma plane alone (rows packed).
struct LumaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
};

class AvcodecH264Decoder {
 public:
  AvcodecH264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvcodecH264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  AvcodecH264Decoder(const AvcodecH264Decoder&) = delete;
  AvcodecH264Decoder& operator=(const AvcodecH264Decoder&) = delete;

  /// The luma of one access unit's picture, or none as for decode().
  std::optional<LumaPicture> decode_luma(std::span<const std::uint8_t> unit) {
    if (!receive(unit)) return std::nullopt;
    LumaPicture p;
    p.width = frame_->width;
    p.height = frame_->height;
    p.luma.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
      std::copy_n(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], p.width,
                  &p.luma[static_cast<std::size_t>(y) * p.width]);
    av_frame_unref(frame_);
    return p;
  }

  /// The picture of one access unit, or none when the decoder refuses it or has none.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> unit) {
    if (!receive(unit)) return std::nullopt;
    DecodedPicture p;
    p.width = frame_->width;
    p.height = frame_->height;
    p.keyframe = frame_->key_frame != 0;
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const double Y = frame_->data[0][y * frame_->linesize[0] + x] - 16.0;
        const double U = frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128.0;
        const double V = frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128.0;
        auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
        std::uint8_t* o = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
        o[0] = clamp(1.164 * Y + 1.793 * V);
        o[1] = clamp(1.164 * Y - 0.213 * U - 0.533 * V);
        o[2] = clamp(1.164 * Y + 2.112 * U);
        o[3] = 255;
      }
    }
    av_frame_unref(frame_);
    return p;
  }

 private:
  bool receive(std::span<const std::uint8_t> unit) {
    if (!ok_) return false;
    std::vector<std::uint8_t> padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded.data();
    pkt_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) >= 0;
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace tavo::remote::video::testing
