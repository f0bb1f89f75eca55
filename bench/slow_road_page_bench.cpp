// The slow road as a user sees it: the program itself hosting its painted 1080p X11 screen
// in namespace a (RoadLinkRig, as BM_SlowRoad of slow_link_bench.cpp), and in namespace b,
// beyond the host's LAN (addresses of no private range) across a link shaped both ways, the
// program as controller with its page in Debian's chromium (frontend/bench/slow_road_page.mjs).
// The page connects by the host's address and PIN on its devices screen and shows the
// screen on its stage; at a fifth of the row the user starts an 8 MiB transfer on the
// transfer screen (a fetch of the host's file, or a send of one) and goes back to the stage,
// which is watched to the transfer's end and at least to the row's.
// Everything is counted from what the page paints: the stamp of the host's painter read from
// the stage's canvas after each paint; a picture counts when its stamp is new.
// Rows: 2 Mbit/s with a download, 1 Mbit/s with an upload, of TAVO_SLOW_LINK_SECONDS
// (at least 30; 300 by default; 8 s over a 256 KiB file in the short mode).
// Figures: new pictures per second (overall; the least over any 10 s window from the 10th
// second; fps_before, the least over any 10 s window from the 10th second to the transfer's
// start, or over that span when it is shorter; and during the transfer, overall and the
// least over any 10 s window), the longest wait for a new picture (from the 10th second, and
// during the transfer). "During" runs from the stage's return to the transfer's end, its
// *_shown figures from the first new picture after that return (the stage's view starts
// again when it comes back). Beside them: the seconds the stage was away to start the
// transfer and from its return to its first new picture, the transfer's seconds (-1: did
// not end) and whether the file arrived whole, the age of the shown picture (p50, p95), the
// status line's own rate readings (min, median; overall and during), how often the stage
// showed no picture after it had shown one (empty_frames) and, of those, with a rate in its
// status line (empty_with_fps: must be 0), how often the status line came to say "Picture
// held back by the file transfer" (held_shown) and the seconds it said so (held_seconds).
// The status line of every second goes to the row's log, whose path the row prints, with the
// toasts and the status line's phases as they changed; unread counts painted pictures whose
// stamp failed its check.
//
// A row (one at a time: each shapes a link of its own and runs a 1080p host):
//   cd build/bench && unshare -n sh -c 'ip link set lo up && TAVO_SLOW_LINK_SECONDS=300 \
//     ./bench/slow_road_page_bench --benchmark_filter=kbit:2000/transfer:2'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "bench_support.hpp"
#include "page_script.hpp"
#include "support/peer_program.hpp"
#include "support/road_link_rig.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::test::RoadLinkRig;

enum class Transfer : std::int64_t { upload = 1, download = 2 };

// TAVO_SLOW_LINK_SECONDS (at least 30), 300 by default; 8 s in the short mode.
std::chrono::seconds row_length() {
  return tavo::bench::row_seconds("TAVO_SLOW_LINK_SECONDS", std::chrono::seconds(30), std::chrono::seconds(300),
                                  std::chrono::seconds(8));
}

void BM_SlowRoadPage(benchmark::State& state) {
  const auto kbit = static_cast<std::uint32_t>(state.range(0));
  const auto transfer = static_cast<Transfer>(state.range(1));
  const std::string node = tavo::test::find_program("node");
  const std::string chromium = tavo::test::find_program("chromium");
  if (node.empty() || chromium.empty()) return state.SkipWithError("node and chromium are needed");
  for (auto _ : state) {
    const tavo::test::LinkImpairment imp{.rate_kbit_a_to_b = kbit, .rate_kbit_b_to_a = kbit, .non_lan = true};
    const std::uintmax_t file_bytes = tavo::bench::sized<std::uintmax_t>(RoadLinkRig::kFileBytes, 256u << 10);
    RoadLinkRig rig(imp, file_bytes, tavo::test::Screen::light_desktop, RoadLinkRig::Controller::elsewhere);
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    // The controller's home, whose Documents its transfer screen shows first: the file to
    // send waits there, a fetched one lands there.
    const auto home = rig.dir.path() / "controller-home";
    std::filesystem::create_directories(home / "Documents");
    std::filesystem::create_hard_link(rig.upload_file(), home / "Documents" / "upload.bin");
    const auto log = std::filesystem::temp_directory_path() /
                     ("tavo-slow-road-page-" + std::to_string(kbit) + "-" +
                      (transfer == Transfer::upload ? "upload" : "download") + ".log");
    std::fprintf(stderr, "the row's log: %s\n", log.c_str());
    const auto length = row_length();
    bool ran = false;
    // The controller program and chromium in namespace b: the page's video crosses the link.
    rig.link->in_b([&] {
      ran = tavo::bench::run_page_script(
          state, node, "slow_road_page.mjs",
          {chromium, TAVO_REMOTE_PROGRAM, rig.host_address(), tavo::test::kStoredHostPin,
           transfer == Transfer::upload ? "upload" : "download", std::to_string(length.count()), home.string(),
           std::to_string(RoadLinkRig::kWidth)},
          {"row_s", "fps", "fps_min10s", "fps_before", "fps_during", "fps_min10s_during",
           "fps_min10s_during_shown", "gap_s", "gap_during_s", "gap_during_shown_s",
           "away_s", "first_after_back_s", "transfer_s", "age_p50_ms", "age_p95_ms", "unread", "empty_frames",
           "empty_with_fps", "held_shown", "held_seconds", "status_fps_min", "status_fps_median",
           "status_fps_min_during", "status_fps_median_during"},
          log, length + 900s);
    });
    if (!ran) return;
    // The file where the transfer put it, as long as the one it came from.
    const auto [from, to] = transfer == Transfer::upload
                                ? std::pair{rig.upload_file(), rig.host_home() / "Documents" / "upload.bin"}
                                : std::pair{rig.host_file(), home / "Documents" / "host.bin"};
    std::error_code ec, ec2;
    const auto got = std::filesystem::file_size(to, ec);
    state.counters["arrived_whole"] = !ec && got == std::filesystem::file_size(from, ec2) && !ec2 ? 1 : 0;
  }
}

void page_rows(benchmark::internal::Benchmark* b) {
  constexpr std::int64_t kUpload = static_cast<std::int64_t>(Transfer::upload);
  constexpr std::int64_t kDownload = static_cast<std::int64_t>(Transfer::download);
  b->Args({2000, kDownload})->Args({1000, kUpload});
}
BENCHMARK(BM_SlowRoadPage)
    ->ArgNames({"kbit", "transfer"})
    ->Apply(page_rows)
    ->Iterations(tavo::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
