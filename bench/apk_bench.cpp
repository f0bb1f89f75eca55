// Package inspection against aapt, and our SHA-256 against OpenSSL's.
//
// - Whole processes: `apk_inspect FILE` (one inspection, as the application runs it)
//   against `aapt dump badging FILE`, on framework-res.apk (45 MB) and on two small
//   packages made by aapt. Wall time and peak resident memory of each process (from
//   wait4). Goal: at least 5x faster than aapt on framework-res.apk, lower peak memory on
//   every file.
// - SHA-256 throughput of our hasher (its fastest path on this CPU) against OpenSSL's, on
//   16 KiB and 16 MiB buffers. Goal: at least 90% of OpenSSL.
// The summary at the end prints the ratios, from the best repetition of each benchmark.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apk/inspect.hpp"
#include "apk/sha256.hpp"
#include "apk/zip.hpp"
#include "bench_support.hpp"

// Times package inspection and SHA-256 hashing with Google Benchmark and condenses the rows into
// ratios. main registers rows whose names join a prefix with a buffer size or package label; the
// reporter keeps the best figure under each name and rebuilds the same names to look them up at
// the end. Peak memory takes a separate path, from run_process through process_bench into
// g_peak_kib. A changed prefix or label must therefore change at both ends, or the lookup yields
// zero and its summary line is left out or shows 0.
extern char** environ;

namespace {

constexpr int kRepetitions = 5;
// The small buffer makes the per-message setup and finalization weigh more; the large one is
// nearly pure block compression.
constexpr std::size_t kShaSizes[] = {16 * 1024, 16 * 1024 * 1024};

struct Package {
  std::string label;
  std::string path;
};

// Called by main to register rows and again by the reporter to find them, so both see the same
// labels.
std::vector<Package> packages() {
  const std::string seeds = std::string(TAVO_SOURCE_DIR) + "/fuzz/seeds/apk_inspect_fuzz/";
  return {{"framework-res.apk", "/usr/share/android-framework-res/framework-res.apk"},
          {"rich.apk", seeds + "rich.apk"},
          {"plain.apk", seeds + "plain.apk"}};
}

// An empty result means no executable aapt at either path; main then registers no aapt rows, and
// the summary drops every package for want of a reference time.
std::string find_aapt() {
  for (const char* p : {"/usr/bin/aapt", "/usr/local/bin/aapt"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// ---- SHA-256 ------------------------------------------------------------------------

void sha_ours(benchmark::State& state, std::size_t size, tavo::apk::sha256_detail::BlockFunction fn) {
  const std::vector<std::uint8_t> data(size, 0x5a);
  for (auto _ : state) {
    // A hasher is built for each message, so its construction is timed along with the hashing, as
    // the OpenSSL row times its init.
    tavo::apk::Sha256 h(fn);
    h.update(data);
    benchmark::DoNotOptimize(h.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sha_openssl(benchmark::State& state, std::size_t size) {
  const std::vector<std::uint8_t> data(size, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Fetched once outside the loop, so the algorithm lookup is not counted; the init in each
  // iteration resets the same context for a new message.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[32];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  EVP_MD_free(md);
  EVP_MD_CTX_free(ctx);
}

// ---- Whole processes -------------------------------------------------------------------

struct ProcessRun {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// One run of `argv`, measured by the small peak_rss process.
ProcessRun run_process(const std::vector<std::string>& argv) {
  // The measuring program comes first and the measured command follows as its arguments. The
  // pointers borrow from argv, which has to outlive the spawn; posix_spawn does not write through
  // them, hence the const_cast.
  std::vector<char*> args = {const_cast<char*>(TAVO_PEAK_RSS)};
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ProcessRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads to end of file before waitpid, so a child with much output cannot block on a full pipe
  // while the parent waits for it. A failed spawn skips the read.
  for (ssize_t n; spawned && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (!spawned || ::waitpid(pid, &status, 0) != pid) return run;
  long long ns = 0;
  long kib = 0;
  int code = -1;
  // Expects nanoseconds, KiB and exit code at the start of the output: "5000000 20480 0" becomes
  // 0.005 s, 20480 KiB and ok. Anything that does not yield three numbers counts as a failed run.
  if (std::sscanf(out.c_str(), "%lld %ld %d", &ns, &kib, &code) != 3) return run;
  run.seconds = static_cast<double>(ns) / 1e9;
  run.peak_kib = kib;
  run.ok = code == 0;
  return run;
}

// Global because the benchmark functions have no access to the reporter that prints it.
std::map<std::string, long> g_peak_kib;  // by benchmark name, over all runs

// name must equal the registered benchmark name, since the reporter looks up the peak by it. The
// time reported is the one measured around the child, so the cost of spawning and reading the pipe
// here stays out.
void process_bench(benchmark::State& state, std::string name, std::vector<std::string> argv) {
  long peak = 0;
  if (!run_process(argv).ok) return state.SkipWithError("the program failed");  // warms the cache
  for (auto _ : state) {
    const ProcessRun r = run_process(argv);
    if (!r.ok) return state.SkipWithError("the program failed");
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_kib);
  }
  state.counters["peak_KiB"] = static_cast<double>(peak);
  g_peak_kib[name] = std::max(g_peak_kib[name], peak);
}

// The archive work alone, in this process: everything but the file's digest.
void inspect_without_digest(benchmark::State& state, std::string path) {
  for (auto _ : state) {
    // Opening and indexing the archive is repeated in each iteration, so it is part of the time.
    auto archive = tavo::apk::ZipFileIndex::open(path);
    if (!archive) return state.SkipWithError(archive.error().text().c_str());
    auto p = tavo::apk::inspect_zip_source(*archive, "x.apk", archive->file_len(), "");
    if (!p) return state.SkipWithError(p.error().text().c_str());
    benchmark::DoNotOptimize(p->package_name);
  }
}

// The file's digest alone, in this process: the floor of any inspection that reports it.
void digest_only(benchmark::State& state, std::string path) {
  for (auto _ : state) {
    auto digest = tavo::apk::sha256_file_hex(path);
    if (!digest) return state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(*digest);
  }
}

// Collects the best of the single repetitions, shows only aggregates in the console table, and
// prints the comparisons once all rows are done.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> aggregates;
    for (const auto& run : runs) {
      // Aggregates must not reach the bests: a standard deviation row, for one, would pass for a
      // very short time.
      if (run.run_type == Run::RT_Aggregate) {
        aggregates.push_back(run);
        continue;
      }
      if (run.error_occurred) continue;
      // The bare registered name, without the suffixes the library adds for iterations,
      // repetitions and manual time, so all repetitions share one key.
      const std::string name = run.run_name.function_name;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        best_rate_[name] = std::max(best_rate_[name], it->second.value);
      }
      if (run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // The first time is inserted as it is; starting from a map's default 0 would keep the
      // minimum at 0 for good.
      auto [at, added] = best_seconds_.try_emplace(name, seconds);
      if (!added) at->second = std::min(at->second, seconds);
    }
    ConsoleReporter::ReportRuns(aggregates);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSHA-256, ours vs OpenSSL (best of %d):\n", kRepetitions);
    for (const std::size_t size : kShaSizes) {
      const double ours = best_rate_["sha256/ours/" + std::to_string(size)];
      const double ssl = best_rate_["sha256/openssl/" + std::to_string(size)];
      const double portable = best_rate_["sha256/portable/" + std::to_string(size)];
      // A row that was filtered out or failed reads as 0 from the map; skipping here also avoids
      // dividing by it.
      if (ssl <= 0) continue;
      std::printf("  %9zu bytes: ours %7.1f MiB/s, OpenSSL %7.1f MiB/s, ratio %.3f (portable path %.1f MiB/s)\n",
                  size, ours / (1 << 20), ssl / (1 << 20), ours / ssl, portable / (1 << 20));
    }
    std::printf("\nWhole-process inspection vs aapt dump badging (best time, highest peak memory):\n");
    for (const Package& p : packages()) {
      const double ours = best_seconds_["inspect/ours/" + p.label];
      const double aapt = best_seconds_["inspect/aapt/" + p.label];
      const double alone = best_seconds_["inspect/no_digest/" + p.label];
      const double digest = best_seconds_["inspect/digest/" + p.label];
      if (ours <= 0 || aapt <= 0) continue;
      const long ours_kib = g_peak_kib["inspect/ours/" + p.label];
      const long aapt_kib = g_peak_kib["inspect/aapt/" + p.label];
      // With ours at 8 ms and 10240 KiB and aapt at 48 ms and 40960 KiB, this prints 6.00x faster
      // and 0.25 of aapt.
      std::printf("  %-18s ours %7.2f ms, aapt %7.2f ms, %.2fx faster; peak %6ld KiB vs %6ld KiB (%.2f of aapt)"
                  "; archive work without the digest %.2f ms (%.1fx), digest alone %.2f ms\n",
                  p.label.c_str(), ours * 1e3, aapt * 1e3, aapt / ours, ours_kib, aapt_kib,
                  static_cast<double>(ours_kib) / static_cast<double>(aapt_kib), alone * 1e3,
                  alone > 0 ? aapt / alone : 0.0, digest * 1e3);
    }
  }

 private:
  std::map<std::string, double> best_rate_;
  std::map<std::string, double> best_seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  using tavo::apk::sha256_detail::best_block_function;
  using tavo::apk::sha256_detail::compress_portable;
  for (const std::size_t size : kShaSizes) {
    const std::string n = std::to_string(size);
    benchmark::RegisterBenchmark(("sha256/openssl/" + n).c_str(), sha_openssl, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("sha256/ours/" + n).c_str(), sha_ours, size, best_block_function())
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("sha256/portable/" + n).c_str(), sha_ours, size, compress_portable)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  const std::string aapt = find_aapt();
  for (const Package& p : packages()) {
    // Packages not on this machine get no rows, and the summary skips them through their zero
    // times.
    if (!std::filesystem::exists(p.path)) continue;
    const std::string ours = "inspect/ours/" + p.label;
    // Manual time makes the library use the seconds passed to SetIterationTime.
    benchmark::RegisterBenchmark(ours.c_str(), process_bench, ours,
                                 std::vector<std::string>{TAVO_APK_INSPECT, p.path})
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(20))
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    if (!aapt.empty()) {
      const std::string theirs = "inspect/aapt/" + p.label;
      benchmark::RegisterBenchmark(theirs.c_str(), process_bench, theirs,
                                   std::vector<std::string>{aapt, "dump", "badging", p.path})
          ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(20))
          ->Repetitions(tavo::bench::repetitions(kRepetitions));
    }
    benchmark::RegisterBenchmark(("inspect/no_digest/" + p.label).c_str(), inspect_without_digest, p.path)
        ->Unit(benchmark::kMillisecond)->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("inspect/digest/" + p.label).c_str(), digest_only, p.path)
        ->Unit(benchmark::kMillisecond)->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
