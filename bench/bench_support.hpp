#pragma once
// Shared by the benchmarks that report a ratio against a named limit: raw and ours run
// with their repetitions interleaved, and the best repetition of each counts, since on a
// shared machine the best run is the one least disturbed by others.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavo::bench {

// ---- The short mode --------------------------------------------------------------------
// TAVO_BENCH_SHORT=1 (`make bench SHORT=1`): every row runs once, a few iterations over
// small inputs, a quick check that each benchmark still runs end to end; its figures mean
// nothing. Every benchmark takes its repetitions, iterations, minimum times and large
// inputs through these helpers (tests/bench_short_mode.py checks the first three).

inline bool short_mode() {
  static const bool on = [] {
    const char* v = std::getenv("TAVO_BENCH_SHORT");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}
/// `n` repetitions, one in the short mode.
inline int repetitions(int n) { return short_mode() ? 1 : n; }
/// `n` iterations, at most two in the short mode.
inline benchmark::IterationCount iterations(benchmark::IterationCount n) {
  return short_mode() ? std::min<benchmark::IterationCount>(n, 2) : n;
}
/// A minimum time of `seconds`, a hundredth of a second in the short mode.
inline double min_time(double seconds) { return short_mode() ? 0.01 : seconds; }

/// Registers each named row as a benchmark timed by hand, in milliseconds, of
/// `iterations_each` iterations in each of `repetitions_of` repetitions (shortened in the
/// short mode).
inline void register_manual_ms(std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>> rows,
                               benchmark::IterationCount iterations_each, int repetitions_of) {
  for (const auto& [name, fn] : rows) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations(iterations_each))
        ->Repetitions(repetitions(repetitions_of));
  }
}
/// The arguments a benchmark that reads its own takes, in order, without its name and
/// without the flags meant for Google Benchmark ("--benchmark_...", which `make bench`
/// passes to every benchmark).
inline std::vector<std::string_view> own_arguments(int argc, char** argv) {
  std::vector<std::string_view> own;
  for (int i = 1; i < argc; ++i)
    if (const std::string_view a = argv[i]; !a.starts_with("--benchmark_")) own.push_back(a);
  return own;
}
/// The whole unsigned number `text`, none for anything else (a sign, a fraction, a
/// number too large, trailing characters).
template <class T>
std::optional<T> unsigned_argument(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

/// `full` normally, `small` in the short mode (input sizes, rounds, counts of peers).
template <class T>
T sized(T full, T small) {
  return short_mode() ? small : full;
}

/// A row's length: the seconds the environment's `variable` says (at least `least`) when
/// it is set, else sized(full, small).
inline std::chrono::seconds row_seconds(const char* variable, std::chrono::seconds least, std::chrono::seconds full,
                                        std::chrono::seconds small) {
  if (const char* s = std::getenv(variable); s != nullptr)
    return std::max(least, std::chrono::seconds(std::atoi(s)));
  return sized(full, small);
}

/// Prints the aggregates as usual and keeps, per benchmark and counter, the largest value
/// over the repetitions (the best rate, the worst count); `finish` then prints the ratios.
class BestRunReporter : public benchmark::ConsoleReporter {
 public:
  explicit BestRunReporter(std::function<void(const BestRunReporter&)> finish)
      : ConsoleReporter(OO_Tabular), finish_(std::move(finish)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> aggregates;
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        aggregates.push_back(run);
        continue;
      }
      for (const auto& [counter, value] : run.counters) {
        const std::string key = run.run_name.function_name + "\n" + counter;
        double& best = best_[key];
        best = std::max(best, value.value);
        auto [low, fresh] = least_.try_emplace(key, value.value);
        if (!fresh) low->second = std::min(low->second, value.value);
      }
    }
    ConsoleReporter::ReportRuns(aggregates);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (finish_) finish_(*this);
  }

  /// The largest value of `counter` of the benchmark named `name` (0 when it never ran).
  double best(const std::string& name, const std::string& counter) const {
    auto it = best_.find(name + "\n" + counter);
    return it == best_.end() ? 0.0 : it->second;
  }
  /// The smallest value of `counter` of the benchmark named `name` (the best time; 0 when
  /// it never ran).
  double least(const std::string& name, const std::string& counter) const {
    auto it = least_.find(name + "\n" + counter);
    return it == least_.end() ? 0.0 : it->second;
  }

 private:
  std::function<void(const BestRunReporter&)> finish_;
  std::map<std::string, double> best_;
  std::map<std::string, double> least_;
};

/// Every sample of every row of a benchmark that keeps its own, by row name, over all
/// repetitions.
inline std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

/// The sample at rank ceil(p * n) of the sorted samples (p in 0..1); 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

/// A benchmark's shared setup of type W: made on first use by `world<W>()`, ended by
/// `world_slot<W>().reset()` in `main` (before the process-wide clients go).
template <class W>
std::unique_ptr<W>& world_slot() {
  static std::unique_ptr<W> w;
  return w;
}
/// Safe to call from every thread of a threaded benchmark at once: they all meet the first
/// one's setup, where unguarded each could make its own and destroy another's under it.
template <class W>
W& world() {
  static std::mutex making;
  std::lock_guard lock(making);
  auto& w = world_slot<W>();
  if (!w) w = std::make_unique<W>();
  return *w;
}

/// Initializes Google Benchmark (the short mode's minimum time first, so that an explicit
/// flag on the command line still wins); false when an argument is unknown.
inline bool initialize(int argc, char** argv, bool interleaved = false) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char brief[] = "--benchmark_min_time=0.01";
  if (interleaved) args.insert(args.begin() + 1, interleave);
  if (short_mode()) args.insert(args.begin() + 1, brief);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

/// Initializes Google Benchmark with the repetitions of all benchmarks interleaved.
inline bool initialize_interleaved(int argc, char** argv) { return initialize(argc, argv, true); }

/// The whole main of a benchmark with the library's own reporting.
inline int run_main(int argc, char** argv) {
  if (!initialize(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tavo::bench

/// BENCHMARK_MAIN with the short mode.
#define TAVO_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::tavo::bench::run_main(argc, argv); }
