// The transport reset after a network change: the observed address and the punch-hole
// cooldowns are forgotten and the cloud clients are built anew.

#include <gtest/gtest.h>

#include <thread>

#include "app/state/cloud_seams.hpp"
#include "base/runtime.hpp"
#include "remote/cloud/observed_address.hpp"
#include "remote/cloud/punch_request.hpp"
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
  const auto before = rcloud::shared_http_client().value();
  // A target asked just now is held back until the reset.
  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(rcloud::try_acquire_punch_hole_slot("net-reset-node", 7, now), std::nullopt);
  rcloud::record_punch_hole_response("net-reset-node", 7, {"udp://198.18.0.5:40000"});
  ASSERT_EQ(rcloud::try_acquire_punch_hole_slot("net-reset-node", 7, now),
            std::optional(std::vector<std::string>{"udp://198.18.0.5:40000"}));

  reset_network_transports();
  EXPECT_EQ(rcloud::try_acquire_punch_hole_slot("net-reset-node", 7, now), std::nullopt);
  EXPECT_NE(rcloud::shared_http_client().value(), before);
  EXPECT_FALSE(rcloud::prefer_direct_http());
  // The first answer after the reset knows nothing and asks again.
  EXPECT_EQ(client.cached_whoami_nonblocking(), std::nullopt);
  for (int i = 0; i < 1000 && rcloud::observed_address_cache().in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.cached_whoami_nonblocking(), "127.0.0.1");
  EXPECT_EQ(cloud.requests_to("GET /v1/rendezvous/whoami").size(), 2U);
  reset_network_transports();
}

}  // namespace net_reset
}  // namespace tavo::app
