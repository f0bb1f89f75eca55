// The node list and policy refresh commands against the test cloud: the mesh peers cache
// (written only after a whole reply, a damaged file kept aside) and the check of the lease
// a policy refresh brings (nothing stored when it fails).
#include "app/commands/cloud_mesh_commands.hpp"
#include "app/connect/mesh_peers_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/mesh_agent_fixture.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/trust_test_cloud.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace pc = proto::cloud;
using test::ScriptedReply;

class CloudMeshCommands : public test::MeshAgentFixture {
 protected:
  void SetUp() override {
    MeshAgentFixture::SetUp();
    auto rt = Runtime::create(2, "cloud-mesh-test");
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    test::trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    test::TestDevice device;
    device.device_id = state().device_id;
    device.device_name = "Phone";
    device.public_key_hex = state().host_public_key_hex;
    login_ = cloud_.sign_in_device("ann@example.test", device);
  }
  void TearDown() override {
    remote::cloud::set_cloud_trust_settings({});
    MeshAgentFixture::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<T> done;
    boost::asio::co_spawn(
        boost::asio::make_strand(rt_->executor()),
        [](boost::asio::awaitable<T> w, std::promise<T>& p) -> boost::asio::awaitable<void> {
          p.set_value(co_await std::move(w));
        }(std::move(work), done),
        boost::asio::detached);
    return done.get_future().get();
  }

  AccountSessionView signed_in() {
    AccountSessionView a;
    a.signed_in = true;
    a.email = "ann@example.test";
    a.display_name = "Ann";
    a.avatar = "old-avatar";
    a.cloud_url = cloud_.base_url();
    a.device_id = state().device_id;
    a.access_token = login_.access_token;
    a.refresh_token = login_.refresh_token;
    a.lease = login_.lease;
    store_account(a);
    return a;
  }

  std::string cache_text() {
    std::ifstream in(file("mesh_peers_cache.json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TestCloud cloud_;
  pc::CloudLoginResponse login_;
};

TEST_F(CloudMeshCommands, SignedOutListsNothingAndRefreshesNothing) {
  const auto list = run(list_cloud_mesh_nodes_inner(state()));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(file("mesh_peers_cache.json")));
  EXPECT_EQ(run(refresh_cloud_policy_inner(state())).error(), "not signed in to a TaVo Cloud server");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudMeshCommands, TheCacheChangesOnlyAfterAWholeReply) {
  signed_in();
  const auto list = run(list_cloud_mesh_nodes_inner(state()));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(cache_text(), pc::write_mesh_node_list(*list));
  EXPECT_EQ(fs::status(file("mesh_peers_cache.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = cache_text();
  const std::string unauthorized = R"({"error":"nope"})";
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(401, unauthorized));
  EXPECT_EQ(run(list_cloud_mesh_nodes_inner(state())).error(),
            "list mesh nodes rejected (401 Unauthorized): " + unauthorized);
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, "{}"));
  EXPECT_TRUE(run(list_cloud_mesh_nodes_inner(state())).error().starts_with("invalid mesh node list: "));
  ScriptedReply cut = ScriptedReply::json(200, "[" + pc::write_mesh_node_summary((*list)[0]) + "]");
  cut.close_after = 120;
  cloud_.script("GET /v1/mesh/nodes", cut);
  EXPECT_TRUE(run(list_cloud_mesh_nodes_inner(state())).error().starts_with("list mesh nodes failed: "));
  EXPECT_EQ(cache_text(), before);
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, "[]"));
  ASSERT_TRUE(run(list_cloud_mesh_nodes_inner(state())));
  EXPECT_EQ(cache_text(), "[]");
}

TEST_F(CloudMeshCommands, ADamagedCacheIsKeptAsideAndReadsAsAbsent) {
  EXPECT_FALSE(connect::read_mesh_peers_cache(file("")).has_value());
  signed_in();
  const auto list = run(list_cloud_mesh_nodes_inner(state()));
  ASSERT_TRUE(list);
  EXPECT_EQ(connect::read_mesh_peers_cache(state().data_dir), *list);
  test::put_file(file("mesh_peers_cache.json"), "[{\"device_id\":");
  EXPECT_FALSE(connect::read_mesh_peers_cache(state().data_dir).has_value());
  EXPECT_FALSE(fs::exists(file("mesh_peers_cache.json")));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(state().data_dir)) {
    if (e.path().filename().string().starts_with("mesh_peers_cache.json.damaged-")) ++kept;
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(CloudMeshCommands, PolicyRefreshStoresTheCheckedLease) {
  signed_in();
  cloud_.set_policy("ann@example.test", R"({"plan":"pro"})");
  const auto view = run(refresh_cloud_policy_inner(state()));
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->lease);
  EXPECT_EQ(view->lease->device_id, state().device_id);
  EXPECT_EQ(view->lease->policy.text(), R"({"plan":"pro"})");
  EXPECT_EQ(stored_account(), *view);
  EXPECT_EQ(state().account.active_lease(), view->lease);
}

TEST_F(CloudMeshCommands, APolicyLeaseThatFailsItsCheckChangesNothing) {
  const auto before = signed_in();
  state().account.set_active_lease(before.lease);
  const auto answer = [&](auto edit, std::string_view seed) {
    pc::CloudPolicyRefreshResponse r;
    r.user_id = "user-1";
    r.display_name = "New name";
    r.policy = *json::RawJson::parse("{}");
    r.lease = login_.lease;
    edit(r.lease);
    EXPECT_TRUE(pc::sign_device_mesh_lease(r.lease, seed));
    return pc::write_cloud_json(r);
  };
  const std::string own_seed = cloud_.authority_seed_hex();
  const std::string other_seed(64, '5');
  const struct {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"other device", answer([](auto& l) { l.device_id = "someone-else"; }, own_seed),
       "LEASE_INVALID: lease names another device"},
      {"other key", answer([](auto& l) { l.public_key_hex = std::string(64, 'd'); }, own_seed),
       "LEASE_INVALID: lease names another device key"},
      {"other authority", answer([](auto&) {}, other_seed), "LEASE_INVALID: "},
      {"expired", answer([&](auto& l) { l.issued_at_ms = 1000; l.expires_at_ms = 2000; }, own_seed),
       "LEASE_INVALID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("GET /v1/mesh/policy", ScriptedReply::json(200, c.body));
    const auto r = run(refresh_cloud_policy_inner(state()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    EXPECT_EQ(stored_account(), before);
    EXPECT_EQ(state().account.active_lease(), before.lease);
  }
}

}  // namespace
}  // namespace tavo::app::commands
