#pragma once
// The host's system telemetry record.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proto/records/targets.hpp"

namespace tavo::remote::pty {

/// Looks up an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The host name to report: the system's answer (the bytes of its 256-byte buffer up to
/// the first NUL) when it is UTF-8 and not blank, trimmed; else HOSTNAME, else COMPUTERNAME
/// (taken as set when valid UTF-8, even empty); else "tavo-host".
std::string telemetry_host_name(std::optional<std::string_view> system_answer, const EnvLookup& env);
/// The same from the running system and process environment.
std::string telemetry_host_name();

/// The processors available to this program (1 when unknown).
std::uint32_t available_cpu_cores();

/// The processor load between two readings of the system's counters. Whoever reports load
/// keeps one, so that "since the previous call" means its own previous call. Any thread.
class CpuLoadMeter {
 public:
  /// Percent of processor time busy since the previous call (since boot on the first);
  /// 0 when the counters cannot be read.
  float usage_since_last_call();

 private:
  std::mutex lock_;
  std::uint64_t busy_ = 0;
  std::uint64_t total_ = 0;
};

/// The record of this build's phone platform: os "ios", arch "aarch64", the host name and
/// processor count; uptime, load, memory and disk are not measured there and stay 0.
proto::records::RemoteSystemTelemetry collect_host_system_telemetry(std::uint32_t active_terminals,
                                                                    bool screen_locked);

/// The record of a Linux host with real figures: uptime, processor load since `cpu` was
/// last read (since boot on the first), memory in use (total minus available) and the root
/// file system's size and free space.
proto::records::RemoteSystemTelemetry collect_linux_system_telemetry(CpuLoadMeter& cpu,
                                                                     std::uint32_t active_terminals,
                                                                     bool screen_locked);

/// The record for host platform `platform`: Linux figures on "linux" (load read through
/// `cpu`), else the phone record.
proto::records::RemoteSystemTelemetry collect_host_system_telemetry_for(std::string_view platform,
                                                                        CpuLoadMeter& cpu,
                                                                        std::uint32_t active_terminals,
                                                                        bool screen_locked);

}  // namespace tavo::remote::pty
