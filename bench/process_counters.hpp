#pragma once
// What a stretch of a benchmark costs the whole process in the kernel: system calls, futex
// calls (the wake-ups and waits of its threads) and context switches, counted by the
// kernel's performance counters on every thread of the process (and the threads those
// start while counting). Without access to those counters (an unprivileged run with the
// kernel's default paranoia) the system calls and futex calls read as absent and the
// context switches come from getrusage.

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

namespace tavo::bench {

struct KernelCounts {
  std::optional<double> syscalls;
  std::optional<double> futex;
  double switches = 0;

  KernelCounts per(double n) const {
    KernelCounts out = *this;
    if (n <= 0) return out;
    if (out.syscalls) *out.syscalls /= n;
    if (out.futex) *out.futex /= n;
    out.switches /= n;
    return out;
  }
  /// Adds them to a row as counters named `<what>_futex`, `<what>_syscalls` and
  /// `<what>_switches` (per `<what>`: a call, a packet), the absent ones left out.
  void add_to(benchmark::State& state, const std::string& what) const {
    if (futex) state.counters[what + "_futex"] = *futex;
    if (syscalls) state.counters[what + "_syscalls"] = *syscalls;
    state.counters[what + "_switches"] = switches;
  }
};

class ProcessCounters {
 public:
  ProcessCounters() { start(); }
  ~ProcessCounters() { close_all(); }
  ProcessCounters(const ProcessCounters&) = delete;
  ProcessCounters& operator=(const ProcessCounters&) = delete;

  /// Counts anew from here.
  void start() {
    close_all();
    rusage_switches_ = rusage_switches();
    const auto futex = tracepoint_id("syscalls/sys_enter_futex");
    const auto any = tracepoint_id("raw_syscalls/sys_enter");
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (futex) open_one(futex_fds_, PERF_TYPE_TRACEPOINT, *futex, tid);
      if (any) open_one(syscall_fds_, PERF_TYPE_TRACEPOINT, *any, tid);
      open_one(switch_fds_, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid);
    }
    perf_ok_ = futex && any && !futex_fds_.empty() && failed_ == 0;
  }

  /// What happened since start().
  KernelCounts read() const {
    KernelCounts out;
    if (perf_ok_) {
      out.futex = sum(futex_fds_);
      out.syscalls = sum(syscall_fds_);
      out.switches = sum(switch_fds_);
    } else {
      out.switches = rusage_switches() - rusage_switches_;
    }
    return out;
  }

 private:
  static std::optional<std::uint64_t> tracepoint_id(const std::string& name) {
    for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      std::ifstream in(std::string(root) + name + "/id");
      std::uint64_t id = 0;
      if (in >> id) return id;
    }
    return std::nullopt;
  }

  void open_one(std::vector<int>& fds, std::uint32_t type, std::uint64_t config, pid_t tid) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    attr.sample_period = 0;
    const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd >= 0) {
      fds.push_back(static_cast<int>(fd));
    } else if (errno != ESRCH) {  // a thread that ended meanwhile is no failure
      ++failed_;
    }
  }

  static double sum(const std::vector<int>& fds) {
    double total = 0;
    for (const int fd : fds) {
      std::uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) total += static_cast<double>(v);
    }
    return total;
  }

  static double rusage_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  }

  void close_all() {
    for (auto* fds : {&futex_fds_, &syscall_fds_, &switch_fds_}) {
      for (const int fd : *fds) ::close(fd);
      fds->clear();
    }
    failed_ = 0;
  }

  std::vector<int> futex_fds_, syscall_fds_, switch_fds_;
  int failed_ = 0;
  bool perf_ok_ = false;
  double rusage_switches_ = 0;
};

/// Counts a benchmark's timed loop: made before it, `finish` after it adds the counts per
/// iteration (or per `units` of `what`) to the row.
class LoopCounters {
 public:
  void finish(benchmark::State& state, const std::string& what, double units = 0) const {
    counters_.read().per(units > 0 ? units : static_cast<double>(state.iterations())).add_to(state, what);
  }

 private:
  ProcessCounters counters_;
};

/// "12.0 futex, 30.1 system calls, 4.2 context switches" per `what` of the row `name`, from
/// its least disturbed repetition, for the summaries.
inline std::string kernel_line(const BestRunReporter& r, const std::string& name, const std::string& what) {
  const double futex = r.least(name, what + "_futex");
  const double syscalls = r.least(name, what + "_syscalls");
  const double switches = r.least(name, what + "_switches");
  char line[200];
  if (futex > 0 || syscalls > 0) {
    std::snprintf(line, sizeof line, "%.1f futex, %.1f system calls, %.1f context switches per %s", futex, syscalls,
                  switches, what.c_str());
  } else {
    std::snprintf(line, sizeof line, "%.1f context switches per %s (no perf counters here)", switches, what.c_str());
  }
  return line;
}

}  // namespace tavo::bench
