// The devices section with 1,000 account devices from the test cloud, in Debian's chromium
// (frontend/bench/account_devices.mjs): from the page's `list_cloud_mesh_nodes` answer in
// hand to the frame that paints the 1,000 rows, against a minimal Preact page rendering the
// same rows from the same answer saved as a static file, in the same browser and run. The
// program is the real one, signed in to `tavo-test-cloud` whose account holds the devices.
// Limit: at most 1.5x the minimal page's time (medians of the repetitions).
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

void BM_AccountDevices1000(benchmark::State& state) {
  const std::string node = tavo::test::find_program("node");
  const std::string chromium = tavo::test::find_program("chromium");
  if (node.empty() || chromium.empty()) return state.SkipWithError("node and chromium are needed");
  const fs::path dir = fs::temp_directory_path() / ("tavo-devices-bench-" + tavo::random_uuid_hex());
  fs::create_directories(dir);
  // The page's repetitions (one in the short mode).
  const std::string repetitions = std::to_string(tavo::bench::repetitions(9));
  for (auto _ : state) {
    if (!tavo::bench::run_page_script(state, node, "account_devices.mjs", {chromium, TAVO_REMOTE_PROGRAM, TAVO_TEST_CLOUD_PROGRAM, repetitions},
                                      {"page_ms", "limit_ms", "ratio", "pair_ratio_median", "page_script_ms",
                                       "limit_script_ms", "page_rendering_ms", "limit_rendering_ms", "page_first_ms",
                                       "limit_first_ms"},
                                      dir / "node.err", 900s))
      break;
    state.counters["limit_ratio"] = 1.5;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_AccountDevices1000)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
