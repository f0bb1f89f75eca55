// Reading host events into typed messages, against boost::json::parse of the same text
// (the usual generic reader, which builds a tree) and simdjson's On-Demand API (which
// builds nothing: each scalar is visited once, the limit we measure ourselves against).
// Counters: "vs_boost" and "vs_simdjson" are the reference's time over ours, measured in
// the same run on alternating iterations.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "bench_support.hpp"
#include "proto/messages/event_reader.hpp"

namespace {

using namespace tavo::proto;
using messages::TrpRpcMessage;

// Builds the k-th target from k alone, so each run reads the same text. Odd k gives a Linux
// desktop and even k an Android device, and a multiple of 7 is offline. For example, target(7) is
// "build box · Display 7", offline, at 60 Hz and without a battery, while target(8) is "Pixel 8",
// online, with 8 percent.
records::RemoteTargetSummary target(int k) {
  const bool desktop = k % 2 == 1;
  records::RemoteTargetSummary t{
      .id = "target-" + std::to_string(k),
      .name = desktop ? "build box \u00b7 Display " + std::to_string(k) : "Pixel " + std::to_string(k),
      .status = k % 7 == 0 ? "offline" : "online",
      .resolution = desktop ? records::PixelSize{2560, 1440} : records::PixelSize{1080, 2400},
      .refresh_rate = desktop ? 60u : 120u,
      .android_api = desktop ? std::nullopt : std::optional<std::uint32_t>(34),
      .capabilities = {.node_kind = desktop ? records::RemoteNodeKind::LinuxDesktop : records::RemoteNodeKind::AndroidDevice,
                       .media = {.codecs = {records::VideoFrameCodec::HevcAnnexB, records::VideoFrameCodec::H264AnnexB,
                                            records::VideoFrameCodec::ZlibRgba},
                                 .supports_audio_capture = !desktop,
                                 .max_refresh_rate = desktop ? 60u : 120u},
                       .input = {.multitouch_slots = static_cast<std::uint8_t>(desktop ? 0 : 10), .hid_keyboard = true},
                       .transfer = {.clipboard_sync = true, .chunked_file_transfer = true}},
      .battery_percent = desktop ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(k % 100))};
  // Only the groups that fit the node kind are filled in. The other kind's groups keep their
  // defaults.
  if (desktop) {
    t.capabilities.desktop = records::DesktopTargetCapabilities{.monitor_count = 2, .supports_session_lock = true};
    t.capabilities.terminal = records::TerminalTargetCapabilities{
        .pty_backend = "unix_pty",
        .available_shells = {"bash", "zsh", "sh"},
        .default_shell = "bash",
        .supports_exec_command = true,
        .filesystem_scope = "user_home",
        .known_paths = records::KnownUserPaths{.home = "/home/ada", .desktop = "/home/ada/Desktop",
                                               .downloads = "/home/ada/Downloads", .temp = "/tmp"}};
  } else {
    t.capabilities.android = records::AndroidTargetCapabilities{.split_apks_install = true, .launch_package = true};
  }
  return t;
}

// Taking the message variant lets callers pass a plain event struct, which converts to a temporary
// that lives until the call returns.
std::string reply(const TrpRpcMessage& m, std::uint64_t req_id) { return messages::serialize_rpc_reply(m, req_id).value(); }

// k runs from 0 to 99, which gives 50 desktops and 50 phones, 15 of them offline (0, 7, ... 98).
std::string targets_snapshot() {
  messages::evt::TargetsSnapshot s;
  for (int k = 0; k < 100; ++k) s.targets.push_back(target(k));
  return reply(s, 41);
}

std::string download_chunk() {
  std::string data;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 7 shares no factor with 64, so each run of 64 characters uses the whole alphabet once, and k /
  // 64 shifts the next run by one letter: k = 0 gives 'A', k = 1 gives 'H', k = 64 gives 'B'. The
  // length is a multiple of 4, so the text is valid base64 without padding.
  for (std::size_t k = 0; k < 256 * 1024; ++k) data += alphabet[(k * 7 + k / 64) % 64];
  return reply(messages::evt::DownloadChunk{.transfer_id = "dl-19", .offset = 1048576, .eof = false, .data_base64 = data}, 1207);
}

// These constants are built before main, in the order they are written. The pushed forms read
// kTargets and kChunk, so they must stay below them.
const std::string kTargets = targets_snapshot();
const std::string kActionOk = reply(messages::evt::ActionOk{.action = "create_dir", .detail = "created"}, 1207);
const std::string kChunk = download_chunk();
// The same events as pushed, "event" first (read straight from the text).
const std::string kTargetsPushed = messages::write_event_text(messages::read_event(kTargets).value());
const std::string kChunkPushed = messages::write_event_text(messages::read_event(kChunk).value());

// Visits every scalar once, as a reader that builds nothing would.
std::uint64_t visit(simdjson::ondemand::value v) {
  // The sum has no meaning of its own. It makes the result depend on each scalar, so the reads
  // cannot be optimized away.
  std::uint64_t sum = 0;
  // type() only looks at the value's first character and consumes nothing, so the getter below can
  // still read it.
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        sum += field.unescaped_key().value().size();
        sum += visit(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto item : v.get_array()) sum += visit(item.value());
      break;
    case simdjson::ondemand::json_type::string: sum += std::string_view(v.get_string()).size(); break;
    // The cast needs a number from 0 to below 2^64, so the benchmark texts must stay within that
    // range.
    case simdjson::ondemand::json_type::number: sum += static_cast<std::uint64_t>(double(v.get_double())); break;
    case simdjson::ondemand::json_type::boolean: sum += bool(v.get_bool()); break;
    case simdjson::ondemand::json_type::null: sum += v.is_null(); break;
  }
  return sum;
}

// All the readers run back to back in one iteration, each with its own total, so a slow spell of
// the machine tends to hit them alike and the ratios stay steady.
void compare(benchmark::State& state, const std::string& text) {
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, boost_time{}, boost_pooled_time{}, simd_time{};
  boost::json::parse_options options;
  // Boost's default limit is 32 levels, and its parser throws on anything nested deeper.
  options.max_depth = 128;
  simdjson::ondemand::parser parser;
  // simdjson reads in blocks past the end of the text, so it needs a padded copy. Copying before
  // the loop keeps that cost out of its time, and the reused parser keeps its buffers between
  // iterations.
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto t0 = clock::now();
    auto r = messages::read_event_detailed(text);
    benchmark::DoNotOptimize(r);
    auto t1 = clock::now();
    {
      // The inner scope destroys the tree before t2 is taken, so freeing it counts as Boost's
      // time.
      auto v = boost::json::parse(text, {}, options);
      benchmark::DoNotOptimize(v);
    }
    auto t2 = clock::now();
    {
      // The resource must be declared before the value and so outlive it. It releases its memory
      // in one go at the end of the scope, still inside the timed span.
      boost::json::monotonic_resource mr;
      auto v = boost::json::parse(text, &mr, options);
      benchmark::DoNotOptimize(v);
    }
    auto t2b = clock::now();
    auto doc = parser.iterate(padded);
    std::uint64_t sum = 0;
    // The root is a document, not a value, so its object is opened here and visit() takes over at
    // its fields.
    for (auto field : doc.get_object()) sum += visit(field.value());
    benchmark::DoNotOptimize(sum);
    auto t3 = clock::now();
    // Checked after t3, so it adds to none of the totals.
    if (!r.message) state.SkipWithError(r.message.error().text().c_str());
    ours += t1 - t0;
    boost_time += t2 - t1;
    boost_pooled_time += t2b - t2;
    simd_time += t3 - t2b;
  }
  auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / secs(ours) / 1e6;
  // Above 1 means our reader is faster: 6 ms for Boost against 2 ms for ours gives 3.
  state.counters["vs_boost"] = secs(boost_time) / secs(ours);
  state.counters["vs_boost_pooled"] = secs(boost_pooled_time) / secs(ours);
  state.counters["vs_simdjson"] = secs(simd_time) / secs(ours);
  // The library divides these bytes by the time of the whole iteration, with all the readers in
  // it. The speed of our reader alone is ours_MBps.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TargetsSnapshot100(benchmark::State& s) { compare(s, kTargets); }
void BM_TargetsSnapshot100Pushed(benchmark::State& s) { compare(s, kTargetsPushed); }
// The text is very short, so the fixed cost per message matters more here than the speed per byte.
void BM_ActionOkReply(benchmark::State& s) { compare(s, kActionOk); }
// Nearly all of this text is one long string, so it shows how fast string data is scanned and
// copied.
void BM_DownloadChunk256KiB(benchmark::State& s) { compare(s, kChunk); }
void BM_DownloadChunk256KiBPushed(benchmark::State& s) { compare(s, kChunkPushed); }

BENCHMARK(BM_TargetsSnapshot100);
BENCHMARK(BM_TargetsSnapshot100Pushed);
BENCHMARK(BM_ActionOkReply);
BENCHMARK(BM_DownloadChunk256KiB);
BENCHMARK(BM_DownloadChunk256KiBPushed);

}  // namespace

TAVO_BENCH_MAIN()
