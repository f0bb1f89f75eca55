// A relay session the cloud opens, end to end: our local host registered through our real
// mesh agent (the application's own spawn, with its hosting hooks) on the test cloud over
// wss, the test relay attached to that cloud, and our controller asking the cloud for a
// relay session as the controller's code does. The cloud pushes "relay_open" with the
// relay's certificate; the host's agent admits it under the cloud's configured authority
// key and serves the leg; the controller works through the relay end-to-end encrypted; the
// end of the session reaches the cloud as the host's one closing receipt. Relay opens
// whose certificate the host cannot verify dial nothing and report nothing.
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
#include "base/runtime.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/relay_cert_fixture.hpp"
#include "remote/net/relay_meter.hpp"
#include "remote/vault/pinned_hosts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;
using rc::agent_test::eventually;

constexpr const char* kAccount = "owner@example.com";
constexpr const char* kHostDevice = "dev-relay-host";
constexpr const char* kControllerDevice = "dev-relay-controller";
constexpr const char* kHostPin = "246810";
constexpr const char* kReceiptRoute = "POST /v1/relay/client-receipt";

/// One CA for the cloud and the relay, and for every test of this process: the host and
/// the agent dial with the process-wide TLS settings, which are built once.
std::shared_ptr<const TestCa> relay_open_ca() {
  static const auto ca = std::make_shared<const TestCa>("TaVo Test Relay Open Root");
  return ca;
}

TestCloudOptions relay_open_cloud_options() {
  TestCloudOptions o;
  o.ca = relay_open_ca();
  return o;
}

TestRelayOptions relay_open_relay_options() {
  TestRelayOptions o;
  o.ca = relay_open_ca();
  return o;
}

/// The receipts the cloud took for `sid`, as sent.
std::vector<pc::RelayTrafficReceiptRequest> receipts_for(const TestCloud& cloud, const std::string& sid) {
  std::vector<pc::RelayTrafficReceiptRequest> out;
  for (const auto& request : cloud.requests_to(kReceiptRoute)) {
    auto receipt = pc::read_cloud_reply<pc::RelayTrafficReceiptRequest>(request.body);
    EXPECT_TRUE(receipt) << request.body;
    if (receipt && receipt->session_id == sid) out.push_back(*receipt);
  }
  return out;
}

std::size_t host_joins(const RelayRecord& record, const std::string& sid) {
  std::size_t n = 0;
  for (const auto& join : record.joins) n += join.sid == sid && join.role == "host" ? 1 : 0;
  return n;
}

class RelayOpenEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process trusts the test CA only: the system store of the TLS settings is this
    // file, and the cloud's HTTP clients take it as their extra anchors.
    put_file(dir_.path() / "ca.pem", relay_open_ca()->root_pem());
    ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);
    auto trust = rc::cloud_trust_settings();
    trust.extra_ca_file = (dir_.path() / "ca.pem").string();
    rc::set_cloud_trust_settings(std::move(trust));
    rc::reset_cloud_http_clients();
    remote::vault::init_global_pinned_hosts(dir_.path() / "controller");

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

  pc::CloudLoginResponse sign_in(const std::string& device_id) {
    TestDevice device;
    device.device_id = device_id;
    device.device_name = device_id;
    return cloud_.sign_in_device(kAccount, device);
  }

  /// The host device: our local host hosting (PIN, no approval) and our mesh agent,
  /// spawned as the application spawns it, on the test's runtime.
  void start_host_device() {
    app::LocalAgentHostConfig c;
    c.device_id = kHostDevice;
    c.device_name = "Relay Host";
    c.staging_dir = dir_.path() / "host-data" / "staging";
    c.home = dir_.path() / "host-home";
    c.discovery_port = 0;
    host_ = app::LocalAgentHostBackend::create(std::move(c));
    host_->set_security_pin(kHostPin);
    host_->set_security_options(std::nullopt, false, std::nullopt);
    const auto login = sign_in(kHostDevice);
    app::MeshDeviceRegistration r;
    r.device_id = kHostDevice;
    r.display_name = "Relay Host";
    r.os_platform = "ios";
    r.requires_pin = true;
    // No LAN port is announced: the host is reached through the relay only, and the agent
    // gathers no addresses from this machine's network.
    agent_ = host_runtime_.within([&] {
      EXPECT_NE(host_->start_lan_listener(0, "127.0.0.1"), 0);
      return app::spawn_cloud_mesh_agent(cloud_.base_url(), login.access_token, std::move(r), host_);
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
    auto cloud = rc::CloudClient::create(cloud_.base_url());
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
  std::unique_ptr<Runtime> controller_rt_;
  remote::client::TrpRemoteClient::Ptr session_;
};

TEST_F(RelayOpenEndToEnd, TheCloudsRelaySessionCarriesAWholeSessionAndEndsInOneClosingReceipt) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");

  auto ticket = open_relay_session();
  ASSERT_TRUE(ticket) << ticket.error();
  const std::string sid = ticket->session_id;
  // The host's agent admitted the cloud's open and dialled the relay as host.
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return host_joins(r, sid) == 1; }, 20s));
  // The leg counts its bytes into the session's meter.
  const auto meter = remote::net::lookup_relay_byte_meter(sid, "host");
  ASSERT_NE(meter, nullptr);

  auto s = connect_through(*ticket);
  ASSERT_TRUE(s) << s.error();
  session_ = *s;
  EXPECT_TRUE(session_->via_relay());
  EXPECT_TRUE(session_->is_e2ee());
  EXPECT_EQ(session_->host_id(), host_->host_identity().host_id);

  // Targets.
  const proto::messages::TrpRpcRequest list = proto::messages::req::ListTargets{};
  auto targets = on_controller(session_->call_rpc(list, 10));
  ASSERT_TRUE(targets) << targets.error();
  const auto* snapshot = std::get_if<proto::messages::evt::TargetsSnapshot>(&*targets);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_FALSE(snapshot->targets.empty());
  EXPECT_EQ(snapshot->targets[0].id, "primary");

  // Pictures: the host's producer publishes one, the controller's frame store gets it.
  auto subscribed = on_controller(remote::client::subscribe_stream_with_codecs(
      *session_, "primary", 30, {proto::records::VideoFrameCodec::ZlibRgba}));
  ASSERT_TRUE(subscribed) << subscribed.error();
  const std::uint32_t w = 16, h = 8;
  // Away from the LAN pictures travel as RGB565: these opaque colours are exact in it.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const unsigned r = (i * 3) % 32, g = (i * 5) % 64, b = (i * 7 + 1) % 32;
    for (const unsigned v : {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255u})
      pixels.push_back(static_cast<std::uint8_t>(v));
  }
  host_->push_frame_rgba(w, h, 0, std::make_shared<const std::vector<std::uint8_t>>(pixels));
  const auto& store = *session_->media().frame_store();
  ASSERT_TRUE(eventually([&] {
    const auto latest = store.latest();
    return latest && latest->width == w && latest->height == h;
  }, 20s)) << "no picture of the host reached the controller";
  EXPECT_EQ(*store.latest()->rgba, pixels);

  // A file pushed to the host's shared folder arrives whole.
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  put_file(dir_.path() / "upload" / "notes.bin", content);
  auto pushed = on_controller(remote::client::upload_and_push_file_to(
      *session_, "primary", dir_.path() / "upload" / "notes.bin", std::optional<std::string>("/Download/in")));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(slurp(host_->shared_storage_root() / "Download" / "in" / "notes.bin"), content);

  // The controller leaves: the relay closes the host's leg, and the host reports the
  // session's traffic, closed. Everything that held the meter lets go of it: the leg, the
  // periodic receipts, and the relay open's task once its last receipt went out; what the
  // cloud holds then is all the session will send.
  session_->disconnect();
  ASSERT_TRUE(eventually([&] { return meter.use_count() == 1; }, 30s)) << meter.use_count();
  EXPECT_EQ(remote::net::lookup_relay_byte_meter(sid, "host"), nullptr);
  const auto receipts = receipts_for(cloud_, sid);
  std::vector<pc::RelayTrafficReceiptRequest> closing;
  for (const auto& receipt : receipts)
    if (receipt.closed) closing.push_back(receipt);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].role, "host");
  // The receipt carries the meter's totals: the whole session went through the host's
  // leg, and it received more than the file.
  EXPECT_EQ(closing[0].tx_bytes, meter->tx_bytes.load());
  EXPECT_EQ(closing[0].rx_bytes, meter->rx_bytes.load());
  EXPECT_GT(closing[0].tx_bytes, 0u);
  EXPECT_GT(closing[0].rx_bytes, content.size());
  for (const auto& receipt : receipts) {
    EXPECT_EQ(receipt.role, "host");
    EXPECT_LE(receipt.tx_bytes, closing[0].tx_bytes);
    EXPECT_LE(receipt.rx_bytes, closing[0].rx_bytes);
  }
  // Every receipt came with the host's own token.
  for (const auto& request : cloud_.requests_to(kReceiptRoute)) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + host_token_);
  }

  const auto record = relay_.record();
  const auto* relayed = record.session(sid);
  ASSERT_NE(relayed, nullptr);
  EXPECT_TRUE(relayed->paired);
  EXPECT_GT(relayed->controller_to_host, content.size());
  EXPECT_EQ(host_joins(record, sid), 1u);
}

TEST_F(RelayOpenEndToEnd, RelayOpensTheHostCannotVerifyDialNothingAndReportNothing) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  const std::string relay_authority = relay_.base_url();
  struct Case {
    const char* name;
    std::string sid;
    std::optional<pc::OfficialRelayNodeCert> cert;
  };
  const Case cases[] = {
      {"signed by another key", "bad-other-key",
       rc::cloud_test::signed_relay_cert("relay-1", relay_authority, rc::cloud_test::kOtherSeed)},
      {"naming another host", "bad-other-host",
       rc::cloud_test::signed_relay_cert("relay-1", "wss://relay.example.net:443", cloud_.authority_seed_hex())},
      {"expired", "bad-expired",
       rc::cloud_test::signed_relay_cert("relay-1", relay_authority, cloud_.authority_seed_hex(),
                                         rc::cloud_test::Validity::expired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay would take the host's join: only the host's admission stands in the way.
    relay_.allow(c.sid, "host", "tok-" + c.sid);
    const pc::SignalEnvelope open{pc::sig::RelayOpen{c.sid, kHostDevice, relay_.session_url(c.sid), "tok-" + c.sid,
                                                     json::RawJson{}, false, c.cert}};
    ASSERT_TRUE(cloud_.push_signal(kHostDevice, open));
  }
  // The agent reads its messages in order: once the cloud's own open that follows them is
  // served, every one before it was decided.
  auto ticket = open_relay_session();
  ASSERT_TRUE(ticket) << ticket.error();
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return host_joins(r, ticket->session_id) == 1; }, 20s));
  stop_host_device();

  const auto record = relay_.record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_joins(record, c.sid), 0u);
    EXPECT_EQ(record.session(c.sid), nullptr);
    EXPECT_TRUE(receipts_for(cloud_, c.sid).empty());
  }
}

}  // namespace
}  // namespace tavo::test
