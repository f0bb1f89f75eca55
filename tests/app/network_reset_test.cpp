// The transport reset after a network change: the observed address and what the cloud
// caches learnt of the network (relay warm-ups, the round-trip table, punch-hole cooldowns,
// signalling brokers) are forgotten and the cloud clients are built anew.

#include <gtest/gtest.h>

#include <thread>

#include "app/state/cloud_seams.hpp"
#include "base/runtime.hpp"
#include "remote/cloud/observed_address.hpp"
#include "base/waker.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app {
namespace net_reset {

using namespace std::chrono_literals;
namespace rcloud = remote::cloud;

TEST(ResetNetworkTransports, ForgetsTheObservedAddressAndRebuildsTheClients) {
  test::TestCloud cloud;
  test::TempDir dir("tavo-net-reset");
  const auto ca = rcloud::cloud_test::write_ca(dir.path(), cloud.ca_pem());
  const rcloud::CloudClient client(cloud.base_url(), rcloud::cloud_test::trusting_client(ca), rcloud::cloud_test::trusting_client(ca));
  auto rt = std::move(*Runtime::create(2));
  ASSERT_EQ(rt->block_on(client.whoami()).value(), "127.0.0.1");
  EXPECT_EQ(client.cached_whoami_nonblocking(), "127.0.0.1");
  // A target asked just now is held back until the reset; a live broker is listed.
  rcloud::CloudCaches caches;
  const auto before = caches.http_clients.general().value();
  const auto before_direct = caches.http_clients.direct().value();
  caches.http_clients.start_direct_flag()->store(true);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(caches.punch_cooldowns.try_acquire("net-reset-node", 7, now), std::nullopt);
  caches.punch_cooldowns.record("net-reset-node", 7, {"udp://198.18.0.5:40000"});
  ASSERT_EQ(caches.punch_cooldowns.try_acquire("net-reset-node", 7, now),
            std::optional(std::vector<std::string>{"udp://198.18.0.5:40000"}));
  const auto queue = std::make_shared<rcloud::SignalCommandQueue>(Waker::create(rt->executor()));
  caches.signal_brokers.register_queue(cloud.base_url(), "token", queue);
  ASSERT_TRUE(caches.signal_brokers.active(cloud.base_url(), "token"));
  caches.official_relays.record_empty(cloud.base_url());
  caches.relay_rtts.store(cloud.base_url(), {{"node-1", 12}}, now);
  ASSERT_TRUE(caches.official_relays.empty_warmup(cloud.base_url()));
  ASSERT_TRUE(caches.relay_rtts.table(cloud.base_url(), 60s, true, now));

  // One refresh asked at least once (its direct attempt may have missed its bound on a
  // loaded machine, and the general client asked again).
  const auto asked_before = cloud.requests_to("GET /v1/rendezvous/whoami").size();
  reset_network_transports(caches);
  EXPECT_EQ(caches.punch_cooldowns.try_acquire("net-reset-node", 7, now), std::nullopt);
  EXPECT_FALSE(caches.signal_brokers.active(cloud.base_url(), "token"));
  EXPECT_FALSE(caches.official_relays.empty_warmup(cloud.base_url()));
  EXPECT_FALSE(caches.relay_rtts.table(cloud.base_url(), 60s, false, now));
  EXPECT_NE(caches.http_clients.general().value(), before);
  EXPECT_NE(caches.http_clients.direct().value(), before_direct);
  EXPECT_FALSE(caches.http_clients.starts_direct());
  // The first answer after the reset knows nothing and asks again.
  EXPECT_EQ(client.cached_whoami_nonblocking(), std::nullopt);
  for (int i = 0; i < 1000 && rcloud::observed_address_cache().in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.cached_whoami_nonblocking(), "127.0.0.1");
  EXPECT_GT(cloud.requests_to("GET /v1/rendezvous/whoami").size(), asked_before);
  reset_network_transports(caches);
}

}  // namespace net_reset
}  // namespace tavo::app
