/*
 * Derives a processor count from the affinity mask, then lowers it to the tightest control-group
 * quota found. The quota search reads the process's group list, walks each listed directory up to
 * its hierarchy's root and parses the quota texts there. Text that is missing or malformed counts
 * as no limit, not as an error, so an unreadable group leaves the count alone. No state is kept
 * between calls.
 */
#include "base/cpu_count.hpp"

#include <sched.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tavo {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The whole trimmed text must be one number that fits: "max", an empty text, trailing characters
// and overflow all give nothing.
std::optional<std::int64_t> number(std::string_view s) {
  s = trimmed(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> cpus_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and 50000 gives 1, so a positive
  // quota never yields 0.
  const std::int64_t cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 16));
}

// A file that cannot be opened reads as an empty string, which the parsers turn into no limit.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void take_smaller(std::optional<unsigned>& limit, std::optional<unsigned> more) {
  if (more && (!limit || *more < *limit)) limit = more;
}

// The smallest processor limit on the way from the process's control groups up to their
// roots, for both hierarchies ("0::/path" for v2, "N:cpu,cpuacct:/path" for v1).
std::optional<unsigned> cgroup_limit() {
  std::optional<unsigned> limit;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  const std::filesystem::path root = "/sys/fs/cgroup";
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    // The leading slash must go: joining an absolute path to `base` would replace `base`
    // altogether.
    std::filesystem::path rel = std::filesystem::path(line.substr(second + 1)).relative_path();
    const bool v2 = controllers.empty();
    std::filesystem::path base = root;
    if (!v2) {
      if (controllers.find("cpu") == std::string_view::npos) continue;
      base = root / std::string(controllers);
      if (!std::filesystem::exists(base)) base = root / "cpu";
    }
    // Reads before testing for the end, so "a/b" visits a/b, then a, then `base` itself; a
    // parent's tighter quota also binds its children.
    for (;;) {
      const auto dir = base / rel;
      if (v2) {
        take_smaller(limit, cpus_of_cgroup_max(slurp(dir / "cpu.max")));
      } else {
        take_smaller(limit, cpus_of_cgroup_quota(slurp(dir / "cpu.cfs_quota_us"), slurp(dir / "cpu.cfs_period_us")));
      }
      if (rel.empty()) break;
      rel = rel.parent_path();
      if (rel == rel.root_path()) rel.clear();
    }
  }
  return limit;
}

}  // namespace

std::optional<unsigned> cpus_of_cgroup_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpu_max.substr(0, space));
  const auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max" too: no limit
  return cpus_of(*quota, *period);
}

std::optional<unsigned> cpus_of_cgroup_quota(std::string_view quota_us, std::string_view period_us) {
  const auto quota = number(quota_us);
  const auto period = number(period_us);
  if (!quota || !period) return std::nullopt;
  return cpus_of(*quota, *period);
}

unsigned usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call fails; this may itself return 0, which the last line turns into
  // 1.
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const auto limit = cgroup_limit(); limit && *limit < cpus) cpus = *limit;
  return cpus == 0 ? 1 : cpus;
}

}  // namespace tavo
