// Packet reading on the controller's hot path, and the audio coder.
//
// Video: a 1920x1080 RGBA screen frame, zlib-coded as the host sends it, read through the
// packet reader (header check + bounded inflation into the caller's frame buffer) against
// a bare libdeflate_zlib_decompress of the same payload into a preallocated buffer (the
// limit). The reader's `allocs_per_frame` counter counts heap allocations per frame.
// Audio: IMA ADPCM encode and decode in samples per second against memcpy of the same PCM.
#include <benchmark/benchmark.h>

#include <libdeflate.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "bench_support.hpp"
#include "proto/wire/adpcm.hpp"
#include "proto/wire/frame_inflate.hpp"
#include "proto/wire/video.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. The compiler pairs the inlined
// malloc/free with new/delete and warns; the pairing here is deliberate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tavo::proto::wire;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// A desktop-like picture: a vertical gradient, flat windows, and busy "text" rows.
std::vector<std::uint8_t> screen() {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &rgba[(std::size_t{y} * kWidth + x) * 4];
      const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
      const bool text = window && (y / 16) % 2 == 0 && (x / 9) % 7 != 0;
      seed = seed * 1103515245 + 12345;
      const std::uint8_t noise = static_cast<std::uint8_t>(seed >> 24);
      px[0] = text ? (noise & 0x80 ? 20 : 240) : window ? 245 : static_cast<std::uint8_t>(y / 5);
      px[1] = text ? px[0] : window ? 245 : static_cast<std::uint8_t>(60 + y / 8);
      px[2] = text ? px[0] : window ? 250 : static_cast<std::uint8_t>(120 + y / 10);
      px[3] = 255;
    }
  }
  return rgba;
}

struct FramePacket {
  std::vector<std::uint8_t> packet;
  std::size_t raw_size = 0;

  FramePacket() {
    const auto rgba = screen();
    raw_size = rgba.size();
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c, rgba.size()));
    z.resize(libdeflate_zlib_compress(c, rgba.data(), rgba.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);
    packet.resize(VideoFrameHeader::kSize + z.size());
    const VideoFrameHeader h{.codec = VideoFrameCodec::ZlibRgba, .keyframe = true,
                             .width = kWidth, .height = kHeight, .frame_seq = 1};
    (void)VideoFrameHeader::encode_with_payload(h, z, packet);
  }
};

const FramePacket& frame_packet() {
  static const FramePacket f;
  return f;
}

void BM_ZlibRgba1080p_PacketReader(benchmark::State& state) {
  const FramePacket& f = frame_packet();
  std::vector<std::uint8_t> out(f.raw_size);
  FrameInflater inflater;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto frame = VideoFrameHeader::decode_packet(f.packet);
    auto n = inflater.inflate(*frame, out);
    benchmark::DoNotOptimize(n);
    if (!n) state.SkipWithError("inflate failed");
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}
BENCHMARK(BM_ZlibRgba1080p_PacketReader)->Unit(benchmark::kMillisecond);

void BM_ZlibRgba1080p_BareLibdeflate(benchmark::State& state) {
  const FramePacket& f = frame_packet();
  std::vector<std::uint8_t> out(f.raw_size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const std::uint8_t* payload = f.packet.data() + VideoFrameHeader::kSize;
  const std::size_t payload_size = f.packet.size() - VideoFrameHeader::kSize;
  for (auto _ : state) {
    auto r = libdeflate_zlib_decompress(d, payload, payload_size, out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(r);
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}
BENCHMARK(BM_ZlibRgba1080p_BareLibdeflate)->Unit(benchmark::kMillisecond);

// 20 ms of 48 kHz stereo, as a capture callback delivers it.
constexpr std::size_t kFrames = 960;

std::vector<std::int16_t> music() {
  std::vector<std::int16_t> pcm(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    pcm[2 * i] = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                           3000 * std::sin(2 * std::numbers::pi * 3100 * t));
    pcm[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return pcm;
}

void BM_AdpcmEncode(benchmark::State& state) {
  const auto pcm = music();
  ImaAdpcmStereoEncoder enc(48000);
  ImaAdpcmStereoEncoder::PacketBuffer out;
  for (auto _ : state) {
    auto packet = enc.encode_frame(pcm, out);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_AdpcmEncode);

void BM_AdpcmDecode(benchmark::State& state) {
  const auto pcm = music();
  ImaAdpcmStereoEncoder enc(48000);
  ImaAdpcmStereoEncoder::PacketBuffer buffer;
  const auto packet = *enc.encode_frame(pcm, buffer);
  std::vector<std::int16_t> out(pcm.size());
  for (auto _ : state) {
    auto r = decode_audio_frame_to_interleaved_i16(packet, out);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_AdpcmDecode);

void BM_PcmMemcpy(benchmark::State& state) {
  const auto pcm = music();
  std::vector<std::int16_t> out(pcm.size());
  for (auto _ : state) {
    std::memcpy(out.data(), pcm.data(), pcm.size() * sizeof(std::int16_t));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_PcmMemcpy);

}  // namespace

TAVO_BENCH_MAIN()
