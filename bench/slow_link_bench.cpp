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
#include <functional>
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
#include "support/page_follow.hpp"
#include "support/road_link_rig.hpp"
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

// Decodes the units our controller received, on a thread of its own, as the page does, and
// tells each picture's age from its stamp (through `age`: the luma plane, its stride and
// width to the age in ms, or none).
class Decoder {
 public:
  using Age = std::function<std::optional<double>(const std::uint8_t*, std::size_t, std::uint32_t)>;
  explicit Decoder(Age age) : age_(std::move(age)), thread_([this] { run(); }) {}
  explicit Decoder(const ChangingDesktopBackend& backend)
      : Decoder([&backend](const std::uint8_t* luma, std::size_t stride, std::uint32_t) -> std::optional<double> {
          const std::uint32_t seq = ChangingDesktopBackend::read_stamp(luma, stride);
          const auto at = backend.captured_at(seq);
          if (!at) return std::nullopt;
          return std::chrono::duration<double, std::milli>(Clock::now() - *at).count();
        }) {}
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
        if (auto age = age_(frame->data[0], static_cast<std::size_t>(frame->linesize[0]),
                            static_cast<std::uint32_t>(frame->width))) {
          std::lock_guard l(mu_);
          shown_.emplace_back(now, *age);
        }
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  Age age_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> units_;
  std::vector<std::pair<Clock::time_point, double>> shown_;
  bool stop_ = false;
  std::thread thread_;
};

// The page's side: every unit to the decoder as it arrives, until `end` or the session's.
asio::awaitable<Clock::time_point> feed_decoder(tavo::remote::client::TrpRemoteClient& session, Decoder& d,
                                                Clock::time_point end) {
  auto& store = *session.media().frame_store();
  auto waker = tavo::Waker::create(co_await asio::this_coro::executor);
  auto subscription = store.subscribe_frames(waker);
  auto gone = session.subscribe_disconnect(waker);
  tavo::test::PageFollow page;
  while (Clock::now() < end) {
    if (!session.is_connected()) co_return Clock::now();
    co_await waker->wait_until(std::min(end, Clock::now() + 500ms));
    page.take(session, [&](const std::vector<std::uint8_t>& packet, std::uint32_t) {
      d.push(std::vector<std::uint8_t>(packet.begin() + 20, packet.end()));
    });
  }
  co_return end;
}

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

  const auto held_until = rig.on_client(feed_decoder(*rig.session, decoder, end));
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

// ---- The road a user takes: the program itself as host ----------------------------------
//
// The program hosting its X11 screen (a painted 1080p desktop that changes 30 times a second
// and scrolls whole every 4 s, the wall clock stamped in each picture), our controller
// watching it in H.264 over a link shaped both ways (RoadLinkRig): on the host's LAN
// ("lan:1") or beyond it, at 1, 2 and 5 Mbit/s, with 50 ms added each way or none, 1 % loss
// each way in the loss rows; an 8 MiB upload or download ("transfer" 0 or 1) at a fifth of
// the row, then watching to its end.
// Figures: how long the session held; pictures decoded per second (overall, and the least
// over any 10 s window from the 10th second on, and over those during the transfer); the age
// of the shown picture from painting to decode (p50, p95); the transfer's seconds (-1: did
// not complete) and its share of the link's rate; the pictures per second over the 20 s
// before the transfer and how many seconds after it a 10 s window came back to 90 % of that
// (-1: never).
// Goals: the session holds; at least 10 pictures/s at 2 Mbit/s and 5 at 1 Mbit/s in every
// 10 s window, during transfers included; age p95 at most 500 ms at 5 Mbit/s, 1 s at 2 and
// 1.5 s at 1; the rate before a transfer back within 10 s of its end; the transfer at least
// 60 % of the link.

struct RoadFigures {
  double held_s = 0, fps = 0, fps_min_10s = 0, fps_min_10s_during = 0, age_p50_ms = -1, age_p95_ms = -1;
  double transfer_s = -1, transfer_share = 0, fps_before = 0, back_s = -1;
};

RoadFigures run_road(std::uint32_t kbit, bool lan, std::chrono::milliseconds delay, bool download, double loss,
                     std::string& error) {
  RoadFigures out;
  tavo::test::LinkImpairment imp{.delay = delay, .loss = loss, .rate_kbit_a_to_b = kbit, .rate_kbit_b_to_a = kbit,
                                 .non_lan = !lan};
  tavo::test::RoadLinkRig rig(imp);
  if (!rig.error.empty()) {
    error = rig.error;
    return out;
  }
  if (auto w = rig.watch(); !w) {
    error = w.error();
    return out;
  }
  const auto length = session_length();
  const auto start = Clock::now(), end = start + length;
  Decoder decoder([](const std::uint8_t* luma, std::size_t stride, std::uint32_t width) -> std::optional<double> {
    const double age = tavo::test::XPainter::age_ms(
        tavo::test::XPainter::read_stamp(luma, stride, width, tavo::test::RoadLinkRig::kWidth));
    if (age > 60'000) return std::nullopt;  // not a stamp
    return age;
  });
  const auto transfer_at = start + length / 5;
  Clock::time_point transfer_began{}, transfer_ended{};
  std::future<void> transfer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(transfer_at);
    transfer_began = Clock::now();
    bool ok = false;
    if (download) ok = rig.on_client(rig.download()).has_value();
    else ok = rig.on_client(rig.upload()).has_value();
    transfer_ended = Clock::now();
    if (ok) out.transfer_s = std::chrono::duration<double>(transfer_ended - transfer_began).count();
  });
  const auto held_until = rig.on_client(feed_decoder(*rig.session, decoder, end));
  out.held_s = std::chrono::duration<double>(held_until - start).count();
  if (held_until < end) std::this_thread::sleep_until(end);
  transfer.wait();

  const auto shown = decoder.shown();
  const std::size_t seconds = static_cast<std::size_t>(length / 1s);
  std::vector<int> per_s(seconds + 1, 0);
  std::vector<double> ages;
  for (const auto& [when, age] : shown) {
    const auto at = static_cast<std::size_t>((when - start) / 1s);
    ++per_s[std::min(at, seconds)];
    if (when - start >= 10s) ages.push_back(age);
  }
  const auto window = [&](std::size_t from) {
    int n = 0;
    for (std::size_t i = from; i < from + 10 && i < per_s.size(); ++i) n += per_s[i];
    return n / 10.0;
  };
  const auto sec = [&](Clock::time_point t) { return static_cast<std::size_t>(std::max(0.0, std::chrono::duration<double>(t - start).count())); };
  const std::size_t held = static_cast<std::size_t>(out.held_s);
  out.fps = out.held_s > 0 ? static_cast<double>(shown.size()) / out.held_s : 0;
  out.fps_min_10s = held >= 20 ? 1e9 : 0;
  for (std::size_t i = 10; i + 10 <= held; i += 10) out.fps_min_10s = std::min(out.fps_min_10s, window(i));
  const std::size_t began = sec(transfer_began), ended = transfer_ended == Clock::time_point{} ? held : std::min(held, sec(transfer_ended));
  out.fps_min_10s_during = 1e9;
  for (std::size_t i = began; i + 10 <= ended; i += 10) out.fps_min_10s_during = std::min(out.fps_min_10s_during, window(i));
  if (out.fps_min_10s_during == 1e9) out.fps_min_10s_during = ended > began ? window(began) : -1;
  out.fps_before = began >= 20 ? (window(began - 20) + window(began - 10)) / 2 : window(0);
  if (out.transfer_s > 0) {
    for (std::size_t i = ended; i + 10 <= held; ++i)
      if (window(i) >= 0.9 * out.fps_before) {
        out.back_s = static_cast<double>(i - ended);
        break;
      }
    out.transfer_share = static_cast<double>(tavo::test::RoadLinkRig::kFileBytes) * 8 / (out.transfer_s * kbit * 1000.0);
  }
  out.age_p50_ms = percentile(ages, 0.5);
  out.age_p95_ms = percentile(ages, 0.95);
  return out;
}

void BM_SlowRoad(benchmark::State& state) {
  const auto kbit = static_cast<std::uint32_t>(state.range(0));
  const bool lan = state.range(1) != 0;
  const auto delay = std::chrono::milliseconds(state.range(2));
  const bool download = state.range(3) != 0;
  const double loss = static_cast<double>(state.range(4)) / 1000.0;
  for (auto _ : state) {
    std::string error;
    const RoadFigures f = run_road(kbit, lan, delay, download, loss, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.counters["held_s"] = f.held_s;
    state.counters["fps"] = f.fps;
    state.counters["fps_min10s"] = f.fps_min_10s;
    state.counters["fps_min10s_during"] = f.fps_min_10s_during;
    state.counters["age_p50_ms"] = f.age_p50_ms;
    state.counters["age_p95_ms"] = f.age_p95_ms;
    state.counters["transfer_s"] = f.transfer_s;
    state.counters["transfer_share"] = f.transfer_share;
    state.counters["fps_before"] = f.fps_before;
    state.counters["back_s"] = f.back_s;
  }
}

void road_rows(benchmark::internal::Benchmark* b) {
  for (std::int64_t kbit : {1000, 2000, 5000})
    for (std::int64_t lan : {1, 0})
      for (std::int64_t delay : {0, 50})
        for (std::int64_t download : {0, 1}) b->Args({kbit, lan, delay, download, 0});
  for (std::int64_t lan : {1, 0})
    for (std::int64_t download : {0, 1}) b->Args({2000, lan, 0, download, 10});
}
BENCHMARK(BM_SlowRoad)
    ->ArgNames({"kbit", "lan", "delay_ms", "download", "loss_permille"})
    ->Apply(road_rows)
    ->Iterations(tavo::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
