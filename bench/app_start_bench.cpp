// The program's start-up and its idle cost, each run in a network namespace of its own so
// the fixed host and discovery ports are free and nothing leaves the machine:
// - ColdStartToReady: from starting the program over a data directory whose stored
//   settings resume hosting (PIN set) to its ready line (host listening, frame socket
//   listening); a fresh data directory each time, so identities and files are created.
// - ColdStartToAddress: the same start, to the printed address of its page ("Open ...").
// - SecondStartToNewAddress: with the program running, from starting it again to the
//   fresh address that second start prints (the running program makes it: the wake-up
//   request is taken by its 500 ms housekeeping tick).
// - IdleWithNothingConnected: the same program once ready, left alone: its processor
//   time over 10 s (all threads, from the scheduler's accounting) as a share of one core,
//   its wake-ups per second and its resident memory. The goal is below 0.5 % of one core.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "support/agent_host_process.hpp"
#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavo::test::ChildProcess;

constexpr auto kReadyLimit = 30s;
constexpr auto kIdleWindow = 10s;
constexpr auto kSettle = 2s;

/// A data directory that resumes hosting, and a home beside it.
struct HostingDataDir {
  tavo::test::TempDir base{"tavo-app-start-bench"};
  fs::path data = base / "data";
  // Hosting resumes at start only while the screen is shared.
  tavo::test::LiveBroadcastProducer sharing{base / "app-group"};
  HostingDataDir() {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    tavo::test::store_hosting_settings(data, base.path());
  }
};

/// The program started over `dir` (from a thread in the namespace, which the child keeps).
std::unique_ptr<ChildProcess> start_program(const tavo::test::NetNs& ns, const HostingDataDir& dir) {
  std::unique_ptr<ChildProcess> child;
  ns.run_in([&] {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{tavo::test::app_program()},
        std::vector<std::string>{"TAVO_REMOTE_DATA_DIR=" + dir.data.string(), "HOME=" + dir.base.path().string(),
                                 dir.sharing.env()},
        (dir.base / "stderr.txt").string());
  });
  return child;
}

/// Reads lines up to the first that `accept` takes; false when none comes within kReadyLimit.
template <class Accept>
bool read_until(ChildProcess& child, Accept accept) {
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto line = child.read_line(left);
    if (!line) return false;
    if (auto taken = accept(*line)) return *taken;
  }
}

/// Up to the ready line, with the host and the frame socket listening.
bool wait_ready(ChildProcess& child) {
  return read_until(child, [](const std::string& line) -> std::optional<bool> {
    if (!line.starts_with(tavo::test::kProgramReadyPrefix)) return std::nullopt;
    return tavo::test::ready_line_port(line, "host=") != 0 && tavo::test::ready_line_port(line, "frame_ws=") != 0;
  });
}

/// Up to the printed address of the page.
bool wait_address(ChildProcess& child) {
  return read_until(child, [](const std::string& line) -> std::optional<bool> {
    if (!line.starts_with("Open http://127.0.0.1:")) return std::nullopt;
    return true;
  });
}

void stop(ChildProcess& child) {
  child.signal(SIGTERM);
  (void)child.wait(20s);
}

struct CpuSample {
  std::uint64_t on_cpu_ns = 0;
  std::uint64_t timeslices = 0;
  int threads = 0;
};

/// The scheduler's accounting summed over the process's threads.
CpuSample sample_cpu(pid_t pid) {
  CpuSample s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return s;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::uint64_t ns = 0, wait = 0, slices = 0;
    if (in >> ns >> wait >> slices) {
      s.on_cpu_ns += ns;
      s.timeslices += slices;
      ++s.threads;
    }
  }
  ::closedir(d);
  return s;
}

std::unique_ptr<tavo::test::NetNs> make_netns(benchmark::State& state) {
  auto made = tavo::test::NetNs::create("appbench");
  if (auto* why = std::get_if<std::string>(&made)) {
    state.SkipWithError(why->c_str());
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

/// Program start to what `reached` waits for, a fresh data directory each time; the mean
/// in milliseconds (0 when it was not reached).
double time_cold_starts(benchmark::State& state, bool (*reached)(ChildProcess&), const char* missed) {
  auto ns = make_netns(state);
  if (!ns) return 0;
  double total_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    HostingDataDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    auto child = start_program(*ns, dir);
    const bool seen = child && child->started() && reached(*child);
    const auto t1 = std::chrono::steady_clock::now();
    if (child) stop(*child);
    if (!seen) {
      state.SkipWithError(missed);
      return 0;
    }
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    total_ms += took.count() * 1e3;
    ++runs;
  }
  return runs == 0 ? 0 : total_ms / runs;
}

void ColdStartToReady(benchmark::State& state) { time_cold_starts(state, wait_ready, "the program did not report ready"); }
BENCHMARK(ColdStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(10));

// Program start to the printed address before a second start could ask for a new one.
constexpr double kAddressReferenceMs = 68.0;

void ColdStartToAddress(benchmark::State& state) {
  const double mean_ms = time_cold_starts(state, wait_address, "the program printed no address");
  if (mean_ms <= 0) return;
  state.counters["mean_ms"] = mean_ms;
  state.counters["ratio_to_68ms"] = mean_ms / kAddressReferenceMs;
}
BENCHMARK(ColdStartToAddress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(10));

void SecondStartToNewAddress(benchmark::State& state) {
  auto ns = make_netns(state);
  if (!ns) return;
  HostingDataDir dir;
  auto running = start_program(*ns, dir);
  if (!running || !running->started() || !wait_address(*running)) {
    state.SkipWithError("the program printed no address");
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto second = start_program(*ns, dir);
    const bool said = second && second->started() && wait_address(*second);
    const auto t1 = std::chrono::steady_clock::now();
    if (second) (void)second->wait(kReadyLimit);
    if (!said) {
      state.SkipWithError("the second start printed no address");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  stop(*running);
}
BENCHMARK(SecondStartToNewAddress)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(10));

void IdleWithNothingConnected(benchmark::State& state) {
  auto ns = make_netns(state);
  if (!ns) return;
  for (auto _ : state) {
    HostingDataDir dir;
    auto child = start_program(*ns, dir);
    if (!child || !child->started() || !wait_ready(*child)) {
      state.SkipWithError("the program did not report ready");
      return;
    }
    dir.sharing.stop();  // idle: nothing shares the screen any more
    std::this_thread::sleep_for(kSettle);
    const CpuSample before = sample_cpu(child->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const CpuSample after = sample_cpu(child->pid());
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["idle_cpu_pct"] = 100.0 * static_cast<double>(after.on_cpu_ns - before.on_cpu_ns) / 1e9 / window_s;
    state.counters["wakeups_per_s"] = static_cast<double>(after.timeslices - before.timeslices) / window_s;
    state.counters["idle_rss_kib"] = static_cast<double>(tavo::test::resident_bytes(child->pid()) / 1024);
    state.counters["threads"] = after.threads;
    stop(*child);
  }
}
BENCHMARK(IdleWithNothingConnected)->Unit(benchmark::kSecond)->Iterations(tavo::bench::iterations(1));

}  // namespace

TAVO_BENCH_MAIN()
