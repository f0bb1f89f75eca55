// The main window's strip of agents' control states with 64 hosts, in Debian's chromium
// (frontend/bench/mcp_strip.mjs): from the page's `get_mcp_control_states` answer in hand
// to the frame that paints the 64 rows, against a minimal Preact page rendering the same
// rows from the same answer saved as a static file, in the same browser and run. The
// program and its page are the real ones; the answer is the one a program with 64 held
// hosts gives. Limit: at most 1.5x the minimal page's time (medians of the repetitions).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "bench_support.hpp"
#include "page_script.hpp"
#include "support/peer_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void BM_McpStrip64Hosts(benchmark::State& state) {
  const std::string node = tavo::test::find_program("node");
  const std::string chromium = tavo::test::find_program("chromium");
  if (node.empty() || chromium.empty()) return state.SkipWithError("node and chromium are needed");
  const fs::path dir = fs::temp_directory_path() / ("tavo-mcp-strip-bench-" + tavo::random_uuid_hex());
  fs::create_directories(dir);
  // The page's repetitions (one in the short mode).
  const std::string repetitions = std::to_string(tavo::bench::repetitions(15));
  for (auto _ : state) {
    if (!tavo::bench::run_page_script(state, node, "mcp_strip.mjs", {chromium, TAVO_REMOTE_PROGRAM, repetitions},
                                      {"page_ms", "limit_ms", "ratio", "pair_ratio_median", "page_rows_ms",
                                       "limit_rows_ms", "page_best_ms", "limit_best_ms"},
                                      dir / "node.err", 300s))
      break;
    state.counters["limit_ratio"] = 1.5;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_McpStrip64Hosts)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
