// Agent connects through the user's private node: the test relay in its self-hosted mode
// is the node, our host program stands by on it (announced in its directory, a slot in
// its room). A peer of the directory is reached by its id; with the directory refusing to
// list, a nine-digit code reaches the host in the room of that code.
#include <gtest/gtest.h>

#include "app/mcp/gateway_switch.hpp"
#include "app/agent/backend_host.hpp"
#include "mcp_host_fixture.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "support/agent_host_process.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::app::agent {
namespace {

namespace pc = proto::cloud;
using namespace std::chrono_literals;

constexpr const char* kNodeKey = "private-node-key-1";
constexpr const char* kStandbyId = "agent-host-mcp";
constexpr const char* kStandbyPin = "246810";

std::shared_ptr<const test::TestCa> node_ca() {
  static const auto ca = std::make_shared<const test::TestCa>("TaVo Test Private Node Root");
  return ca;
}

test::TestRelayOptions node_options() {
  test::TestRelayOptions o;
  o.ca = node_ca();
  o.self_hosted_key = kNodeKey;
  return o;
}

class PrivateNodeConnect : public test::McpHostFixture {
 protected:
  void SetUp() override {
    McpHostFixture::SetUp();
    test::trust_only_test_ca(dir_, node_ca()->root_pem());
    state().account.set_standby(StandbySelfHostedConfig{relay_.base_url(), "", std::string(kNodeKey)});
    host_ = AppMcpBackendHost::app_bound(state_);
  }
  void TearDown() override {
    McpHostFixture::TearDown();
    standby_.clear();
  }

  /// Our host program standing by on the node; true once it announced itself and waits in
  /// the room of its code.
  bool start_standby() {
    const auto home = dir_.path() / kStandbyId;
    std::filesystem::create_directories(home);
    auto host = test::HostProcess::start(home / "data",
                                         {"--no-approval", "--device-id", kStandbyId, "--standby-node",
                                          relay_.base_url(), "--standby-key", kNodeKey},
                                         {"SSL_CERT_FILE=" + (dir_.path() / "ca.pem").string(),
                                          "SSL_CERT_DIR=" + dir_.path().string()});
    if (!host || host->child->read_line(20s) != "standby started") return false;
    standby_.push_back(std::move(*host));
    const std::string room = pc::derive_peer_code(kStandbyId);
    return relay_.wait_for(
        [&](const test::RelayRecord& r) {
          bool announced = false;
          for (const auto& c : r.self_hosted_calls) announced = announced || c.status == 200;
          bool waiting = false;
          for (const auto& j : r.joins) waiting = waiting || (j.sid == room && j.role == "host" && j.status == 101);
          return announced && waiting;
        },
        30s);
  }

  test::TestRelay relay_{node_options()};
  std::vector<test::HostProcess> standby_;
  std::shared_ptr<AppMcpBackendHost> host_;
};

TEST_F(PrivateNodeConnect, APeerOfTheNodesDirectoryIsReachedByItsId) {
  ASSERT_TRUE(start_standby());
  state().mcp_one_time_pins->add(kStandbyId, kStandbyPin);
  auto client = on_runtime(host_->connect_authorized_device(kStandbyId));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), kStandbyId);
  EXPECT_EQ(host_->get_connected_client(kStandbyId), *client);
}

TEST_F(PrivateNodeConnect, ANineDigitCodeTheDirectoryCannotNameReachesItsRoom) {
  ASSERT_TRUE(start_standby());
  relay_.script_peer_lists({500});
  const std::string code = pc::derive_peer_code(kStandbyId);
  const std::string typed = code.substr(0, 3) + "-" + code.substr(3, 3) + " " + code.substr(6);
  state().mcp_one_time_pins->add(typed, kStandbyPin);
  auto client = on_runtime(host_->connect_authorized_device(typed));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->host_id(), kStandbyId);
  EXPECT_TRUE((*client)->via_relay());
}

}  // namespace
}  // namespace tavo::app::agent
