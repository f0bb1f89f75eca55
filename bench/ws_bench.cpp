// Decoding WebSocket frames from a receive buffer: our reader against memcpy of the same
// bytes (the limit) and against Boost.Beast's websocket stream reading the same bytes
// from memory (what most C++ servers use). Every frame is masked, as frames from a client
// are. Each iteration takes the whole buffer: the copy in from the "socket", then every
// message out of it.
//   small/N   N frames of 59 payload bytes (1000 of them fill about 64 KiB)
//   large     16 frames of 64 KiB
// Goals: masked payload handling at least 70% of memcpy bandwidth, at least 1.5x Beast on
// both buffers, cost per byte flat as frames per buffer grow (small/100 .. small/10000).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "remote/ws/frame.hpp"
#include "bench_support.hpp"
#include "remote/net/text_util.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tavo::remote::ws;
using namespace tavo::remote::net;

constexpr int kRepetitions = 10;
constexpr std::array<std::uint8_t, 4> kMask{0x9a, 0x1f, 0x44, 0xe3};

struct Workload {
  std::string name;
  std::string bytes;  // the frames, back to back
  int frames = 0;
};

Workload make_workload(std::string name, int frames, std::size_t payload) {
  Workload w{std::move(name), {}, frames};
  std::string data(payload, '\0');
  for (std::size_t i = 0; i < payload; ++i) data[i] = static_cast<char>(i * 31 + 7);
  for (int i = 0; i < frames; ++i) w.bytes += encode_ws_frame(opcode::binary, as_bytes_span(data), kMask);
  return w;
}

std::vector<Workload>& workloads() {
  static std::vector<Workload> all = {
      make_workload("small/100", 100, 59),
      make_workload("small/1000", 1000, 59),
      make_workload("small/10000", 10000, 59),
      make_workload("large", 16, 65536),
  };
  return all;
}

void bench_memcpy(benchmark::State& state, const Workload* w) {
  std::vector<char> dst(w->bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), w->bytes.data(), w->bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w->bytes.size()));
}

void bench_ours(benchmark::State& state, const Workload* w) {
  WsReadBuffer buffer;
  WsFragmentState fragments;
  for (auto _ : state) {
    buffer.append(as_bytes_span(w->bytes));
    int got = 0;
    for (;;) {
      auto frame = try_pop_ws_frame_stateful(buffer, fragments);
      if (!frame || !*frame) break;
      benchmark::DoNotOptimize((*frame)->payload.data());
      ++got;
    }
    if (got != w->frames) return state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w->bytes.size()));
}

/// A stream that hands out an upgrade request once, then the frames over and over, and
/// swallows what is written to it.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;
  MemoryStream(executor_type ex, std::string head, const std::string* loop)
      : ex_(ex), head_(std::move(head)), loop_(loop) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      while (b.size() > 0) {
        const std::string& src = head_pos_ < head_.size() ? head_ : *loop_;
        std::size_t& pos = head_pos_ < head_.size() ? head_pos_ : loop_pos_;
        const std::size_t n = std::min(b.size(), src.size() - pos);
        std::memcpy(b.data(), src.data() + pos, n);
        pos += n;
        if (&src == loop_ && pos == loop_->size()) pos = 0;
        b += n;
        total += n;
        if (&src == &head_) break;  // the head alone, like a real first read
      }
      if (total > 0) break;
    }
    return total;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    return asio::buffer_size(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return asio::buffer_size(buffers);
  }

 private:
  executor_type ex_;
  std::string head_;
  std::size_t head_pos_ = 0;
  const std::string* loop_;
  std::size_t loop_pos_ = 0;
};

void teardown(beast::role_type, MemoryStream&, boost::system::error_code& ec) { ec = {}; }

void bench_beast(benchmark::State& state, const Workload* w) {
  asio::io_context io;
  const std::string head =
      "GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  beast::websocket::stream<MemoryStream> ws(io.get_executor(), head, &w->bytes);
  ws.read_message_max(64 << 20);
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return state.SkipWithError(ec.message().c_str());
  beast::flat_buffer message;
  for (auto _ : state) {
    for (int i = 0; i < w->frames; ++i) {
      ws.read(message, ec);
      if (ec) return state.SkipWithError(ec.message().c_str());
      benchmark::DoNotOptimize(message.data().data());
      message.consume(message.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w->bytes.size()));
}

// The decode alone, from bytes already in memory (what memcpy is measured on).
void bench_ours_decode(benchmark::State& state, const Workload* w) {
  WsFragmentState fragments;
  const auto bytes = as_bytes_span(w->bytes);
  for (auto _ : state) {
    std::size_t at = 0;
    int got = 0;
    for (;;) {
      auto pop = pop_ws_frame_from(bytes.subspan(at), fragments);
      if (!pop.parse || !*pop.parse) break;
      at += pop.consumed;
      benchmark::DoNotOptimize((*pop.parse)->payload.data());
      ++got;
    }
    if (got != w->frames) return state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w->bytes.size()));
}

std::string bench_name(std::string_view kind, const Workload& w) {
  return "ws_decode/" + std::string(kind) + "/" + w.name;
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  std::printf("\nWebSocket frames, best of %d, MiB/s. decode: our parser over the bytes in\n"
              "memory, against memcpy of them; read: the copy in from a stream plus the decode,\n"
              "ours against Beast's websocket stream; ns/B: our read cost per byte.\n",
              kRepetitions);
  for (const auto& w : workloads()) {
    const double copy = r.best(bench_name("memcpy", w), "bytes_per_second");
    const double decode = r.best(bench_name("decode", w), "bytes_per_second");
    const double ours = r.best(bench_name("ours", w), "bytes_per_second");
    const double beast = r.best(bench_name("beast", w), "bytes_per_second");
    if (copy <= 0 || ours <= 0 || beast <= 0 || decode <= 0) continue;
    std::printf("  %-12s decode %8.1f memcpy %8.1f (%.2f)   read %8.1f beast %8.1f (%.2fx)   %.3f ns/B\n",
                w.name.c_str(), decode / (1 << 20), copy / (1 << 20), decode / copy, ours / (1 << 20),
                beast / (1 << 20), ours / beast, 1e9 / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& w : workloads()) {
    benchmark::RegisterBenchmark(bench_name("memcpy", w).c_str(), bench_memcpy, &w)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(bench_name("ours", w).c_str(), bench_ours, &w)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(bench_name("decode", w).c_str(), bench_ours_decode, &w)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(bench_name("beast", w).c_str(), bench_beast, &w)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
