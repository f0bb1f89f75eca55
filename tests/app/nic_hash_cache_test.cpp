#include <gtest/gtest.h>

#include <chrono>

#include "app/state/nic_hash.hpp"
#include "app/state/remote_app_state.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;

TEST(NicHashCache, AValueIsReusedForUnderOneAndAHalfSeconds) {
  NicHashCache cache;
  const auto t0 = NicHashCache::Clock::time_point{} + 1h;
  EXPECT_EQ(cache.fresh_at(t0), std::nullopt) << "nothing stored yet";
  cache.store(42, t0);
  EXPECT_EQ(cache.fresh_at(t0), 42u);
  EXPECT_EQ(cache.fresh_at(t0 + 1499ms), 42u);
  EXPECT_EQ(cache.fresh_at(t0 + 1500ms), std::nullopt);
  cache.store(0, t0);
  EXPECT_EQ(cache.fresh_at(t0), std::nullopt) << "0 is never a fingerprint";
}

TEST(NicHashCache, TheStateSeedsItsCacheAndStaleValuesAreComputedAfresh) {
  test::TempDir dir("tavo-nic-hash");
  RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  o.adjust_agent_host = [&](LocalAgentHostConfig& c) {
    c.home = dir.path() / "home";
    c.discovery_port = 0;
  };
  const auto state = RemoteAppState::build(dir.path() / "data", std::move(o));
  NicHashCache& cache = state->nic_hash_cache;
  EXPECT_EQ(cache.fresh_at(NicHashCache::Clock::now()), state->local_nic_hash);

  // A recent value is taken as it is, however it was stored.
  cache.store(7, NicHashCache::Clock::now());
  EXPECT_EQ(cache.recent(), 7u);
  cache.store(7, NicHashCache::Clock::now() - 2s);
  const std::uint64_t fresh = cache.recent();
  EXPECT_EQ(fresh, compute_local_nic_hash_uncached());
  EXPECT_EQ(cache.fresh_at(NicHashCache::Clock::now()), fresh);
}

}  // namespace
}  // namespace tavo::app
