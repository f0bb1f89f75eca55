/*
 * Checks a lock file around a piece of work: it is taken and removed again, or, when someone else
 * holds it, waited for and finally bypassed. The age of a foreign lock is set relative to the same
 * fixed time that the fake clock is given, so the 30 s limit can be tested to the exact
 * millisecond. The waiting itself is measured on the real steady clock.
 */
#include "remote/vault/migrate_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "remote/vault/vault_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

constexpr std::int64_t kNow = 1'760'000'000'000;

// A lock file left by someone else, last modified `age_ms` before kNow.
void foreign_lock(const std::filesystem::path& dir, std::int64_t age_ms) {
  test::put_file(dir / kMigrateLockFile, "pid=1\n");
  const std::int64_t t = kNow - age_ms;
  // Milliseconds are split into seconds and nanoseconds: an age of 31'000 gives 1'759'999'969 s
  // and 0 ns. The first entry is the access time, the second the modification time.
  const struct timespec times[2] = {{t / 1000, (t % 1000) * 1'000'000},
                                    {t / 1000, (t % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / kMigrateLockFile).c_str(), times, 0), 0);
}

TEST(MigrateLock, TakesWritesAndReleases) {
  test::TempDir tmp("tavo-lock");
  const auto dir = tmp / "data" / "nested";
  bool ran = false;
  // The path does not exist yet, so it must be created before the lock file can be. The value
  // returned by the body is handed through to the caller.
  const int answer = with_migrate_lock(dir, [&] {
    ran = true;
    EXPECT_EQ(test::slurp(dir / kMigrateLockFile), "pid=" + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(test::mode_of(dir / kMigrateLockFile), 0600u);
    return 42;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(std::filesystem::exists(dir / kMigrateLockFile));
}

TEST(MigrateLock, StaleLocksAreTakenLiveOnesWaitedForThenBypassed) {
  test::TempDir tmp("tavo-lock");
  vault_test::FakeVaultClock clock(kNow);
  struct Case {
    const char* name;
    std::int64_t age_ms;
    bool taken;  // false: the body ran unlocked after all attempts, the file left alone
  };
  // The limit is exclusive: 31'000 ms is stale, 30'000 ms is not. A negative age puts the
  // modification time after the clock, and such a lock counts as live.
  const Case cases[] = {
      {"31 s old", 31'000, true},
      {"30 s old exactly", 30'000, false},
      {"29 s old", 29'000, false},
      {"from the future", -60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foreign_lock(tmp.path(), c.age_ms);
    const auto start = std::chrono::steady_clock::now();
    // The body reads the lock file while it runs, so the result shows who held the lock at that
    // moment: this process, or still pid=1.
    const std::string seen = with_migrate_lock(tmp.path(), [&] {
      return test::slurp(tmp / kMigrateLockFile);
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.taken) {
      EXPECT_EQ(seen, "pid=" + std::to_string(::getpid()) + "\n");
      EXPECT_FALSE(std::filesystem::exists(tmp / kMigrateLockFile));
    } else {
      EXPECT_EQ(seen, "pid=1\n");
      EXPECT_EQ(test::slurp(tmp / kMigrateLockFile), "pid=1\n");  // never deleted
      // 19 pauses of 15 ms: the bounded wait happened (a lower bound, not a timing goal).
      EXPECT_GE(waited, std::chrono::milliseconds(19 * 15));
    }
    // A bypassed lock is still there and is cleared for the next case; after a taken one there is
    // nothing to remove, which is no error.
    std::filesystem::remove(tmp / kMigrateLockFile);
  }
}

}  // namespace
}  // namespace tavo::remote::vault
