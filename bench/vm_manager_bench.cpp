// The desktop VM manager's hot paths against what they must stay close to, each pair in
// one run (repetitions interleaved, best of each):
// - FrameGate::due against a mutex and an unordered_map<string, time_point> lookup and
//   update of the same keys (goal: at least 80% of its rate; 8 threads reported too);
// - broadcast_multitouch_batch to 64 running no-op instances against 64 direct calls
//   through per-handle mutexes (goal: at least 60%);
// - VmManager::list of 1,000 VMs against copying 1,000 VmConfig values (goal: at most 3x);
// - atomic_write of 4 KiB against a bare open, write, fdatasync and rename of the same
//   bytes (goal: at least 90%).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "core/manager.hpp"
#include "core/runtime.hpp"
#include "core/storage.hpp"

namespace {

using namespace tavo;
using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 5;
constexpr int kKeys = 64;
constexpr int kInstances = 64;
constexpr int kListed = 1000;

std::vector<std::string> gate_keys() {
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back("vm-" + std::to_string(k) + "-frame-stream");
  return keys;
}

// ---- Frame gate ----

core::FrameGate& shared_gate() {
  static core::FrameGate gate;
  return gate;
}

struct BaselineGate {
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> last;
  bool due(const std::string& key, Clock::time_point now, Clock::duration interval) {
    std::lock_guard lock(mu);
    auto [it, fresh] = last.try_emplace(key, now);
    if (fresh) return true;
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
  }
};

BaselineGate& shared_baseline() {
  static BaselineGate gate;
  return gate;
}

void gate_ours(benchmark::State& state) {
  const auto keys = gate_keys();
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  std::size_t admitted = 0;
  for (auto _ : state) {
    admitted += shared_gate().due(keys[k++ % keys.size()], true, 15) ? 1 : 0;
  }
  benchmark::DoNotOptimize(admitted);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void gate_baseline(benchmark::State& state) {
  const auto keys = gate_keys();
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  std::size_t admitted = 0;
  const auto interval = std::chrono::milliseconds(66);
  for (auto _ : state) {
    const auto now = Clock::now();  // the gate reads the clock once per call too
    admitted += shared_baseline().due(keys[k++ % keys.size()], now, interval) ? 1 : 0;
  }
  benchmark::DoNotOptimize(admitted);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- Broadcast ----

class NoOpControl final : public core::VmInstanceControl {
 public:
  core::CoreResult<void> send_touch(std::uint32_t, std::uint32_t, std::uint16_t) override { return {}; }
  core::CoreResult<void> send_multitouch_batch(const std::vector<core::TouchSlotCommand>& c) override {
    benchmark::DoNotOptimize(c.data());
    return {};
  }
  core::CoreResult<void> shutdown() override { return {}; }
};

core::VmConfig config_of(int n, core::Resolution resolution = {1080, 1920}) {
  core::VmConfig c;
  c.id = core::VmId::generate();
  c.name = "VM " + std::to_string(n);
  c.memory_mb = 2048;
  c.resolution = resolution;
  c.image = {core::ImageSelection::Strategy::pure_aosp, 34};
  return c;
}

struct BroadcastWorld {
  BroadcastWorld() {
    for (int n = 0; n < kInstances; ++n) {
      const auto c = config_of(n);
      (void)manager.attach_external_running(c, core::VmHandle::make(c.id, "", {}, std::make_unique<NoOpControl>()));
      if (n == 0) source = c.id;
      direct.push_back(std::make_unique<Direct>());
    }
  }
  struct Direct {
    std::mutex mu;
    NoOpControl control;
  };
  core::VmManager manager;
  core::VmId source;
  std::vector<std::unique_ptr<Direct>> direct;
  const std::vector<core::TouchSlotCommand> batch{{0, 1, 540, 960, 900}, {1, 2, 100, 200, 900}};
};

void broadcast_ours(benchmark::State& state) {
  auto& w = tavo::bench::world<BroadcastWorld>();
  for (auto _ : state) {
    auto n = w.manager.broadcast_multitouch_batch(w.source, w.batch);
    benchmark::DoNotOptimize(n);
  }
  state.counters["broadcasts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void broadcast_direct(benchmark::State& state) {
  auto& w = tavo::bench::world<BroadcastWorld>();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto& d : w.direct) {
      std::lock_guard lock(d->mu);
      n += d->control.send_multitouch_batch(w.batch) ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["broadcasts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- Listing ----

struct ListWorld {
  ListWorld() {
    std::mt19937 rng(7);
    std::vector<int> order(kListed);
    for (int n = 0; n < kListed; ++n) order[static_cast<std::size_t>(n)] = n;
    std::shuffle(order.begin(), order.end(), rng);
    for (int n : order) {
      configs.push_back(config_of(n));
      (void)manager.create(configs.back());
    }
  }
  core::VmManager manager;
  std::vector<core::VmConfig> configs;
};

void list_ours(benchmark::State& state) {
  auto& w = tavo::bench::world<ListWorld>();
  for (auto _ : state) {
    auto listed = w.manager.list();
    benchmark::DoNotOptimize(listed.data());
  }
  state.counters["lists_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void list_copy(benchmark::State& state) {
  auto& w = tavo::bench::world<ListWorld>();
  for (auto _ : state) {
    std::vector<core::VmConfig> copy = w.configs;
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["lists_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- Atomic write ----

std::filesystem::path write_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tavo-vm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

const std::string& four_kib() {
  static const std::string bytes(4096, 'v');
  return bytes;
}

void write_ours(benchmark::State& state) {
  const auto target = write_dir() / "ours.json";
  for (auto _ : state) {
    if (!core::atomic_write(target, std::string_view(four_kib()))) state.SkipWithError("atomic_write failed");
  }
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void write_bare(benchmark::State& state) {
  const auto target = write_dir() / "bare.json";
  const auto temp = write_dir() / ".bare.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, four_kib().data(), four_kib().size()) != static_cast<ssize_t>(four_kib().size())) {
      state.SkipWithError("write failed");
    }
    ::fdatasync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  const auto ratio = [&](const char* ours, const char* theirs, const char* counter) {
    const double a = r.best(ours, counter), b = r.best(theirs, counter);
    return b > 0 ? a / b : 0.0;
  };
  std::printf("\nVM manager, best of %d:\n", kRepetitions);
  std::printf("  FrameGate::due, 1 thread:  %.2f of a mutex + unordered_map (goal >= 0.80)\n",
              ratio("gate/ours/t1", "gate/baseline/t1", "calls_per_s"));
  std::printf("  FrameGate::due, 8 threads: %.2f of a mutex + unordered_map\n",
              ratio("gate/ours/t8", "gate/baseline/t8", "calls_per_s"));
  std::printf("  broadcast_multitouch_batch to %d: %.2f of direct calls (goal >= 0.60)\n", kInstances,
              ratio("broadcast/ours", "broadcast/direct", "broadcasts_per_s"));
  const double list_ratio = ratio("list/copy", "list/ours", "lists_per_s");
  std::printf("  list of %d: %.2fx the time of copying the configurations (goal <= 3x)\n", kListed, list_ratio);
  std::printf("  atomic_write 4 KiB: %.2f of a bare write, fdatasync and rename (goal >= 0.90)\n",
              ratio("write/ours", "write/bare", "writes_per_s"));
}

}  // namespace

int main(int argc, char** argv) {
  // The reporter keys rows by name: one name per thread count.
  for (int threads : {1, 8}) {
    const std::string suffix = "/t" + std::to_string(threads);
    benchmark::RegisterBenchmark(("gate/ours" + suffix).c_str(), gate_ours)->Threads(threads)
        ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
    benchmark::RegisterBenchmark(("gate/baseline" + suffix).c_str(), gate_baseline)->Threads(threads)
        ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  }
  benchmark::RegisterBenchmark("broadcast/ours", broadcast_ours)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("broadcast/direct", broadcast_direct)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("list/ours", list_ours)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("list/copy", list_copy)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("write/ours", write_ours)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("write/bare", write_bare)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tavo::bench::world_slot<BroadcastWorld>().reset();
  tavo::bench::world_slot<ListWorld>().reset();
  std::error_code ec;
  std::filesystem::remove_all(write_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
