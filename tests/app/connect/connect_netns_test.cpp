// The quiet move of a session from a host's public address to its LAN address, as it
// happens between two devices: the controller in one network namespace, the host in
// another, joined by one LAN segment. The host also has a public address (reached over
// that segment); the session starts there, then the network change makes the controller
// ask the LAN for the host with the real discovery probe, and the host's own responder on
// the standard port answers with its LAN address.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>

#include "../connected_state_fixture.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/remote_app_state.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "app/commands/command_test_support.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::connect {
namespace {

constexpr const char* kPin = "246810";
constexpr const char* kPublicIp = "198.51.100.2";  // no private address: a WAN session
constexpr const char* kLanIp = "192.168.77.2";

std::shared_ptr<remote::client::TrpRemoteClient> stored(RemoteAppState& state, const std::string& host_id) {
  return state.clients->find(host_id);
}

TEST(SilentUpgradeAcrossNamespaces, AWanSessionMovesToTheAddressTheHostsResponderGives) {
  TAVO_NETNS_OR_SKIP(controller_ns, "upg-ctl");
  TAVO_NETNS_OR_SKIP(host_ns, "upg-host");
  ASSERT_EQ(test::connect_veth(*controller_ns, "lan0", "192.168.77.1/24", *host_ns, "lan0", std::string(kLanIp) + "/24"),
            "");
  ASSERT_EQ(host_ns->ip({"addr", "add", std::string(kPublicIp) + "/32", "dev", "lo"}), "");
  ASSERT_EQ(controller_ns->ip({"route", "add", std::string(kPublicIp) + "/32", "via", kLanIp}), "");

  test::TempDir dir{"tavo-upgrade-ns"};
  test::NsRuntime host_rt(*host_ns);
  test::NsRuntime controller_rt(*controller_ns);
  RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  o.adjust_agent_host = [&](LocalAgentHostConfig& c) { c.home = dir.path() / "host-home"; };
  auto host = RemoteAppState::build(dir.path() / "host", std::move(o));
  host->agent_host->set_security_pin(kPin);
  host->agent_host->set_security_options(std::nullopt, false, std::nullopt);
  std::uint16_t port = 0;
  // Every address of the host's namespace, and the discovery responder on its standard port.
  host_rt.with_current([&] { port = host->agent_host->start_lan_listener(0); });
  ASSERT_NE(port, 0);

  // Bounds a loaded machine's discovery answer and LAN handshake fit in (both end as soon
  // as the answer or the session is there).
  auto controller = test::isolated_state(dir.path() / "controller", SilentUpgradeLimits{600, std::chrono::seconds(20)});
  auto handles = std::make_shared<commands::CommandHandles>();
  handles->set_state(controller);
  const commands::CommandDispatcher dispatcher(handles, commands::built_sync_bodies(), commands::built_async_bodies());
  auto call = [&](std::string_view name, const std::string& payload) {
    return test::answer_text(test::run_async_command(dispatcher, name, payload, controller_rt.runtime().executor()));
  };

  const std::string wan = std::string(kPublicIp) + ":" + std::to_string(port);
  const std::string view = call("connect_remote_host", R"({"addr":")" + wan + R"(","securityPin":")" + kPin +
                                                           R"(","remember":true})");
  ASSERT_FALSE(view.starts_with("ERR")) << view;
  const auto old = stored(*controller, host->device_id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->address(), wan);

  // Without a network change a WAN session stays where it is.
  EXPECT_EQ(call("try_silent_upgrade_connection", R"({"hostId":")" + host->device_id + R"("})"), "null");
  EXPECT_EQ(stored(*controller, host->device_id), old);

  // The saved PIN of the bookmark reaches the LAN address, in one call.
  const std::string moved =
      call("try_silent_upgrade_connection", R"({"hostId":")" + host->device_id + R"(","nicChanged":true})");
  ASSERT_NE(moved, "null");
  ASSERT_FALSE(moved.starts_with("ERR")) << moved;
  const auto lan = std::string(kLanIp) + ":" + std::to_string(port);
  EXPECT_EQ(boost::json::parse(moved).at("addr").as_string(), lan);
  const auto fresh = stored(*controller, host->device_id);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->address(), lan);
  EXPECT_TRUE(fresh->is_connected());
  EXPECT_EQ(fresh->host_identity_key(), old->host_identity_key());
  EXPECT_FALSE(old->is_connected()) << "the WAN session is closed once the LAN one took over";
  EXPECT_TRUE(test::eventually([&] { return host->agent_host->active_controller_count() == 1; }));

  // On the LAN now: a later call only refreshes the fast path.
  EXPECT_EQ(call("try_silent_upgrade_connection", R"({"hostId":")" + host->device_id + R"(","nicChanged":true})"),
            "null");
  EXPECT_EQ(stored(*controller, host->device_id), fresh);

  for (const auto& c : controller->clients->take_all()) c->disconnect();
  host->agent_host->stop_lan_listener();
}

}  // namespace
}  // namespace tavo::app::connect
