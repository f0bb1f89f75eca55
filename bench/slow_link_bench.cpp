// A video session on slow links: our controller and our host on the two ends of a link
// between network namespaces whose host-to-controller direction is shaped (tc tbf) to 1, 2
// and 5 Mbit/s with 50 ms added to the round trip, and 2 Mbit/s with 1 % loss each way.
// The host shows 1080p changing desktop content (typing, a gliding window) captured at
// 30 fps; our controller subscribes to H.264 and every unit it receives is decoded by
// libavcodec, which reads back the capture number stamped in the picture. During the session
// a 9 MiB command reply and an 8 MiB upload go through.
//
// Rows, per link: how long the session held (of TAVO_SLOW_LINK_SECONDS, 600 by default),
// new pictures per second (a picture whose capture number is new; overall and the least
// over any 10 s), the age of the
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
// In the short mode each link has one row of 6 s over small transfers.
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
#include "proto/wire/input.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/typed_requests.hpp"
#include "support/child_process.hpp"
#include "support/page_follow.hpp"
#include "support/road_link_rig.hpp"
#include "support/slow_link_rig.hpp"
#include "support/stamp_decoder.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::test::ChangingDesktopBackend;
using tavo::test::SlowLinkRig;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;

// TAVO_SLOW_LINK_SECONDS (at least 30), 600 by default; 6 s in the short mode.
std::chrono::seconds session_length() {
  return tavo::bench::row_seconds("TAVO_SLOW_LINK_SECONDS", std::chrono::seconds(30), std::chrono::seconds(600),
                                  std::chrono::seconds(6));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using tavo::test::StampDecoder;

// What the controller shows of ChangingDesktopBackend's pictures: the capture number stamped
// in each and how long ago it was captured.
StampDecoder::Read desktop_stamps(const ChangingDesktopBackend& backend) {
  return [&backend](const std::uint8_t* luma, std::size_t stride, std::uint32_t) -> std::optional<StampDecoder::Stamp> {
    const std::uint32_t seq = ChangingDesktopBackend::read_stamp(luma, stride);
    const auto at = backend.captured_at(seq);
    if (!at) return std::nullopt;
    return StampDecoder::Stamp{seq, std::chrono::duration<double, std::milli>(Clock::now() - *at).count()};
  };
}

// The page's side: every unit to the decoder as it arrives, until `end` or the session's.
asio::awaitable<Clock::time_point> feed_decoder(tavo::remote::client::TrpRemoteClient& session, StampDecoder& d,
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
  StampDecoder decoder(desktop_stamps(*rig.backend));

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
  const std::size_t reply_bytes = tavo::bench::sized<std::size_t>(9u << 20, 256u << 10);
  std::future<void> reply = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(reply_at);
    tavo::proto::messages::req::ExecCommand cmd;
    cmd.req_tag = "bench";
    cmd.target_id = "display-1";
    cmd.command = "yes abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(reply_bytes);
    cmd.shell = "/bin/sh";
    cmd.timeout_ms = 300'000;
    cmd.max_output_bytes = 16u << 20;
    const auto t = Clock::now();
    auto r = rig.on_client(tavo::remote::client::exec_command_ext(*rig.session, std::move(cmd)));
    if (r && r->stdout_text.size() == reply_bytes) out.reply_s = std::chrono::duration<double>(Clock::now() - t).count();
  });
  const auto upload_file = rig.files_.path() / "upload.bin";
  {
    std::ofstream f(upload_file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < tavo::bench::sized(8, 1); ++i) {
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

  decoder.settle();
  const auto shown = decoder.shown();
  std::vector<double> ages;
  for (const auto& s : shown) ages.push_back(s.age_ms);
  const auto per_10s = tavo::test::pictures_per(shown, start, end, 10s);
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
void link_rows(benchmark::internal::Benchmark* b) {
  if (tavo::bench::short_mode()) {
    b->Args({2000, 0});
    return;
  }
  b->Args({1000, 0})->Args({2000, 0})->Args({5000, 0})->Args({2000, 10});
}
BENCHMARK(BM_SlowLink)
    ->ArgNames({"kbit", "loss_permille"})
    ->Apply(link_rows)
    ->Iterations(tavo::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- The road a user takes: the program itself as host ----------------------------------
//
// The program hosting its X11 screen (a painted 1080p screen that changes 30 times a second,
// the wall clock stamped in each picture: "screen" is one of tests/support/screens.hpp, 0 the
// light desktop that scrolls whole every 4 s, 4 a video in a third of the screen), our
// controller watching it in H.264 over a link shaped both ways (RoadLinkRig): on the host's
// LAN ("lan:1") or beyond it, at 1, 2 and 5 Mbit/s, with 50 ms added each way or none, 1 %
// loss each way in the loss rows; an 8 MiB upload ("transfer:1") or download ("transfer:2")
// at a fifth of the row, then watching to its end; idle rows ("transfer:0") of every screen
// at 0.5, 1, 2 and 10 Mbit/s and on a 100 Mbit/s LAN; and the video in a third of the screen
// during an upload at 1 Mbit/s and a download at 2.
// A picture is one whose stamp is new: a unit that changes nothing shows nothing new.
// Figures: how long the session held; new pictures per second (overall, the least over any
// 10 s window from the 10th second on, and over those during the transfer); the longest wait
// for a new picture (from the 10th second on, and during the transfer); the age of the shown
// picture from painting to decode (p50, p95); the bits the video carried (from the 5th to
// the 10th second, from the 10th on, and during the transfer) and their share of the link;
// the transfer's seconds (-1: did not complete) and its share of the link's rate; during an
// upload, how long a pointer move took until the host's acknowledgement of it was back
// (p95, max; one every 500 ms); the pictures per second over the 20 s before the transfer and how many seconds
// after it a 10 s window came back to 90 % of that (-1: never); the decoded pictures against
// the screen they show (PSNR of the luma, by the stamp: mean and 5th percentile).
// Goals: the session holds; on an idle link the video carries at least 40 % of the link by
// the 10th second (at least 4 Mbit/s on the 100 Mbit/s LAN); during a transfer at least 5 new
// pictures/s at 2 Mbit/s and 3 at 1 Mbit/s in every 10 s window, no wait over 2 s, age p95
// under 1 s at 2 Mbit/s and 1.5 s at 1, the transfer at least half the link; a pointer move
// during an upload acknowledged by the host within 1 s at 1 Mbit/s. For a video in a third
// of the screen on an idle link: at least 10 new pictures/s at 1 Mbit/s, 15 at 2, 25 at 10
// and on the LAN in every 10 s window, fewer than 5 % of them unread; for a video on the
// whole screen and noise no wait over 1 s and at least 5 new pictures/s at 2 Mbit/s; PSNR:
// the light desktop at least 35 dB from 2 Mbit/s on, the video in a third of the screen 28
// at 2 Mbit/s and 32 at 10 and on the LAN.

struct RoadFigures {
  double held_s = 0, fps = 0, fps_min_10s = 0, fps_min_10s_during = -1, gap_s = 0, gap_during_s = -1;
  double age_p50_ms = -1, age_p95_ms = -1;
  double video_kbit_5_10s = 0, video_kbit = 0, video_kbit_during = -1, video_share = 0;
  double transfer_s = -1, transfer_share = 0, fps_before = 0, back_s = -1;
  double input_p95_ms = -1, input_max_ms = -1;
  double unread = 0;
  double psnr_db = -1, psnr_p5_db = -1;  // of the new pictures from the 10th second on
};

enum class Transfer : std::int64_t { none = 0, upload = 1, download = 2 };

// Pointer moves (to alternate places) sent every 500 ms while `going`, each timed until the
// host's acknowledgement of it is back: its way to the host and the acknowledgement's way
// back, at most 5 s (a move never acknowledged counts as 5 s).
std::vector<double> time_pointer_moves(tavo::test::RoadLinkRig& rig, const std::atomic<bool>& going) {
  std::vector<double> ms;
  for (int i = 0; going.load(); ++i) {
    const auto acked = rig.session->latest_input_ack().first;
    const std::int32_t to = i % 2 == 0 ? 16'000 : 48'000;
    tavo::proto::wire::TrpInputPacket move{tavo::proto::wire::TrpInputPacket::Pointer{to, to, 0, false}};
    std::vector<std::uint8_t> packet(tavo::proto::wire::TrpInputPacket::encoded_size(move));
    if (!tavo::proto::wire::TrpInputPacket::encode(move, packet) || !rig.session->send_input_packet(std::move(packet)))
      break;
    const auto sent = Clock::now();
    while (Clock::now() - sent < 5s && rig.session->latest_input_ack().first == acked) std::this_thread::sleep_for(2ms);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + 500ms);
  }
  return ms;
}

RoadFigures run_road(std::uint32_t kbit, bool lan, std::chrono::milliseconds delay, Transfer transfer, double loss,
                     tavo::test::Screen screen, std::string& error) {
  RoadFigures out;
  tavo::test::LinkImpairment imp{.delay = delay, .loss = loss, .rate_kbit_a_to_b = kbit, .rate_kbit_b_to_a = kbit,
                                 .non_lan = !lan};
  const std::uintmax_t file_bytes = tavo::bench::sized<std::uintmax_t>(tavo::test::RoadLinkRig::kFileBytes, 256u << 10);
  tavo::test::RoadLinkRig rig(imp, file_bytes, screen);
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
  const tavo::test::XPainter& painter = *rig.painter;
  StampDecoder decoder(
      [](const std::uint8_t* luma, std::size_t stride, std::uint32_t width) -> std::optional<StampDecoder::Stamp> {
        const auto stamp = tavo::test::XPainter::read_stamp(luma, stride, width, tavo::test::RoadLinkRig::kWidth);
        if (!stamp) return std::nullopt;
        return StampDecoder::Stamp{*stamp, tavo::test::XPainter::age_ms(*stamp)};
      },
      [&painter](std::uint64_t stamp, const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                 std::uint32_t height) { return painter.psnr(stamp, luma, stride, width, height); });
  const auto transfer_at = start + length / 5;
  Clock::time_point transfer_began{}, transfer_ended{};
  std::atomic<bool> uploading{false};
  std::vector<double> input_ms;
  std::future<void> moves;
  std::future<void> transferred = std::async(std::launch::async, [&] {
    if (transfer == Transfer::none) return;
    std::this_thread::sleep_until(transfer_at);
    transfer_began = Clock::now();
    bool ok = false;
    if (transfer == Transfer::download) {
      ok = rig.on_client(rig.download()).has_value();
    } else {
      uploading = true;
      moves = std::async(std::launch::async, [&] { input_ms = time_pointer_moves(rig, uploading); });
      ok = rig.on_client(rig.upload()).has_value();
      uploading = false;
    }
    transfer_ended = Clock::now();
    if (ok) out.transfer_s = std::chrono::duration<double>(transfer_ended - transfer_began).count();
  });
  const auto held_until = rig.on_client(feed_decoder(*rig.session, decoder, end));
  out.held_s = std::chrono::duration<double>(held_until - start).count();
  if (held_until < end) std::this_thread::sleep_until(end);
  transferred.wait();
  if (moves.valid()) moves.wait();
  decoder.settle();

  const auto shown = decoder.shown();
  const auto units = decoder.units();
  const auto held_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(out.held_s));
  std::vector<double> ages;
  for (const auto& s : shown)
    if (s.at - start >= 10s) ages.push_back(s.age_ms);
  const auto least_per_s = [&](Clock::time_point from, Clock::time_point to) {
    const auto per = tavo::test::pictures_per(shown, from, to, 10s);
    if (per.empty()) return -1.0;
    return *std::min_element(per.begin(), per.end()) / 10.0;
  };
  out.fps = out.held_s > 0 ? static_cast<double>(shown.size()) / out.held_s : 0;
  out.fps_min_10s = std::max(0.0, least_per_s(start + 10s, held_at));
  out.gap_s = held_at > start + 10s ? tavo::test::longest_gap(shown, start + 10s, held_at).count() / 1000.0 : 0;
  const double link_bits = kbit * 1000.0;
  out.video_kbit_5_10s = tavo::test::video_bits_per_second(units, start + 5s, start + 10s) / 1000;
  out.video_kbit = tavo::test::video_bits_per_second(units, start + 10s, held_at) / 1000;
  out.video_share = out.video_kbit * 1000 / link_bits;
  if (transfer != Transfer::none && transfer_began != Clock::time_point{}) {
    const auto ended = transfer_ended == Clock::time_point{} ? held_at : std::min(held_at, transfer_ended);
    if (ended > transfer_began) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - transfer_began);
      out.fps_min_10s_during = took >= 10s ? least_per_s(transfer_began, ended)
                                           : static_cast<double>(std::count_if(shown.begin(), shown.end(), [&](const auto& s) {
                                               return s.at >= transfer_began && s.at < ended;
                                             })) / std::max(0.001, std::chrono::duration<double>(took).count());
      out.gap_during_s = tavo::test::longest_gap(shown, transfer_began, ended).count() / 1000.0;
      out.video_kbit_during = tavo::test::video_bits_per_second(units, transfer_began, ended) / 1000;
    }
    const auto window = [&](Clock::time_point from) {
      return static_cast<double>(tavo::test::pictures_per(shown, from, from + 10s, 10s)[0]) / 10.0;
    };
    out.fps_before = transfer_began - start >= 20s ? (window(transfer_began - 20s) + window(transfer_began - 10s)) / 2
                                                   : window(start);
    if (out.transfer_s > 0) {
      for (auto at = transfer_ended; at + 10s <= held_at; at += 1s)
        if (window(at) >= 0.9 * out.fps_before) {
          out.back_s = std::chrono::duration<double>(at - transfer_ended).count();
          break;
        }
      out.transfer_share = static_cast<double>(file_bytes) * 8 / (out.transfer_s * link_bits);
    }
  }
  out.age_p50_ms = percentile(ages, 0.5);
  out.age_p95_ms = percentile(ages, 0.95);
  out.input_p95_ms = percentile(input_ms, 0.95);
  out.input_max_ms = input_ms.empty() ? -1 : *std::max_element(input_ms.begin(), input_ms.end());
  const auto counts = decoder.counts();
  out.unread = counts.decoded == 0 ? 0 : static_cast<double>(counts.unread) / static_cast<double>(counts.decoded);
  std::vector<double> psnr;
  for (const auto& s : shown)
    if (s.at - start >= 10s && s.psnr_db) psnr.push_back(*s.psnr_db);
  if (!psnr.empty()) {
    double sum = 0;
    for (double v : psnr) sum += v;
    out.psnr_db = sum / static_cast<double>(psnr.size());
    out.psnr_p5_db = percentile(psnr, 0.05);
  }
  return out;
}

void BM_SlowRoad(benchmark::State& state) {
  const auto kbit = static_cast<std::uint32_t>(state.range(0));
  const bool lan = state.range(1) != 0;
  const auto delay = std::chrono::milliseconds(state.range(2));
  const auto transfer = static_cast<Transfer>(state.range(3));
  const double loss = static_cast<double>(state.range(4)) / 1000.0;
  const auto screen = tavo::test::kScreens.at(static_cast<std::size_t>(state.range(5))).screen;
  state.SetLabel(std::string(tavo::test::screen_name(screen)));
  for (auto _ : state) {
    std::string error;
    const RoadFigures f = run_road(kbit, lan, delay, transfer, loss, screen, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.counters["held_s"] = f.held_s;
    state.counters["fps"] = f.fps;
    state.counters["fps_min10s"] = f.fps_min_10s;
    state.counters["fps_min10s_during"] = f.fps_min_10s_during;
    state.counters["gap_s"] = f.gap_s;
    state.counters["gap_during_s"] = f.gap_during_s;
    state.counters["age_p50_ms"] = f.age_p50_ms;
    state.counters["age_p95_ms"] = f.age_p95_ms;
    state.counters["video_kbit_5_10s"] = f.video_kbit_5_10s;
    state.counters["video_kbit"] = f.video_kbit;
    state.counters["video_kbit_during"] = f.video_kbit_during;
    state.counters["video_share"] = f.video_share;
    state.counters["transfer_s"] = f.transfer_s;
    state.counters["transfer_share"] = f.transfer_share;
    state.counters["fps_before"] = f.fps_before;
    state.counters["back_s"] = f.back_s;
    state.counters["input_p95_ms"] = f.input_p95_ms;
    state.counters["input_max_ms"] = f.input_max_ms;
    state.counters["unread"] = f.unread;
    state.counters["psnr_db"] = f.psnr_db;
    state.counters["psnr_p5_db"] = f.psnr_p5_db;
  }
}

void road_rows(benchmark::internal::Benchmark* b) {
  constexpr std::int64_t kUpload = 1, kDownload = 2;
  constexpr std::int64_t kVideoRegion = 4;
  if (tavo::bench::short_mode()) {
    // One upload and one download beyond the LAN, one idle LAN row, one heavy screen: the
    // road still runs.
    b->Args({2000, 0, 0, kUpload, 0, 0})->Args({2000, 0, 0, kDownload, 0, 0})->Args({100000, 1, 0, 0, 0, 0});
    b->Args({2000, 0, 0, 0, 0, kVideoRegion});
    return;
  }
  // The light desktop on every road.
  for (std::int64_t kbit : {1000, 2000, 5000})
    for (std::int64_t lan : {1, 0})
      for (std::int64_t delay : {0, 50})
        for (std::int64_t transfer : {kUpload, kDownload}) b->Args({kbit, lan, delay, transfer, 0, 0});
  for (std::int64_t lan : {1, 0})
    for (std::int64_t transfer : {kUpload, kDownload}) b->Args({2000, lan, 0, transfer, 10, 0});
  // Every screen on every idle link: 0.5 to 10 Mbit/s beyond the LAN, and the LAN.
  for (std::size_t screen = 0; screen < tavo::test::kScreens.size(); ++screen) {
    for (std::int64_t kbit : {500, 1000, 2000, 10000}) b->Args({kbit, 0, 0, 0, 0, static_cast<std::int64_t>(screen)});
    b->Args({100000, 1, 0, 0, 0, static_cast<std::int64_t>(screen)});
  }
  // A third of the screen new every picture during an upload at 1 Mbit/s and a download at 2.
  b->Args({1000, 0, 0, kUpload, 0, kVideoRegion})->Args({2000, 0, 0, kDownload, 0, kVideoRegion});
}
BENCHMARK(BM_SlowRoad)
    ->ArgNames({"kbit", "lan", "delay_ms", "transfer", "loss_permille", "screen"})
    ->Apply(road_rows)
    ->Iterations(tavo::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
