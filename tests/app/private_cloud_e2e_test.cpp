// The private cloud with real peers: the test relay in its self-hosted mode is the private
// node; our local host runs as its own program with the standby worker on that node; our
// application state is the controller. Setting the private cloud checks the key at the
// node (its refusals leave nothing stored); the host announces itself and keeps a slot in
// the room of its peer code; the controller lists it and reaches it in that room; a host
// of another id waiting in that room is closed; the host's stop takes its idle slot out of
// the room. Every directory request carries the key in its header and no query.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "support/agent_host_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;

constexpr const char* kNodeAccessKey = "private-node-key-1";
constexpr const char* kStandbyHostId = "agent-host-e2e";
constexpr const char* kStandbyHostPin = "246810";
constexpr const char* kPeerAnnounceRoute = "POST /v1/self-hosted/announce";

std::shared_ptr<const TestCa> private_node_ca() {
  static const auto ca = std::make_shared<const TestCa>("TaVo Test Private Node Root");
  return ca;
}

TestRelayOptions private_node_options() {
  TestRelayOptions o;
  o.ca = private_node_ca();
  o.self_hosted_key = kNodeAccessKey;
  return o;
}

std::size_t accepted_host_joins(const RelayRecord& record, const std::string& room) {
  std::size_t n = 0;
  for (const auto& join : record.joins) n += join.sid == room && join.role == "host" && join.status == 101 ? 1 : 0;
  return n;
}

class PrivateCloudEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process and the host program trust the test CA only.
    trust_only_test_ca(dir_, private_node_ca()->root_pem());
    auto rt = Runtime::create(2, "private-cloud-controller");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    handles_->set_state(state_);
  }

  void TearDown() override {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
    hosts_.clear();
    rt_.reset();
  }

  /// Our host program standing by on the node, as `device_id` (in `room` when given).
  HostProcess& start_standby_host(const std::string& device_id, std::optional<std::string> room = std::nullopt) {
    std::vector<std::string> extra{"--no-approval", "--device-id", device_id, "--standby-node", relay_.base_url(),
                                   "--standby-key", kNodeAccessKey};
    if (room) extra.insert(extra.end(), {"--standby-room", *room});
    const auto home = dir_.path() / device_id;
    std::filesystem::create_directories(home);
    auto host = HostProcess::start(home / "data", std::move(extra),
                                   {"SSL_CERT_FILE=" + (dir_.path() / "ca.pem").string(),
                                    "SSL_CERT_DIR=" + dir_.path().string()});
    if (!host) throw std::runtime_error("the host program did not start");
    const auto line = host->child->read_line(20s);
    if (line != "standby started") throw std::runtime_error("no standby: " + line.value_or("<nothing>"));
    hosts_.push_back(std::move(*host));
    return hosts_.back();
  }

  std::string call(std::string_view name, const boost::json::object& payload) {
    return answer_text(run_async_command(dispatcher_, name, boost::json::serialize(payload), rt_->executor()));
  }

  std::string set_config(const std::string& node, const std::string& key) {
    return call("set_private_cloud_config", {{"nodeAddr", node}, {"accessKey", key}});
  }

  std::string connect_room(const std::string& room) {
    return call("connect_self_hosted_room_node",
                {{"wsUrl", relay_.base_url()}, {"roomId", room}, {"accessToken", kNodeAccessKey}, {"securityPin", kStandbyHostPin}});
  }

  /// Whether the standby host announced itself and keeps a slot in `room` (30 s at most).
  bool standby_ready(const std::string& room) {
    return relay_.wait_for(
        [&](const RelayRecord& r) {
          bool announced = false;
          for (const auto& c : r.self_hosted_calls)
            announced = announced || (c.route == kPeerAnnounceRoute && c.status == 200);
          return announced && accepted_host_joins(r, room) >= 1;
        },
        30s);
  }

  std::size_t registered_clients() {
    return state_->clients->size();
  }

  TempDir dir_;
  TestRelay relay_{private_node_options()};
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<app::RemoteAppState> state_ = isolated_state(dir_.path() / "phone");
  std::shared_ptr<app::commands::CommandHandles> handles_ = std::make_shared<app::commands::CommandHandles>();
  app::commands::CommandDispatcher dispatcher_{handles_, app::commands::built_sync_bodies(),
                                               app::commands::built_async_bodies()};
  std::vector<HostProcess> hosts_;
};

TEST_F(PrivateCloudEndToEnd, SettingThePrivateCloudChecksTheKeyAtTheNodeFirst) {
  const auto standby_file = state_->data_dir / rc::kStandbySelfHostedFile;
  relay_.script_peer_lists({401, 429});
  struct Row {
    std::string node;
    std::string key;
    std::string error;
  };
  const Row refused[] = {
      {relay_.base_url(), kNodeAccessKey, std::string(rc::kSelfHostedKeyRefused)},     // scripted 401
      {relay_.base_url(), kNodeAccessKey, std::string(rc::kSelfHostedRateLimited)},    // scripted 429
      {relay_.base_url(), "wrong-key-123", std::string(rc::kSelfHostedKeyRefused)},
      {"", kNodeAccessKey, "private cloud node address cannot be empty"},
      {"ws://192.0.2.10:17690", kNodeAccessKey, std::string(rc::kSelfHostedTlsRequired)},
      {relay_.base_url(), "short", "自建节点连接密钥（Access Key）长度不能少于 8 位"},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(set_config(row.node, row.key), "ERR " + row.error) << row.node << " " << row.key;
    EXPECT_FALSE(std::filesystem::exists(standby_file));
  }
  // Only the first three reached the node.
  EXPECT_EQ(relay_.record().self_hosted_calls.size(), 3u);

  const auto status = set_config(relay_.base_url() + "/", kNodeAccessKey);
  const std::string expected =
      boost::json::serialize(boost::json::object{{"enabled", true},
                                                 {"ws_url", relay_.base_url()},
                                                 {"has_key", true},
                                                 {"peer_code", pc::derive_peer_code(state_->device_id)},
                                                 {"device_id", state_->device_id}});
  EXPECT_EQ(status, expected);
  EXPECT_EQ(CommandCaller(state_)("get_private_cloud_config"), expected);
  rc::SelfHostedAuthorities files_only;
  const auto saved = rc::load_standby_self_hosted(files_only, state_->data_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->room_id, pc::derive_peer_code(state_->device_id));
  EXPECT_EQ(saved->access_token, kNodeAccessKey);
  // The node's authority is trusted once the file holds it.
  EXPECT_TRUE(state_->cloud_caches->self_hosted_authorities.trusts(relay_.base_url()));
  for (const auto& c : relay_.record().self_hosted_calls) EXPECT_FALSE(c.had_query) << c.route;
}

TEST_F(PrivateCloudEndToEnd, TheStandbyHostIsListedAndReachedInTheRoomOfItsPeerCode) {
  EXPECT_EQ(call("list_private_cloud_peers", {}), "[]");  // no private cloud: no request
  EXPECT_TRUE(relay_.record().self_hosted_calls.empty());

  start_standby_host(kStandbyHostId);
  const std::string room = pc::derive_peer_code(kStandbyHostId);
  ASSERT_TRUE(standby_ready(room));
  ASSERT_EQ(set_config(relay_.base_url(), kNodeAccessKey).substr(0, 4), "{\"en");

  const auto listed = call("list_private_cloud_peers", {});
  const auto peers = boost::json::parse(listed);
  ASSERT_TRUE(peers.is_array()) << listed;
  ASSERT_EQ(peers.as_array().size(), 1u) << listed;
  const auto& peer = peers.as_array()[0].as_object();
  EXPECT_EQ(peer.at("device_id").as_string(), kStandbyHostId);
  EXPECT_EQ(peer.at("user_id").as_string(), pc::private_node_scope_id(std::string_view(kNodeAccessKey)));
  EXPECT_FALSE(peer.contains("public_key_hex"));
  EXPECT_TRUE(peer.at("requires_pin").as_bool());

  // The code as a user types it.
  const std::string typed = room.substr(0, 3) + " " + room.substr(3, 3) + "-" + room.substr(6);
  const auto first = connect_room(typed);
  ASSERT_EQ(first.substr(0, 2), "{\"") << first;
  const auto view = boost::json::parse(first).as_object();
  EXPECT_EQ(view.at("host_id").as_string(), kStandbyHostId);
  EXPECT_EQ(view.at("transport_kind").as_string(), "self_hosted_relay");
  EXPECT_EQ(registered_clients(), 1u);
  // The session's lease is found by the code however it was typed.
  EXPECT_TRUE(state_->session_leases.lookup_authorized_session_lease(room));

  // Paired: the worker opens the next slot in the room, which a second connect reaches;
  // it replaces the first session.
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return accepted_host_joins(r, room) >= 2; }, 30s));
  const auto second = connect_room(room);
  ASSERT_EQ(second.substr(0, 2), "{\"") << second;
  EXPECT_EQ(registered_clients(), 1u);

  for (const auto& c : relay_.record().self_hosted_calls) EXPECT_FALSE(c.had_query) << c.route;
}

// Not in the cached peer list: the node's directory and the room of the code are raced,
// and whichever reaches the host first gives the session.
TEST_F(PrivateCloudEndToEnd, APeerCodeTheCacheDoesNotHoldIsReachedThroughTheNode) {
  start_standby_host(kStandbyHostId);
  const std::string room = pc::derive_peer_code(kStandbyHostId);
  ASSERT_TRUE(standby_ready(room));
  ASSERT_EQ(set_config(relay_.base_url(), kNodeAccessKey).substr(0, 4), "{\"en");

  const std::string typed = " " + room.substr(0, 3) + "-" + room.substr(3, 3) + " " + room.substr(6);
  const auto answer = call("connect_private_cloud_peer_id", {{"peerId", typed}, {"securityPin", kStandbyHostPin}});
  ASSERT_EQ(answer.substr(0, 2), "{\"") << answer;
  const auto view = boost::json::parse(answer).as_object();
  EXPECT_EQ(view.at("host_id").as_string(), kStandbyHostId);
  const std::string kind(view.at("transport_kind").as_string());
  EXPECT_TRUE(kind == "self_hosted_relay" || kind == "direct_p2p") << kind;
  EXPECT_EQ(registered_clients(), 1u);
  const auto lease = state_->session_leases.lookup_authorized_session_lease(kStandbyHostId);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->peer_code, room);
  EXPECT_EQ(lease->mesh_node, std::nullopt);
}

TEST_F(PrivateCloudEndToEnd, AHostOfAnotherIdWaitingInThePeerCodeRoomIsClosed) {
  const std::string room = pc::derive_peer_code(kStandbyHostId);
  start_standby_host("impostor-host", room);
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return accepted_host_joins(r, room) >= 1; }, 30s));

  const auto answer = connect_room(room);
  EXPECT_TRUE(answer.starts_with("ERR HOST_IDENTITY_MISMATCH: ")) << answer;
  EXPECT_EQ(registered_clients(), 0u);
  // The impostor's session in the room is over.
  EXPECT_TRUE(relay_.wait_for(
      [&](const RelayRecord& r) {
        for (const auto& s : r.sessions)
          if (s.sid == room && s.paired && !s.ended) return false;
        return true;
      },
      30s));
}

TEST_F(PrivateCloudEndToEnd, StoppingTheStandbyTakesItsIdleSlotOutOfTheRoom) {
  HostProcess& host = start_standby_host(kStandbyHostId);
  const std::string room = pc::derive_peer_code(kStandbyHostId);
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return accepted_host_joins(r, room) >= 1; }, 30s));
  // An idle slot waits silently for its controller.
  ASSERT_EQ(relay_.record().session(room)->host_bytes_unpaired, 0u);
  host.child->signal(SIGUSR2);
  ASSERT_EQ(host.child->read_line(20s), "standby stopped");
  // The slot closes its leg: its closing bytes reach the relay, which holds them for a
  // controller that never came.
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return r.session(room)->host_bytes_unpaired > 0; }, 30s));
  // A controller in the room now meets the closed leg, not the host; no new slot opens.
  const auto answer = connect_room(room);
  EXPECT_TRUE(answer.starts_with("ERR ")) << answer;
  EXPECT_EQ(registered_clients(), 0u);
  EXPECT_EQ(accepted_host_joins(relay_.record(), room), 1u);
}

}  // namespace
}  // namespace tavo::test
