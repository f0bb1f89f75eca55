// The UDP hole punch between two devices, each behind a NAT router of its own (nftables
// masquerading; the routers drop what comes unasked, as home routers do):
//   host 192.168.1.2 --- [nat_host] 11.1.0.1 --- pub --- 11.2.0.1 [nat_ctl] --- 192.168.2.2 ctl
// with coturn answering STUN and the test cloud's signalling service on the public side.
// The host's mesh agent answers the punch offer with the mapping of its fast-path socket and
// punches towards the controller's mapping; the controller's probe passes the host's router
// and the reliable UDP stream connects "udp://" through the punched mappings, from the very
// socket whose mapping the controller advertised. The controller asks on a connection of
// its own, and through the broker of its own mesh agent.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/async.hpp"
#include "remote/cloud/punch_test_support.hpp"
#include "remote/cloud/udp_punch.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_fast/wan_discovery.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/ws/tls.hpp"
#include "support/nat_lab.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud::udp_punch_nat_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_test::eventually;
using test::TwoNatLab;
using Addrs = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEmail = "nat-pair@example.com";
constexpr const char* kHost = "dev-host";
constexpr const char* kController = "dev-ctl";
constexpr std::uint16_t kHostTrpPort = 7000;

std::string stun_server(const char* address) { return std::string(address) + ":" + TwoNatLab::kStunPort; }

bool sent(const test::SignalRecord& r, std::string_view type) {
  const std::string needle = "\"type\":\"" + std::string(type) + "\"";
  return std::any_of(r.messages.begin(), r.messages.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; });
}

// The port of the controller's advertised "udp://" mapping on its router.
std::optional<std::uint16_t> advertised_port(const Addrs& controller_addrs) {
  const std::string prefix = std::string("udp://") + TwoNatLab::kCtlNatPublicAddress + ":";
  for (const auto& a : controller_addrs) {
    if (a.starts_with(prefix)) return static_cast<std::uint16_t>(std::stoul(a.substr(prefix.size())));
  }
  return std::nullopt;
}

class UdpPunchNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PROGRAM(turnserver, "turnserver");
    TAVO_REQUIRE_PROGRAM(nft, "nft");
    nft_ = nft;
    if (auto why = lab_.build(nft_); !why.empty()) {
      if (why.starts_with("network namespaces")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    lab_.start_coturn(turnserver, dir_.path());
    host_rt_ = std::make_unique<test::NsRuntime>(*lab_.host);
    ctl_rt_ = std::make_unique<test::NsRuntime>(*lab_.ctl);
    const std::vector<std::string> stun{stun_server(TwoNatLab::kStunAddress), stun_server(TwoNatLab::kSecondStunAddress)};
    bool ready = false;
    const auto probe_only = std::make_shared<preflight::UdpPathCaches>();
    for (int i = 0; i < 50 && !ready; ++i)
      ready = ctl_rt_->run(preflight::run_stun_probe_once(probe_only, stun, 100ms, 0)).has_value();
    ASSERT_TRUE(ready) << "coturn did not answer";

    net_profile::DynamicNetworkProfile profile;
    profile.stun_servers = stun;
    net_profile::apply_network_profile(profile, true);
    profile_applied_ = true;

    lab_.pub->run_in([&] {
      test::TestCloudOptions o;
      o.address = TwoNatLab::kServerAddress;
      o.dns_names = {};
      o.plain_listener = false;
      cloud_ = std::make_unique<test::TestCloud>(o);
    });
    cloud_->add_account(kEmail, "pass-word-1", "Pair");
    // The controller's own signalling connection checks the cloud's certificate.
    ws::set_extra_client_trust_roots(cloud_->ca_pem());

    // The host keeps its fast-path socket open, reliable streams accepted, and knows its
    // public mapping.
    lab_.host->run_in([&] {
      auto bound = udp_fast::HostUdpMux::bind_matching_with_streams(host_rt_->runtime().executor(),
                                                                    asio::ip::address_v4::any(), 0);
      ASSERT_TRUE(bound) << bound.error().message;
      host_ = std::move(*bound);
    });
    ASSERT_TRUE(host_.mux);
    // The host's agent advertises and punches from this multiplexer, as a host listener's.
    host_caches_->host_mux->adopt(host_.mux);
    host_mapping_ = std::string("udp://") + TwoNatLab::kHostNatPublicAddress + ":" + std::to_string(host_.mux->local_port());
    const auto wan = host_rt_->run(udp_fast::discover_live_wan_udp_addrs(host_caches_->udp_paths, host_.mux, 250ms, true));
    ASSERT_NE(std::find(wan.begin(), wan.end(), host_mapping_), wan.end());

    lab_.host->run_in([&] { host_agents_ = std::make_unique<agent_test::AgentRuntime>(); });
    lab_.ctl->run_in([&] { ctl_agents_ = std::make_unique<agent_test::AgentRuntime>(); });
    ASSERT_FALSE(start(*host_agents_, host_caches_, kHost, kHostTrpPort).empty());
    controller_token_ = agent_test::sign_in_device(*cloud_, kEmail, kController, 0).access_token;
    ASSERT_EQ(lab_.count_to_host(nft_, TwoNatLab::kCtlNatPublicAddress, udp_stream::kProbeSize), "");
  }

  void TearDown() override {
    for (const auto& h : handles_) h.shutdown();
    for (const auto& h : handles_) EXPECT_TRUE(eventually([&] { return h.has_stopped(); }));
    if (host_agents_) host_agents_->join();
    if (ctl_agents_) ctl_agents_->join();
    if (host_.mux) host_.mux->close();
    ws::set_extra_client_trust_roots({});
    if (profile_applied_) net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true);
  }

  /// Signs `device_id` in and starts its agent on `rt` in `caches` (a host, `trp_port` not
  /// 0, with the system's address sources); its access token once the agent is online,
  /// else "".
  std::string start(agent_test::AgentRuntime& rt, std::shared_ptr<CloudCaches> caches, const std::string& device_id,
                    std::uint16_t trp_port) {
    auto device = agent_test::sign_in_device(*cloud_, kEmail, device_id, trp_port);
    auto o = agent_test::test_cloud_agent_options(cloud_->ca_pem());
    if (trp_port != 0) o.signal_sources = nullptr;
    auto handle = rt.within([&] {
      return spawn_cloud_mesh_agent(std::move(caches), cloud_->base_url(), device.access_token,
                                    std::move(device.registration), std::nullopt, nullptr, std::move(o));
    });
    handles_.push_back(handle);
    const bool online = eventually([&] { return handle.is_online(); });
    EXPECT_TRUE(online) << handle.last_error().value_or("");
    return online ? device.access_token : std::string();
  }

  /// The punch from the controller's namespace, then the stream through it: the host's
  /// addresses, the port the controller advertised, and the source the host saw the
  /// stream come from.
  void punch_and_connect() {
    auto client = CloudClient::create(&ctl_caches_->http_clients, cloud_->base_url());
    ASSERT_TRUE(client) << client.error();
    UdpPunchInputs in;
    in.caches = ctl_caches_;
    in.punched = ctl_punched_;
    in.controller_device_id = kController;
    in.target_device_id = kHost;
    in.cloud_client = std::move(*client);
    in.access_token = controller_token_;
    in.ipv6_lan = false;
    // Bounds for a loaded machine; the road itself takes milliseconds.
    in.stun_budget = 5s;
    in.stun_cap = 5s;
    in.request_limit = 20s;
    in.request_timings.broker_reply = 10s;
    in.request_timings.own_connection_answer = 10s;
    const Addrs host_addrs = ctl_rt_->run(prepare_udp_punch_path(in));
    ASSERT_NE(std::find(host_addrs.begin(), host_addrs.end(), host_mapping_), host_addrs.end());
    for (const auto& a : host_addrs) EXPECT_EQ(a.find("192.168."), std::string::npos) << a;

    const auto requests = punch_test::punch_requests(cloud_->signal_record(kController));
    ASSERT_EQ(requests.size(), 1U);
    const auto port = advertised_port(requests[0].controller_addrs);
    ASSERT_TRUE(port) << "no STUN mapping among the controller's addresses";

    // The probe passed the host's router towards the host.
    EXPECT_TRUE(eventually([&] { return lab_.counted_to_host(nft_) >= 1; }, 5s));

    const udp::UdpEndpoint host_peer(asio::ip::make_address(TwoNatLab::kHostNatPublicAddress), host_.mux->local_port());
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    const auto seen = ctl_rt_->run([](udp::UdpEndpoint peer, std::shared_ptr<udp_stream::PunchedSockets> punched,
                                      std::shared_ptr<udp_stream::AcceptedStreams> accepted,
                                      Bytes hello) -> asio::awaitable<std::optional<udp::UdpEndpoint>> {
      auto stream = co_await udp_stream::connect_udp_reliable_stream(peer, 5000ms, {}, std::move(punched));
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
      if (!stream) co_return std::nullopt;
      auto server = co_await with_timeout(
          [](std::shared_ptr<udp_stream::AcceptedStreams> a) -> asio::awaitable<Result<udp_stream::AcceptedStream>> {
            auto s = co_await a->receive();
            if (!s) co_return fail(std::string("accept queue closed"));
            co_return std::move(*s);
          }(accepted),
          10s, std::string("no stream accepted"));
      EXPECT_TRUE(server) << (server ? "" : server.error());
      if (!server) co_return std::nullopt;
      const auto written = co_await (*stream)->write_all(hello, {});
      EXPECT_TRUE(written) << (written ? "" : written.error().message);
      Bytes got(16);
      auto n = co_await with_timeout(server->stream->read_some(got), 10s,
                                     net::IoError{net::IoErrorKind::timed_out, "nothing came"});
      EXPECT_TRUE(n) << (n ? "" : n.error().message);
      if (n) EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*n)), hello);
      co_return server->source;
    }(host_peer, ctl_punched_, host_.streams, hello));
    ASSERT_TRUE(seen);
    // The stream came from the advertised mapping: the punched socket carried it.
    EXPECT_EQ(seen->address(), asio::ip::make_address(TwoNatLab::kCtlNatPublicAddress));
    EXPECT_EQ(seen->port(), *port);
    EXPECT_EQ(ctl_punched_->take(host_peer), nullptr);
  }

  std::string nft_;
  test::TempDir dir_{"tavo-punch-nat"};
  TwoNatLab lab_;
  // The controller's runtime outlives the host's: the test reads the host's accepted stream
  // from the controller's runtime, so the host's stream state holds a wake-up of it.
  std::unique_ptr<test::NsRuntime> ctl_rt_;
  std::unique_ptr<test::NsRuntime> host_rt_;
  bool profile_applied_ = false;
  std::unique_ptr<test::TestCloud> cloud_;
  udp_fast::HostUdpMux::Bound host_;
  std::string host_mapping_;
  std::unique_ptr<agent_test::AgentRuntime> host_agents_;
  std::unique_ptr<agent_test::AgentRuntime> ctl_agents_;
  std::vector<CloudMeshHandle> handles_;
  std::string controller_token_;
  // Each device's own: the controller's punch asks through its agent's broker.
  const std::shared_ptr<CloudCaches> host_caches_ = std::make_shared<CloudCaches>();
  const std::shared_ptr<CloudCaches> ctl_caches_ = std::make_shared<CloudCaches>();
  // The controller's punched sockets: its punch leaves one, its connect takes it.
  const std::shared_ptr<udp_stream::PunchedSockets> ctl_punched_ = std::make_shared<udp_stream::PunchedSockets>();
};

TEST_F(UdpPunchNatTest, TheControllersOwnConnectionSwapsAndTheStreamGoesThroughThePunchedHoles) {
  punch_and_connect();
  EXPECT_TRUE(sent(cloud_->signal_record(kController), "authenticate_session"));
}

TEST_F(UdpPunchNatTest, TheControllersAgentSwapsAndTheStreamGoesThroughThePunchedHoles) {
  // The agent's sign-in gives the controller the token its broker is listed under.
  controller_token_ = start(*ctl_agents_, ctl_caches_, kController, 0);
  ASSERT_FALSE(controller_token_.empty());
  ASSERT_TRUE(
      eventually([&] { return ctl_caches_->signal_brokers.active(cloud_->base_url(), controller_token_).has_value(); }));
  punch_and_connect();
  EXPECT_FALSE(sent(cloud_->signal_record(kController), "authenticate_session"));
}

}  // namespace
}  // namespace tavo::remote::cloud::udp_punch_nat_test
