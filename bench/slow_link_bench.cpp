// A video session on slow links: our controller and our host on the two ends of a link
// between network namespaces whose host-to-controller direction is shaped (tc tbf) to 1, 2
// and 5 Mbit/s with 50 ms added to the round trip, and 2 Mbit/s with 1 % loss each way.
// The host shows 1080p changing desktop content (typing, a gliding window) captured at
// 30 fps; our controller subscribes to H.264 and every unit it receives is decoded by
// libavcodec, which reads back the capture number stamped in the picture. During the session
// a 9 MiB command reply and an 8 MiB upload go through.
//
// Rows, per link: how long the session held (of TAVO_SLOW_LINK_SECONDS, 600 by default),
// pictures decoded per second (overall and the least over any 10 s), the age of the
// displayed picture from capture to decode (p50, p95), the host's queued bytes (the send
// queue of its socket; max and p99, and max against 0.5 s of the link's rate), and the
// seconds the reply and the upload took (-1: did not complete), and the round trip of a
// small request made every 2 s beside the video (p95; control traffic must not wait behind
// video).
// Goals: the session holds; at least 5 fps at 2 Mbit/s; age p95 at most 1 s at 2 Mbit/s and
// 400 ms at 5 Mbit/s; queued bytes under 0.5 s of the rate; the reply and upload complete.
//
// The same rows of another build of this benchmark (the code before a change) run right
// after each row when TAVO_SLOW_LINK_BEFORE names it; they come as before_* counters.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/waker.hpp"
#include "bench_support.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/typed_requests.hpp"
#include "support/child_process.hpp"
#include "support/slow_link_rig.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::test::ChangingDesktopBackend;
using tavo::test::SlowLinkRig;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;

std::chrono::seconds session_length() {
  const char* s = std::getenv("TAVO_SLOW_LINK_SECONDS");
  return std::chrono::seconds(s != nullptr ? std::max(30, std::atoi(s)) : 600);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Decodes the units our controller received, on a thread of its own, as the page does.
class Decoder {
 public:
  explicit Decoder(const ChangingDesktopBackend& backend) : backend_(backend), thread_([this] { run(); }) {}
  ~Decoder() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void push(std::vector<std::uint8_t> unit) {
    {
      std::lock_guard l(mu_);
      units_.push_back(std::move(unit));
    }
    cv_.notify_one();
  }
  /// (when, age in ms) of every decoded picture.
  std::vector<std::pair<Clock::time_point, double>> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  void run() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 2;
    ctx->thread_type = FF_THREAD_SLICE;
    const bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (;;) {
      std::vector<std::uint8_t> unit;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !units_.empty(); });
        if (stop_) break;
        unit = std::move(units_.front());
        units_.pop_front();
      }
      if (!ok) continue;
      unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = unit.data();
      pkt->size = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      if (avcodec_send_packet(ctx, pkt) < 0) continue;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const auto now = Clock::now();
        const std::uint32_t seq = ChangingDesktopBackend::read_stamp(frame->data[0], static_cast<std::size_t>(frame->linesize[0]));
        if (auto at = backend_.captured_at(seq)) {
          std::lock_guard l(mu_);
          shown_.emplace_back(now, std::chrono::duration<double, std::milli>(now - *at).count());
        }
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  const ChangingDesktopBackend& backend_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> units_;
  std::vector<std::pair<Clock::time_point, double>> shown_;
  bool stop_ = false;
  std::thread thread_;
};

struct RowFigures {
  double held_s = 0, fps = 0, fps_min_10s = 0, age_p50_ms = -1, age_p95_ms = -1;
  double queued_max_kb = 0, queued_p99_kb = 0, queued_max_vs_half_s = 0;
  double reply_s = -1, upload_s = -1;
  double request_p95_ms = -1;
};

RowFigures run_row(std::uint32_t rate_kbit, double loss, std::string& error) {
  RowFigures out;
  const tavo::test::LinkImpairment imp{.delay = 25ms, .loss = loss, .rate_kbit_a_to_b = rate_kbit};
  SlowLinkRig rig(imp, kWidth, kHeight, kFps);
  if (!rig.error.empty()) {
    error = rig.error;
    return out;
  }
  auto subscribed = rig.on_client(tavo::remote::client::subscribe_stream_with_codecs(
      *rig.session, "display-1", kFps, {tavo::proto::records::VideoFrameCodec::H264AnnexB}));
  if (!subscribed) {
    error = subscribed.error();
    return out;
  }
  const auto length = session_length();
  const auto start = Clock::now(), end = start + length;
  Decoder decoder(*rig.backend);

  // The host's queue, ten times a second.
  std::atomic<bool> sampling{true};
  std::vector<double> queued;
  std::thread sampler([&] {
    while (sampling.load()) {
      if (auto q = rig.host_queued()) queued.push_back(static_cast<double>(*q));
      std::this_thread::sleep_for(100ms);
    }
  });

  // The reply at a fifth of the session, the upload at half of it, beside the video.
  auto reply_at = start + length / 5, upload_at = start + length / 2;
  std::future<void> reply = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(reply_at);
    tavo::proto::messages::req::ExecCommand cmd;
    cmd.req_tag = "bench";
    cmd.target_id = "display-1";
    cmd.command = "yes abcdefghijklmnopqrstuvwxyz | head -c 9437184";
    cmd.shell = "/bin/sh";
    cmd.timeout_ms = 300'000;
    cmd.max_output_bytes = 16u << 20;
    const auto t = Clock::now();
    auto r = rig.on_client(tavo::remote::client::exec_command_ext(*rig.session, std::move(cmd)));
    if (r && r->stdout_text.size() == 9437184) out.reply_s = std::chrono::duration<double>(Clock::now() - t).count();
  });
  const auto upload_file = rig.files_.path() / "upload.bin";
  {
    std::ofstream f(upload_file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 8; ++i) {
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::future<void> upload = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(upload_at);
    tavo::remote::client::UploadRequest req;
    req.transfer_kind = "file";
    req.file_name = "upload.bin";
    req.local_path = upload_file;
    req.target_id = "display-1";
    const auto t = Clock::now();
    auto r = rig.on_client(tavo::remote::client::upload_chunked_internal(*rig.session, std::move(req)));
    if (r) out.upload_s = std::chrono::duration<double>(Clock::now() - t).count();
  });

  // A small request every 2 s, timed, while the session lasts (requests that run late are
  // not made up for after its end: the row's length stays the session's).
  std::vector<double> request_ms;
  std::future<void> requests = std::async(std::launch::async, [&] {
    for (auto at = start + 2s; at < end && Clock::now() < end; at += 2s) {
      std::this_thread::sleep_until(at);
      if (!rig.session->is_connected()) return;
      const auto t = Clock::now();
      auto r = rig.on_client(rig.session->call_rpc(tavo::proto::messages::req::ListTargets{}, 30));
      if (r) request_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  });

  // The page's side: every unit to the decoder as it arrives, until the end or the session's.
  const auto held_until = rig.on_client([](SlowLinkRig& r, Decoder& d, Clock::time_point end) -> asio::awaitable<Clock::time_point> {
    auto& store = *r.session->media().frame_store();
    auto waker = tavo::Waker::create(co_await asio::this_coro::executor);
    auto subscription = store.subscribe_frames(waker);
    auto gone = r.session->subscribe_disconnect(waker);
    std::uint32_t last = 0;
    while (Clock::now() < end) {
      if (!r.session->is_connected()) co_return Clock::now();
      co_await waker->wait_until(std::min(end, Clock::now() + 500ms));
      for (auto next = store.encode_next_h264_packet(last); !next.packet.empty();
           next = store.encode_next_h264_packet(last)) {
        last = next.seq;
        d.push(std::vector<std::uint8_t>(next.packet.begin() + 20, next.packet.end()));
      }
    }
    co_return end;
  }(rig, decoder, end));
  out.held_s = std::chrono::duration<double>(held_until - start).count();
  if (held_until < end) std::this_thread::sleep_until(end);  // the row lasts as long either way
  sampling = false;
  sampler.join();
  reply.wait();
  upload.wait();
  requests.wait();
  out.request_p95_ms = percentile(request_ms, 0.95);

  const auto shown = decoder.shown();
  std::vector<double> ages;
  std::vector<int> per_10s(static_cast<std::size_t>(length / 10s) + 1, 0);
  for (const auto& [when, age] : shown) {
    ages.push_back(age);
    ++per_10s[std::min(per_10s.size() - 1, static_cast<std::size_t>((when - start) / 10s))];
  }
  out.fps = out.held_s > 0 ? static_cast<double>(shown.size()) / out.held_s : 0;
  const std::size_t held_windows = static_cast<std::size_t>(out.held_s / 10);
  out.fps_min_10s = held_windows == 0 ? 0 : 1e9;
  for (std::size_t i = 0; i < held_windows && i < per_10s.size(); ++i)
    out.fps_min_10s = std::min(out.fps_min_10s, per_10s[i] / 10.0);
  out.age_p50_ms = percentile(ages, 0.5);
  out.age_p95_ms = percentile(ages, 0.95);
  out.queued_max_kb = queued.empty() ? 0 : *std::max_element(queued.begin(), queued.end()) / 1024;
  out.queued_p99_kb = percentile(queued, 0.99) / 1024;
  out.queued_max_vs_half_s = out.queued_max_kb * 1024 / (rate_kbit * 1000.0 / 8 * 0.5);
  return out;
}

void put(benchmark::State& state, const std::string& prefix, const RowFigures& f) {
  state.counters[prefix + "held_s"] = f.held_s;
  state.counters[prefix + "fps"] = f.fps;
  state.counters[prefix + "fps_min10s"] = f.fps_min_10s;
  state.counters[prefix + "age_p50_ms"] = f.age_p50_ms;
  state.counters[prefix + "age_p95_ms"] = f.age_p95_ms;
  state.counters[prefix + "queued_max_kb"] = f.queued_max_kb;
  state.counters[prefix + "queued_p99_kb"] = f.queued_p99_kb;
  state.counters[prefix + "queued_vs_half_s"] = f.queued_max_vs_half_s;
  state.counters[prefix + "reply_s"] = f.reply_s;
  state.counters[prefix + "upload_s"] = f.upload_s;
  state.counters[prefix + "request_p95_ms"] = f.request_p95_ms;
}

// The same row from the build that TAVO_SLOW_LINK_BEFORE names, as its JSON counters.
std::optional<boost::json::object> before_row(std::uint32_t rate_kbit, std::int64_t loss_permille) {
  const std::string name = "BM_SlowLink/kbit:" + std::to_string(rate_kbit) +
                           "/loss_permille:" + std::to_string(loss_permille) + "/";
  const char* program = std::getenv("TAVO_SLOW_LINK_BEFORE");
  if (program == nullptr || std::getenv("TAVO_SLOW_LINK_CHILD") != nullptr) return std::nullopt;
  ::setenv("TAVO_SLOW_LINK_CHILD", "1", 1);
  auto out = tavo::test::run_program({program, "--benchmark_filter=^" + name, "--benchmark_format=json"},
                                     session_length() + 600s, "/dev/null");
  ::unsetenv("TAVO_SLOW_LINK_CHILD");
  if (!out || out->exit_code != 0) return std::nullopt;
  try {
    auto doc = boost::json::parse(out->out).as_object();
    for (const auto& b : doc.at("benchmarks").as_array()) return b.as_object();
  } catch (...) {
  }
  return std::nullopt;
}

void BM_SlowLink(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  for (auto _ : state) {
    std::string error;
    const RowFigures f = run_row(rate, loss, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    put(state, "", f);
    if (auto before = before_row(rate, state.range(1))) {
      static const std::set<std::string_view> kNotCounters = {
          "family_index", "per_family_instance_index", "repetitions", "repetition_index",
          "threads",      "iterations",                "real_time",   "cpu_time"};
      for (const auto& [key, value] : *before)
        if (value.is_number() && !kNotCounters.contains(std::string_view(key)))
          state.counters["before_" + std::string(key)] = value.to_number<double>();
    }
  }
}
BENCHMARK(BM_SlowLink)
    ->ArgNames({"kbit", "loss_permille"})
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Args({5000, 0})
    ->Args({2000, 10})
    ->Iterations(tavo::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
