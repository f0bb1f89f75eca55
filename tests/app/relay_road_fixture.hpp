#pragma once
// The official relay road with real peers, shared by its tests: one test CA for the test
// cloud and the test relay attached to it; our local host hosting (PIN, no approval) with
// our real mesh agent registered on that cloud over wss, spawned as the application spawns
// it; a signed-in controller device on a runtime of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/relay_cert_fixture.hpp"
#include "remote/net/relay_meter.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;
using rc::agent_test::eventually;

inline constexpr const char* kAccount = "owner@example.com";
inline constexpr const char* kHostDevice = "dev-relay-host";
inline constexpr const char* kControllerDevice = "dev-relay-controller";
inline constexpr const char* kHostPin = "246810";
inline constexpr const char* kReceiptRoute = "POST /v1/relay/client-receipt";

/// One CA for the cloud and the relay, and for every test of this process: the host and
/// the agent dial with the process-wide TLS settings, which are built once.
inline std::shared_ptr<const TestCa> relay_open_ca() {
  static const auto ca = std::make_shared<const TestCa>("TaVo Test Relay Open Root");
  return ca;
}

inline TestCloudOptions relay_open_cloud_options() {
  TestCloudOptions o;
  o.ca = relay_open_ca();
  return o;
}

inline TestRelayOptions relay_open_relay_options() {
  TestRelayOptions o;
  o.ca = relay_open_ca();
  return o;
}

/// The receipts the cloud took for `sid`, as sent.
inline std::vector<pc::RelayTrafficReceiptRequest> receipts_for(const TestCloud& cloud, const std::string& sid) {
  std::vector<pc::RelayTrafficReceiptRequest> out;
  for (const auto& request : cloud.requests_to(kReceiptRoute)) {
    auto receipt = pc::read_cloud_reply<pc::RelayTrafficReceiptRequest>(request.body);
    EXPECT_TRUE(receipt) << request.body;
    if (receipt && receipt->session_id == sid) out.push_back(*receipt);
  }
  return out;
}

/// Signs `device_id` (named after itself) in to `account` on `cloud`.
inline pc::CloudLoginResponse sign_in_as(TestCloud& cloud, const std::string& account, const std::string& device_id) {
  TestDevice device;
  device.device_id = device_id;
  device.device_name = device_id;
  return cloud.sign_in_device(account, device);
}

/// Our local host as device `device_id`, hosting with kHostPin and no approval, its
/// folders under `root/folder`, its discovery responder on a port of the system's choosing.
inline std::shared_ptr<app::LocalAgentHostBackend> make_pin_host(
    const std::filesystem::path& root, const std::string& device_id, const std::string& name, const std::string& folder,
    std::shared_ptr<remote::cloud::CloudCaches> caches = nullptr) {
  app::LocalAgentHostConfig c;
  if (caches) {
    // As the program does: the host's dials, UDP paths and advertised multiplexer are
    // those of the device's cloud side.
    c.server_options.net_caches = caches->net;
    c.server_options.udp_paths = caches->udp_paths;
    c.server_options.host_mux = caches->host_mux;
  }
  c.device_id = device_id;
  c.device_name = name;
  c.staging_dir = root / (folder + "-data") / "staging";
  c.home = root / (folder + "-home");
  c.discovery_port = 0;
  auto host = app::LocalAgentHostBackend::create(std::move(c));
  host->set_security_pin(kHostPin);
  host->set_security_options(std::nullopt, false, std::nullopt);
  return host;
}

/// How a hosting phone with a PIN registers with the mesh, announcing no LAN port.
inline app::MeshDeviceRegistration pin_host_registration(const std::string& device_id, const std::string& name) {
  app::MeshDeviceRegistration r;
  r.device_id = device_id;
  r.display_name = name;
  r.os_platform = "ios";
  r.requires_pin = true;
  return r;
}

inline std::size_t host_joins(const RelayRecord& record, const std::string& sid) {
  std::size_t n = 0;
  for (const auto& join : record.joins) n += join.sid == sid && join.role == "host" ? 1 : 0;
  return n;
}

class RelayRoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_only_test_ca(dir_, relay_open_ca()->root_pem());
    controller_ = std::make_shared<remote::client::ControllerContext>(dir_.path() / "controller");
    controller_->net = controller_caches_->net;

    cloud_.add_account(kAccount, "pass-word-1", "Owner");
    cloud_.attach_relay(relay_);
    // What a sign-in to this cloud does: its configured key is the one in force.
    (void)rc::use_cloud_authority_of(cloud_.base_url());
    controller_token_ = sign_in(kControllerDevice).access_token;

    auto rt = Runtime::create(2, "relay-open-controller");
    ASSERT_TRUE(rt) << rt.error();
    controller_rt_ = std::move(*rt);
    start_host_device();
  }

  void TearDown() override {
    if (session_) session_->disconnect();
    session_.reset();
    controller_rt_.reset();
    stop_host_device();
  }

  pc::CloudLoginResponse sign_in(const std::string& device_id) { return sign_in_as(cloud_, kAccount, device_id); }

  std::shared_ptr<app::LocalAgentHostBackend> make_pin_host(
      const std::string& device_id, const std::string& name, const std::string& folder,
      std::shared_ptr<remote::cloud::CloudCaches> caches = nullptr) {
    return test::make_pin_host(dir_.path(), device_id, name, folder, std::move(caches));
  }

  /// The host device: our local host hosting (PIN, no approval) and our mesh agent,
  /// spawned as the application spawns it, on the test's runtime.
  void start_host_device() {
    host_ = make_pin_host(kHostDevice, "Relay Host", "host", host_caches_);
    const auto login = sign_in(kHostDevice);
    app::MeshDeviceRegistration r = pin_host_registration(kHostDevice, "Relay Host");
    // No LAN port is announced: the host is reached through the relay only, and the agent
    // gathers no addresses from this machine's network.
    agent_ = host_runtime_.within([&] {
      EXPECT_NE(host_->start_lan_listener(0, "127.0.0.1"), 0);
      return app::spawn_cloud_mesh_agent(host_caches_, cloud_.base_url(), login.access_token, std::move(r), host_);
    });
    host_token_ = login.access_token;
  }

  /// Ends the agent (its Close reaches the cloud), stops hosting (which ends the relay legs),
  /// waits until every task that served the host let go of it (a relay open's task holds
  /// it until its last receipt is sent) and joins the runtime: nothing of the host device
  /// runs afterwards. Idempotent.
  void stop_host_device() {
    if (!agent_) return;
    agent_->shutdown();
    EXPECT_TRUE(eventually([&] { return !cloud_.signal_connected(kHostDevice); }));
    host_->stop_lan_listener();
    EXPECT_TRUE(eventually([&] { return host_.use_count() == 1; }, 30s)) << host_.use_count();
    host_runtime_.join();
    agent_.reset();
    host_.reset();
  }

  template <class T>
  T on_controller(asio::awaitable<T> work) {
    auto done = asio::co_spawn(asio::make_strand(controller_rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  /// The controller's ask for a relay session to the host, through the cloud's route.
  Result<pc::RelaySessionTicket> open_relay_session() {
    auto cloud = rc::CloudClient::create(&controller_caches_->http_clients, cloud_.base_url());
    if (!cloud) return fail(cloud.error());
    rc::RelaySessionAsk ask;
    ask.target_device_id = kHostDevice;
    ask.controller_device_id = kControllerDevice;
    ask.controller_device_name = "Relay Controller";
    ask.controller_os = "linux";
    return on_controller(rc::open_relay_session_smart_with_controller(*cloud, controller_token_, std::move(ask)));
  }

  Result<remote::client::TrpRemoteClient::Ptr> connect_through(const pc::RelaySessionTicket& ticket) {
    remote::client::ConnectRequest r;
    r.controller = controller_;
    r.address = pc::RelaySessionTicket::controller_ws_url(ticket);
    r.client_name = "Relay Controller";
    r.client_platform = "linux";
    r.secret.emplace(kHostPin);
    r.expected_host_id = host_->host_identity().host_id;
    r.timings.first_event = 10s;
    return on_controller(remote::client::TrpRemoteClient::connect_via_relay_with_account(std::move(r), 1));
  }

  bool host_online() {
    return eventually([&] { return agent_->is_online(); }, 20s) &&
           eventually([&] { return cloud_.signal_connected(kHostDevice); }, 20s);
  }

  TempDir dir_{"tavo-relay-open"};
  TestRelay relay_{relay_open_relay_options()};  // outlives the cloud it is attached to
  TestCloud cloud_{relay_open_cloud_options()};
  // The test cloud is a cloud this device trusts, with its authority key configured.
  rc::cloud_test::ScopedTrustedClouds trusted_{{{cloud_.base_url(), cloud_.authority_pubkey_hex()}}};
  rc::agent_test::AgentRuntime host_runtime_;
  std::shared_ptr<app::LocalAgentHostBackend> host_;
  std::shared_ptr<app::CloudMeshHandle> agent_;
  std::string host_token_;
  std::string controller_token_;
  /// The controller's pinned keys (of dir_/controller), tickets and waits for a PIN.
  std::shared_ptr<remote::client::ControllerContext> controller_;
  /// Each device's cloud caches.
  const std::shared_ptr<rc::CloudCaches> controller_caches_ = std::make_shared<rc::CloudCaches>();
  const std::shared_ptr<rc::CloudCaches> host_caches_ = std::make_shared<rc::CloudCaches>();
  std::unique_ptr<Runtime> controller_rt_;
  remote::client::TrpRemoteClient::Ptr session_;
};

}  // namespace tavo::test
