// The vault's shared state under several threads at once: the outcome must be the one a
// single caller would see, whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/vault/pinned_hosts.hpp"
#include "remote/vault/trusted_controllers.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::vault {
namespace {

constexpr std::size_t kThreads = 8;

// Runs fn(0) ... fn(kThreads - 1) on their own threads, released together.
template <class Fn>
void run_together(Fn&& fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    // Each thread needs its own copy of i, since the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before this function
    // returns.
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then spins until all eight have done so. Without this the
      // first thread could finish fn before the last one is started, and the calls would hardly
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(kThreads)) std::this_thread::yield();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(VaultConcurrency, OneKeyWinsTheFirstPin) {
  test::TempDir dir("tavo-conc");
  PinnedHostStore store;
  store.load(dir.path());
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kThreads; ++i) keys.push_back(hex_encode(ed25519_generate().value().public_key));
  // Elements are int, not bool: std::vector<bool> packs neighbours into shared words, so threads
  // writing different indexes would race.
  std::vector<int> accepted(kThreads, 0);
  run_together([&](std::size_t i) {
    accepted[i] = store.verify_or_pin("host", keys[i], std::nullopt).has_value();
  });
  int winners = 0;
  for (std::size_t i = 0; i < kThreads; ++i) {
    if (accepted[i]) {
      ++winners;
      // An accepted caller must find its own key stored; being told yes while another key is kept
      // would show up here.
      EXPECT_EQ(store.get("host"), keys[i]);
    }
  }
  EXPECT_EQ(winners, 1);
  // A second store knows only what the file holds, so this compares the disk with the memory of
  // the first.
  PinnedHostStore reread;
  reread.load(dir.path());
  EXPECT_EQ(reread.get("host"), store.get("host"));
}

TEST(VaultConcurrency, TrustedControllersKeepEveryEnrolment) {
  test::TempDir dir("tavo-conc");
  auto vault = TrustedControllerVault::load_or_create(dir.path()).value();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kThreads; ++i) keys.push_back(hex_encode(ed25519_generate().value().public_key));
  run_together([&](std::size_t i) {
    const auto& key = keys[i];
    // 8 threads times 20 rounds make 160 enrolments but only 8 distinct ids and keys. Enrolling
    // the same pair again must not add an entry, so 8 are expected below.
    for (std::uint64_t t = 0; t < 20; ++t) {
      EXPECT_TRUE(vault->enroll("c" + std::to_string(i), key, "n", "p", {}, 1'000'000 + t));
      EXPECT_TRUE(vault->verify_and_touch(key, 1'000'000 + t));
      (void)vault->list_active(1'000'000 + t);
    }
  });
  EXPECT_EQ(vault->list_active(2'000'000).size(), kThreads);
  auto reread = TrustedControllerVault::load_or_create(dir.path()).value();
  EXPECT_EQ(reread->list_active(2'000'000).size(), kThreads);
}

TEST(VaultConcurrency, OneControllerIdentityAndOneSealerPerLane) {
  // Every thread writes its own string; the set then folds equal ones, so size 1 means that all
  // threads got the same identity.
  std::vector<std::string> identities(kThreads);
  e2ee::ControllerIdentities ids;
  run_together([&](std::size_t i) { identities[i] = ids.active().value().pubkey_hex(); });
  EXPECT_EQ(std::set<std::string>(identities.begin(), identities.end()).size(), 1u);

  e2ee::TranscriptId t{};
  t.fill(7);
  e2ee::MediaLaneSealGuard guard(t);
  std::atomic<int> sealers{0};
  // All threads ask for the same lane, 3, and exactly one may receive a sealer.
  run_together([&](std::size_t) { sealers += guard.take(3).has_value() ? 1 : 0; });
  EXPECT_EQ(sealers.load(), 1);
}

}  // namespace
}  // namespace tavo::remote::vault
