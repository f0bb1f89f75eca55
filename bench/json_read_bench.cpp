// Reading typical requests straight from the text, against boost::json::parse of the
// same text (a general parser that builds a tree: the limit to compare with). The
// "ratio" counter is our throughput over the reference's, measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <string>

#include "bench_support.hpp"
#include "proto/messages/request_reader.hpp"

namespace {

// Builds the one large input: 262144 base64 characters inside the JSON. That count is a multiple
// of 4, so the text needs no padding, and it stands for 196608 decoded bytes.
std::string upload_chunk() {
  std::string data;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 7 and 64 share no factor, so 64 characters in a row use the whole alphabet once, and k / 64
  // shifts the start of each such run: k = 0 gives A, k = 1 gives H, k = 64 gives B. None of these
  // characters needs a JSON escape.
  for (std::size_t k = 0; k < 256 * 1024; ++k) data += alphabet[(k * 7 + k / 64) % 64];
  return R"({"method":"upload_package_chunk","params":{"data_base64":")" + data +
         R"(","offset":1048576,"upload_id":"upl-7f3a"},"req_id":42})";
}

const std::string kHello =
    R"({"method":"hello","params":{"client_id":"0f6c2a8e-44d1-4b4e-9d7a-3f1e2c9b8a77","client_name":"iPhone of Ada","client_platform":"ios","security_pin":null,"account_token":null,"controller_pubkey_hex":"8f2d0c6b1a9e7d5c3b1a0f9e8d7c6b5a4f3e2d1c0b1a29384756abcdef012345","controller_transcript_sig_hex":"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9","trust_this_device":true,"interactive_auth":true}})";
const std::string kSmall =
    R"({"method":"download_file_chunk","params":{"length":65536,"offset":262144,"transfer_id":"dl-19"},"req_id":1207})";
const std::string kTerminal =
    R"({"method":"open_terminal","params":{"cols":120,"cwd":"/home/ada","env":{"LANG":"en_US.UTF-8","TERM":"xterm-256color"},"mcp_origin":false,"persistent":true,"rows":40,"shell":"/bin/bash","target_id":"display-0"},"req_id":9})";
// Built during static initialization, so the cost of making the text stays out of the timings.
const std::string kChunk = upload_chunk();

// Runs both readers over `text` in alternating slices and reports the ratio.
void compare(benchmark::State& state, const std::string& text) {
  using clock = std::chrono::steady_clock;
  clock::duration ours{};
  clock::duration reference{};
  boost::json::parse_options options;
  // Boost's default limit is 32; the texts here nest three objects deep at most.
  options.max_depth = 128;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto r = tavo::proto::messages::read_request(text);
    benchmark::DoNotOptimize(r);
    auto t1 = clock::now();
    // Construction counts towards the reference slice. Declared before v, which keeps its tree in
    // this memory, so v is destroyed first; both go at the end of the iteration, after t2.
    boost::json::monotonic_resource mr;
    auto v = boost::json::parse(text, &mr, options);
    benchmark::DoNotOptimize(v);
    auto t2 = clock::now();
    // Checked after t2, so it adds to neither slice.
    if (!r) state.SkipWithError(r.error().c_str());
    ours += t1 - t0;
    reference += t2 - t1;
  }
  const double bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["ours_MBps"] = bytes / secs(ours) / 1e6;
  state.counters["boost_MBps"] = bytes / secs(reference) / 1e6;
  // Both read the same bytes, so throughputs compare as inverted times: 2 s for Boost against 0.5
  // s for ours gives 4.
  state.counters["ratio"] = secs(reference) / secs(ours);
  // The library divides this by the time of the whole loop, both readers included; ours_MBps is
  // the figure for our reader alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReadHello(benchmark::State& s) { compare(s, kHello); }
void BM_ReadSmallRequest(benchmark::State& s) { compare(s, kSmall); }
void BM_ReadOpenTerminal(benchmark::State& s) { compare(s, kTerminal); }
void BM_ReadUploadChunk256KiB(benchmark::State& s) { compare(s, kChunk); }

BENCHMARK(BM_ReadHello);
BENCHMARK(BM_ReadSmallRequest);
BENCHMARK(BM_ReadOpenTerminal);
BENCHMARK(BM_ReadUploadChunk256KiB);

}  // namespace

TAVO_BENCH_MAIN()
