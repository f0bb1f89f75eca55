#include "remote/pty/telemetry.hpp"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"

namespace tavo::remote::pty {
namespace {

struct CpuSample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

std::optional<CpuSample> read_cpu_sample() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CpuSample s;
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && (in >> v); ++i) {  // user nice system idle iowait irq softirq steal
    s.total += v;
    if (i != 3 && i != 4) s.busy += v;
  }
  return s;
}

/// MemTotal and MemAvailable of /proc/meminfo in bytes.
std::pair<std::uint64_t, std::uint64_t> memory_total_and_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  std::uint64_t total = 0, available = 0;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  return {total, available};
}

}  // namespace

float CpuLoadMeter::usage_since_last_call() {
  const auto now = read_cpu_sample();
  if (!now) return 0;
  std::lock_guard lock(lock_);
  const std::uint64_t total = now->total - std::min(total_, now->total);
  const std::uint64_t busy = now->busy - std::min(busy_, now->busy);
  busy_ = now->busy;
  total_ = now->total;
  return total == 0 ? 0.0f : static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(total));
}

std::string telemetry_host_name(std::optional<std::string_view> system_answer, const EnvLookup& env) {
  if (system_answer) {
    const std::string_view bytes = system_answer->substr(0, system_answer->find('\0'));
    if (is_valid_utf8(bytes)) {
      const std::string_view t = trim_white_space(bytes);
      if (!t.empty()) return std::string(t);
    }
  }
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto v = env(name); v && is_valid_utf8(*v)) return *v;
  }
  return "tavo-host";
}

std::string telemetry_host_name() {
  char buf[256] = {};
  const bool ok = ::gethostname(buf, sizeof buf) == 0;
  return telemetry_host_name(ok ? std::optional(std::string_view(buf, sizeof buf)) : std::nullopt,
                             [](const char* name) -> std::optional<std::string> {
                               const char* v = std::getenv(name);
                               if (v == nullptr) return std::nullopt;
                               return std::string(v);
                             });
}

std::uint32_t available_cpu_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

proto::records::RemoteSystemTelemetry collect_host_system_telemetry(std::uint32_t active_terminals,
                                                                    bool screen_locked) {
  proto::records::RemoteSystemTelemetry t;
  t.os_name = "ios";
  t.arch = "aarch64";
  t.hostname = telemetry_host_name();
  t.cpu_cores = available_cpu_cores();
  t.active_terminals = active_terminals;
  t.screen_locked = screen_locked;
  return t;
}

proto::records::RemoteSystemTelemetry collect_linux_system_telemetry(CpuLoadMeter& cpu,
                                                                     std::uint32_t active_terminals,
                                                                     bool screen_locked) {
  proto::records::RemoteSystemTelemetry t;
  t.os_name = "linux";
  utsname u{};
  t.arch = ::uname(&u) == 0 ? u.machine : "unknown";
  t.hostname = telemetry_host_name();
  struct sysinfo si{};
  if (::sysinfo(&si) == 0) t.uptime_secs = static_cast<std::uint64_t>(si.uptime);
  t.cpu_cores = available_cpu_cores();
  t.cpu_usage_pct = cpu.usage_since_last_call();
  const auto [total, available] = memory_total_and_available();
  t.mem_total_bytes = total;
  t.mem_used_bytes = total - std::min(total, available);
  struct statvfs vfs{};
  if (::statvfs("/", &vfs) == 0) {
    t.disk_total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    t.disk_free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  t.active_terminals = active_terminals;
  t.screen_locked = screen_locked;
  return t;
}

proto::records::RemoteSystemTelemetry collect_host_system_telemetry_for(std::string_view platform,
                                                                        CpuLoadMeter& cpu,
                                                                        std::uint32_t active_terminals,
                                                                        bool screen_locked) {
  return platform == "linux" ? collect_linux_system_telemetry(cpu, active_terminals, screen_locked)
                             : collect_host_system_telemetry(active_terminals, screen_locked);
}

}  // namespace tavo::remote::pty
