// Terminal output throughput: `cat` of a 64 MiB text file in a real pseudo-terminal, read
// straight from the terminal (the limit) and as a viewer receives it through the session
// manager (ring, screen model, output events within a flow-control window, acknowledged
// as a controller does). It reports the manager's ratio to the direct reading, the reading
// side's processor time per byte for both, and the most output ever queued for the viewer.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "remote/pty/native_pty.hpp"
#include "remote/pty/pty_events.hpp"
#include "remote/pty/pty_session.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/pty/vt_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo::remote::pty;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 64 * 1024 * 1024;
constexpr std::uint32_t kViewerWindow = 262144;
constexpr std::size_t kAckEvery = 32 * 1024;

/// Lines of printable text, as a build log or a listing would be.
const fs::path& text_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "tavo-pty-bench.txt";
    if (fs::exists(p) && fs::file_size(p) == kFileBytes) return p;
    std::ofstream out(p, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::uint32_t n = 0; written < kFileBytes; ++n) {
      line = "line " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog 0123456789";
      line.resize(std::min<std::size_t>(line.size(), kFileBytes - written - 1));
      line += '\n';
      out << line;
      written += line.size();
    }
    return p;
  }();
  return path;
}

PtySpawnRequest cat_shell() {
  PtySpawnRequest r;
  r.shell = "/bin/sh";
  r.cwd = "/";
  r.env = {{"ENV", ""}};
  return r;
}

std::string cat_command() { return "exec cat " + text_file().string() + "\n"; }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Run {
  double bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // of this process: the reading side, not cat
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// Times `body` (which returns the bytes it received) into `run`.
template <class Body>
bool timed(Run& run, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = process_cpu_seconds();
  const std::optional<std::uint64_t> bytes = body();
  if (!bytes) return false;
  run.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds += process_cpu_seconds() - cpu;
  run.bytes += static_cast<double>(*bytes);
  return true;
}

/// Reads the terminal straight through its back end until cat ends.
std::optional<std::uint64_t> read_directly(std::string& error) {
  auto pty = linux_pty_backend()->spawn_native_pty(cat_shell());
  if (!pty) {
    error = pty.error();
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t bytes = 0;
  (void)pty->control->write(bytes_of(cat_command()));
  for (;;) {
    const auto r = pty->output->read(buffer, 1000ms);
    bytes += r.bytes;
    if (r.ended) return bytes;
  }
}

/// A connection's queue that a viewer thread drains, noting the most it ever held.
class ViewerQueue final : public PtyEventSink {
 public:
  bool push(PtyOutboundEvent event) override {
    std::lock_guard lock(mu_);
    if (auto* o = std::get_if<PtyOutboundEvent::Output>(&event.value)) {
      queued_ += o->bytes.size();
      max_queued_ = std::max(max_queued_, queued_);
    }
    events_.push_back(std::move(event));
    cv_.notify_one();
    return true;
  }
  std::optional<PtyOutboundEvent> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    PtyOutboundEvent e = std::move(events_.front());
    events_.pop_front();
    if (auto* o = std::get_if<PtyOutboundEvent::Output>(&e.value)) queued_ -= o->bytes.size();
    return e;
  }
  std::size_t max_queued() {
    std::lock_guard lock(mu_);
    return max_queued_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PtyOutboundEvent> events_;
  std::size_t queued_ = 0;
  std::size_t max_queued_ = 0;
};

/// Receives the terminal's output as a viewer of the session manager until cat ends.
std::optional<std::uint64_t> read_through_manager(std::size_t& max_queued, std::string& error) {
  PtySessionManager manager(fs::temp_directory_path() / "tavo-pty-bench-mux", linux_pty_backend());
  auto viewer = std::make_shared<ViewerQueue>();
  const PtySpawnRequest req = cat_shell();
  PtyOpenParams p;
  p.shell = req.shell;
  p.cwd = req.cwd;
  p.env = req.env;
  auto opened = manager.open_terminal("viewer", 1, p, viewer);
  if (!opened) {
    error = opened.error();
    return std::nullopt;
  }
  (void)manager.write_by_term_num("viewer", 1, bytes_of(cat_command()));
  std::uint64_t received = 0, acked = 0;
  for (;;) {
    auto e = viewer->pop(10s);
    if (!e) {
      error = "the viewer heard nothing for 10 s";
      return std::nullopt;
    }
    if (auto* o = std::get_if<PtyOutboundEvent::Output>(&e->value)) {
      received = o->offset + o->bytes.size();
      if (received - acked >= kAckEvery) {
        manager.ack_by_term_num("viewer", 1, received, kViewerWindow);
        acked = received;
      }
    } else if (std::holds_alternative<PtyOutboundEvent::Exited>(e->value)) {
      break;
    }
  }
  max_queued = std::max(max_queued, viewer->max_queued());
  return received;
}

// Both ways in turns, so that the load of a shared machine weighs on both alike.
void BM_PtyCatThroughput(benchmark::State& state) {
  text_file();
  Run direct, managed;
  std::size_t max_queued = 0;
  std::string error;
  for (auto _ : state) {
    if (!timed(direct, [&] { return read_directly(error); }) ||
        !timed(managed, [&] { return read_through_manager(max_queued, error); })) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const double direct_rate = direct.bytes / direct.seconds;
  const double managed_rate = managed.bytes / managed.seconds;
  state.counters["direct_MB_per_s"] = direct_rate / 1e6;
  state.counters["manager_MB_per_s"] = managed_rate / 1e6;
  state.counters["vs_direct"] = managed_rate / direct_rate;
  state.counters["direct_cpu_ns_per_B"] = direct.cpu_seconds * 1e9 / direct.bytes;
  state.counters["manager_cpu_ns_per_B"] = managed.cpu_seconds * 1e9 / managed.bytes;
  state.counters["max_queued_KiB"] = static_cast<double>(max_queued) / 1024;
  state.counters["ring_KiB"] = static_cast<double>(kOutputRingCapacity) / 1024;
}

// What the screen model alone costs on the same text as the terminal delivers it.
void BM_ScreenModelOnCatOutput(benchmark::State& state) {
  std::ifstream in(text_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text.resize(8 * 1024 * 1024);
  std::string shown;
  shown.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  for (auto _ : state) {
    VtScreenBuffer screen(80, 24);
    for (std::size_t at = 0; at < shown.size(); at += 65536)
      benchmark::DoNotOptimize(screen.feed(std::string_view(shown).substr(at, 65536)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shown.size()));
}

BENCHMARK(BM_PtyCatThroughput)->Iterations(tavo::bench::iterations(4))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenModelOnCatOutput)->Unit(benchmark::kMillisecond);

}  // namespace

TAVO_BENCH_MAIN()
