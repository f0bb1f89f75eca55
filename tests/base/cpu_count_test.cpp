/*
 * Compares CPU counts parsed from literal cgroup texts with the expected ones, so those checks
 * read no system file. The affinity test works on the running thread itself. It saves the mask,
 * pins the thread to one processor, takes the count and restores the mask.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

#include "base/cpu_count.hpp"

namespace tavo {
namespace {

struct MaxCase {
  std::string_view text;
  std::optional<unsigned> cpus;
};
// Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 50000 / 100000 gives 1,
// not 0. No value stands for both "no limit" and text that does not parse.
constexpr MaxCase kMaxCases[] = {
    {"max 100000\n", std::nullopt},     {"200000 100000\n", 2u}, {"150000 100000", 2u},
    {"50000 100000\n", 1u},            {"100000 100000", 1u},   {"", std::nullopt},
    {"garbage", std::nullopt},         {"0 100000", std::nullopt}, {"-1 100000", std::nullopt},
    {"100000 0", std::nullopt},        {"1x 100000", std::nullopt},
};

TEST(CpuCount, ReadsTheCgroupV2Limit) {
  for (const auto& c : kMaxCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpus_of_cgroup_max(c.text), c.cpus);
  }
}

TEST(CpuCount, ReadsTheCgroupV1Quota) {
  EXPECT_EQ(cpus_of_cgroup_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus_of_cgroup_quota("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cpus_of_cgroup_quota("250000", "100000"), 3u);
  EXPECT_EQ(cpus_of_cgroup_quota("", ""), std::nullopt);
}

// The affinity of the calling thread counts, not the machine's processors.
TEST(CpuCount, FollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&before));
  EXPECT_LE(usable_cpus(), allowed);
  EXPECT_GE(usable_cpus(), 1u);
  int first = -1;
  // Processor 0 may lie outside the mask, so the first allowed one is looked up.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &before)) first = i;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = usable_cpus();
  // Restored before the count is judged, so a wrong count cannot leave later tests pinned.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace tavo
