// Writing protocol messages in the plain form against boost::json::serialize of the same
// message prebuilt as a JSON value (the limit). Each iteration runs both and reports
// their throughput and the ratio ours / Boost.JSON.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "../tests/proto/messages/sample_records.hpp"

namespace {

using namespace tavo::proto::messages;
using Clock = std::chrono::steady_clock;

template <class Write>
void compare_with_boost(benchmark::State& state, Write write, const std::string& expected) {
  const boost::json::value prebuilt = boost::json::parse(expected);
  if (write() != expected || boost::json::serialize(prebuilt) != expected) {
    state.SkipWithError("writers disagree");
    return;
  }
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string a = write();
    const auto t1 = Clock::now();
    std::string b = boost::json::serialize(prebuilt);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    ours += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double bytes = static_cast<double>(expected.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ours_MB/s"] = bytes / ours / 1e6;
  state.counters["boost_MB/s"] = bytes / reference / 1e6;
  state.counters["ratio"] = reference / ours;
  state.counters["bytes"] = static_cast<double>(expected.size());
}

void BM_TargetsSnapshot100(benchmark::State& state) {
  evt::TargetsSnapshot snapshot;
  for (int i = 0; i < 100; ++i) {
    auto target = i % 2 == 0 ? sample::desktop_target() : sample::phone_target();
    target.id.append("-").append(std::to_string(i));
    snapshot.targets.push_back(std::move(target));
  }
  const TrpRpcMessage message = std::move(snapshot);
  compare_with_boost(state, [&] { return write_event_text(message); }, write_event_text(message));
}
BENCHMARK(BM_TargetsSnapshot100)->UseManualTime();

void BM_UploadChunk256KiB(benchmark::State& state) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string base64(4 * ((256 * 1024 + 2) / 3), 'A');
  for (auto& c : base64) c = kAlphabet[rng() % 64];
  const TrpRpcRequest request = req::UploadPackageChunk{
      .upload_id = "upload-1", .offset = 1u << 20, .data_base64 = std::move(base64)};
  compare_with_boost(state, [&] { return write_request_text(request); },
                     write_request_text(request));
}
BENCHMARK(BM_UploadChunk256KiB)->UseManualTime();

}  // namespace

TAVO_BENCH_MAIN()
