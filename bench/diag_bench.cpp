// The diagnostic log's cost per line. The reference is the limit: the same lines written
// unscrubbed with fwrite into a buffered file. record_diag normalises, scrubs (the line
// holds an IP address and an e-mail address), time-stamps, keeps the line in the rings and
// writes it with one write(2), rotating every 384 KiB.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "diag/diag_log.hpp"
#include "diag/scrub.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::diag::DiagLevel;

/// 64 different lines of about 120 bytes, so that no two neighbours fold.
const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      out.push_back("relay session " + std::to_string(1000 + i) + " opened for user" +
                    std::to_string(i) + "@example.com from peer 192.168.1." + std::to_string(i) +
                    ":17582 after 2 attempts, rtt=42ms");
    }
    return out;
  }();
  return lines;
}

fs::path bench_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double g_fwrite_lines_per_sec = 0;

/// Lines per second of wall-clock time: with the log's writer thread pinned to the same
/// core (taskset), this is the throughput of one core.
template <class Loop>
double lines_per_wall_second(benchmark::State& state, Loop loop) {
  const auto start = std::chrono::steady_clock::now();
  loop();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() > 0 ? static_cast<double>(state.iterations()) / elapsed.count() : 0;
}

void BM_FwriteUnscrubbed(benchmark::State& state) {
  const fs::path dir = bench_dir("tavo-bench-fwrite");
  std::FILE* f = std::fopen((dir / "plain.log").c_str(), "a");
  const auto& lines = sample_lines();
  std::size_t i = 0;
  const double rate = lines_per_wall_second(state, [&] {
    for (auto _ : state) {
      const std::string& line = lines[i++ % lines.size()];
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
    }
  });
  std::fclose(f);
  fs::remove_all(dir);
  state.counters["lines_per_sec"] = rate;
  g_fwrite_lines_per_sec = rate;
}

const fs::path& diag_bench_dir() {
  static const fs::path dir = bench_dir("tavo-bench-diag");
  return dir;
}

void BM_RecordDiag(benchmark::State& state) {
  if (state.thread_index() == 0) {
    tavo::diag::init_diagnostic_logger("tavo-remote", "bench", diag_bench_dir());
  }
  const auto& lines = sample_lines();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  const double rate = lines_per_wall_second(state, [&] {
    for (auto _ : state) {
      tavo::diag::record_diag(DiagLevel::info, "net.connect", lines[i++ % lines.size()]);
    }
  });
  // Per thread; the four-thread run shows what contention on the log's lock costs.
  state.counters["lines_per_sec"] = rate;
  if (state.threads() == 1 && g_fwrite_lines_per_sec > 0) {
    state.counters["vs_fwrite"] = rate / g_fwrite_lines_per_sec;
  }
}

void BM_ScrubLocal(benchmark::State& state) {
  const auto& lines = sample_lines();
  std::size_t i = 0;
  const double rate = lines_per_wall_second(state, [&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(tavo::diag::scrub_diagnostic_local_text(lines[i++ % lines.size()]));
    }
  });
  state.counters["lines_per_sec"] = rate;
}

// Scrubbing 1 MiB: one pass per rule, each a scan, so text full of hits costs about what
// text without any costs. The text without hits still holds what the passes look for
// first ('=', '"', ':', '/'), so that every pass runs over it.
std::string mib_of(std::string_view piece) {
  std::string out;
  while (out.size() + piece.size() <= (1u << 20)) out += piece;
  return out;
}

double g_no_hits_ns = 0;

double ns_per_call(benchmark::State& state, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavo::diag::scrub_diagnostic_local_text(text));
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? elapsed.count() / static_cast<double>(state.iterations()) : 0;
}

void BM_ScrubMiBNoHits(benchmark::State& state) {
  const std::string text = mib_of(R"(relay=ok rtt=42ms path=/var/lib/tavo "state":"open" attempt 2 )");
  g_no_hits_ns = ns_per_call(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void scrub_mib_of_hits(benchmark::State& state, std::string_view piece) {
  const std::string text = mib_of(piece);
  const double ns = ns_per_call(state, text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  if (g_no_hits_ns > 0) state.counters["vs_no_hits"] = ns / g_no_hits_ns;
}

void BM_ScrubMiBDenseHits(benchmark::State& state) { scrub_mib_of_hits(state, "pin=1 "); }

void BM_ScrubMiBMixedHits(benchmark::State& state) {
  scrub_mib_of_hits(state, R"(/home/u/x a@b.io Bearer t "token":"v" )");
}

BENCHMARK(BM_FwriteUnscrubbed);
BENCHMARK(BM_RecordDiag);
BENCHMARK(BM_RecordDiag)->Threads(4)->UseRealTime();
BENCHMARK(BM_ScrubLocal);
BENCHMARK(BM_ScrubMiBNoHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubMiBDenseHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubMiBMixedHits)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tavo::bench::initialize(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(diag_bench_dir(), ec);  // the log's files
  return 0;
}
