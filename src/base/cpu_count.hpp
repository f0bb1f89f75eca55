#pragma once
// How many processors this process may use: the ones its affinity mask allows, fewer where
// a control group caps its processor time. Worker pools are sized by it, so a process pinned
// to two cores (or given two cores' worth of time) runs two workers, not one per core of
// the machine.

#include <optional>
#include <string_view>

namespace tavo {

/// The processors a cgroup v2 "cpu.max" text allows ("max 100000" or "150000 100000"),
/// rounded up; none when it sets no limit or cannot be read.
std::optional<unsigned> cpus_of_cgroup_max(std::string_view cpu_max);

/// The same for cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts (a quota of -1
/// sets no limit).
std::optional<unsigned> cpus_of_cgroup_quota(std::string_view quota_us, std::string_view period_us);

/// The processors the calling thread's affinity mask allows, capped by the processor limits
/// of the process's control group and its parents; at least 1. Read anew on every call.
unsigned usable_cpus();

}  // namespace tavo
