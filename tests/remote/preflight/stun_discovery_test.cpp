// STUN discovery with its caches and single flight, inside a namespace whose only route
// leads out by a veth (so the preflight reports Ready), against a server whose answers the
// test steers. The real server is coturn (stun_coturn_netns_test.cpp).

#include "remote/preflight/stun_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/fake_stun_server.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "support/netns_runtime.hpp"

namespace tavo::remote::preflight {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using preflight_test::FakeStunServer;
using tavo::test::NetNs;
using tavo::test::NsRuntime;

UdpEndpoint ep(std::string_view a, std::uint16_t port) { return {ip::make_address(std::string(a)), port}; }

const UdpEndpoint kPublic = ep("198.51.100.7", 40000);

class StunDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetNs::create("stun");
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    ns_ = std::move(std::get<0>(made));
    ASSERT_EQ(ns_->ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peth0"}), "");
    ASSERT_EQ(ns_->ip({"addr", "add", "10.0.0.2/24", "dev", "eth0"}), "");
    ASSERT_EQ(ns_->ip({"link", "set", "eth0", "up"}), "");
    ASSERT_EQ(ns_->ip({"route", "add", "default", "via", "10.0.0.1"}), "");
    rt_ = std::make_unique<NsRuntime>(*ns_);
    server_ = std::make_unique<FakeStunServer>(*ns_, "127.0.0.1");
    use_profile(1000);
  }
  void TearDown() override { net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true); }

  void use_profile(std::uint32_t stun_timeout_ms, bool enabled = true) {
    net_profile::DynamicNetworkProfile p;
    p.stun_servers = {server_->text()};
    p.stun_timeout_ms = stun_timeout_ms;
    p.enable_stun_discovery = enabled;
    net_profile::apply_network_profile(p, true);
  }

  std::optional<UdpEndpoint> discover(std::chrono::milliseconds bound, std::uint16_t port = 0) {
    return rt_->run(discover_stun_mapped_addr(caches_, bound, port));
  }

  /// Waits (at most 3 s) for the flight in progress, if any, to end.
  void join_flight() {
    StunProbeFactory nothing = []() -> asio::awaitable<std::optional<UdpEndpoint>> { co_return std::nullopt; };
    rt_->run(execute_stun_singleflight_with(caches_, 3000ms, std::move(nothing)));
  }

  /// Moves the clock of the STUN caches' ages forward.
  void advance_clock(std::chrono::steady_clock::duration by) { shift_->fetch_add(by.count()); }
  std::optional<asio::ip::address_v4> public_ipv4() const { return caches_->stun.public_ipv4(); }

  // The caches' ages run on the monotonic clock moved by the test.
  const std::shared_ptr<std::atomic<std::int64_t>> shift_ = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::shared_ptr<UdpPathCaches> caches_ = std::make_shared<UdpPathCaches>([shift = shift_] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(shift->load());
  });
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NsRuntime> rt_;
  std::unique_ptr<FakeStunServer> server_;
};

TEST_F(StunDiscoveryTest, ResolutionAndOneProbe) {
  EXPECT_EQ(rt_->run(run_stun_probe_once(caches_, {}, 200ms, 0)), std::nullopt);
  // Same IP under two names and ports: one address. Only the first four entries count;
  // an entry without a port and an IPv6 one give nothing.
  const auto addrs = rt_->run(resolve_stun_server_addrs(
      caches_, {"127.0.0.1:3478", "localhost:3479", "no-port-here", "[::1]:3478", "10.0.0.2:3478"}));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].address().to_string(), "127.0.0.1");

  server_->answer(kPublic, 0ms, true);  // a stray answer to another transaction comes first
  EXPECT_EQ(rt_->run(run_stun_probe_once(caches_, {server_->text()}, 500ms, 0)), kPublic);
  // Answers that map to loopback, the unspecified address or port 0 are not taken.
  for (const auto& useless : {ep("127.0.0.1", 5), ep("0.0.0.0", 5), ep("198.51.100.7", 0), ep("::1", 5)}) {
    server_->answer(useless);
    EXPECT_EQ(rt_->run(run_stun_probe_once(caches_, {server_->text()}, 150ms, 0)), std::nullopt) << useless;
  }
  // A second server answers while the first is silent (nothing listens on port 9).
  FakeStunServer second(*ns_, "10.0.0.2");
  second.answer(ep("2001:db8::7", 4000));
  EXPECT_EQ(rt_->run(run_stun_probe_once(caches_, {"127.0.0.1:9", second.text()}, 500ms, 0)), ep("2001:db8::7", 4000));
}

TEST_F(StunDiscoveryTest, CallersShareOneFlight) {
  server_->answer(kPublic, 200ms);
  auto ten = rt_->run([](std::shared_ptr<UdpPathCaches> c) -> asio::awaitable<std::vector<std::optional<UdpEndpoint>>> {
    using namespace asio::experimental::awaitable_operators;
    const auto one = [&] { return discover_stun_mapped_addr(c, 0ms, 0); };
    auto [a, b, c2, d, e, f, g, h, i, j] =
        co_await (one() && one() && one() && one() && one() && one() && one() && one() && one() && one());
    co_return std::vector<std::optional<UdpEndpoint>>{a, b, c2, d, e, f, g, h, i, j};
  }(caches_));
  for (const auto& r : ten) EXPECT_EQ(r, kPublic);
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_EQ(discover(0ms), kPublic);  // from the cache
  EXPECT_EQ(server_->requests(), 1);
  advance_clock(46s);
  EXPECT_EQ(discover(0ms), kPublic);  // 45 s later the cache no longer serves
  EXPECT_EQ(server_->requests(), 2);
}

TEST_F(StunDiscoveryTest, EachOwnerKeepsItsOwn) {
  server_->answer(kPublic);
  EXPECT_EQ(discover(0ms), kPublic);
  EXPECT_EQ(server_->requests(), 1);
  // Another device's caches have neither the result nor the flight: it asks for itself.
  const auto other = std::make_shared<UdpPathCaches>();
  EXPECT_EQ(other->stun.public_ipv4(), std::nullopt);
  EXPECT_EQ(rt_->run(discover_stun_mapped_addr(other, 0ms, 0)), kPublic);
  EXPECT_EQ(server_->requests(), 2);
  EXPECT_EQ(discover(0ms), kPublic);  // the first still answers from its own
  EXPECT_EQ(server_->requests(), 2);
}

TEST_F(StunDiscoveryTest, ALateAnswerServesTheNextCaller) {
  server_->answer(kPublic, 400ms);
  EXPECT_EQ(discover(110ms), std::nullopt);  // gives up; the flight goes on
  EXPECT_EQ(discover(0ms), kPublic);         // joins it (waits up to 1000 ms)
  EXPECT_EQ(discover(110ms), kPublic);       // cached
  EXPECT_EQ(server_->requests(), 1);
}

TEST_F(StunDiscoveryTest, AFailedFlightIsRememberedForSixSeconds) {
  use_profile(0);  // 60 ms waits, 140 ms flights
  server_->silent();
  EXPECT_EQ(discover(0ms), std::nullopt);
  join_flight();
  EXPECT_EQ(discover(0ms), std::nullopt);
  EXPECT_EQ(server_->requests(), 1);
  advance_clock(7s);
  EXPECT_EQ(discover(0ms), std::nullopt);
  join_flight();
  EXPECT_EQ(server_->requests(), 2);
}

TEST_F(StunDiscoveryTest, SwitchedOffOrWithoutARouteNothingIsSent) {
  server_->answer(kPublic);
  use_profile(140, false);
  EXPECT_EQ(discover(0ms), std::nullopt);
  EXPECT_EQ(server_->requests(), 0);
  use_profile(140, true);
  // No route at all: the preflight says LocalOnly.
  TAVO_NETNS_OR_SKIP(bare, "stunbare");
  NsRuntime bare_rt(*bare);
  const auto bare_caches = std::make_shared<UdpPathCaches>();
  EXPECT_EQ(bare_rt.run([](std::shared_ptr<UdpPathCaches> c) -> asio::awaitable<UdpPreflightState> {
              co_return c->preflight.execute().state;
            }(bare_caches)),
            UdpPreflightState::LocalOnly);
  EXPECT_EQ(bare_rt.run(discover_stun_mapped_addr(bare_caches, 0ms, 0)), std::nullopt);
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(StunDiscoveryTest, OwnPortProbesBypassTheCache) {
  server_->answer(kPublic);
  // Another socket holds the port with address reuse, as the host's UDP port would.
  std::optional<asio::ip::udp::socket> holder;
  std::uint16_t port = 0;
  ns_->run_in([&] {
    holder.emplace(rt_->runtime().executor());
    holder->open(asio::ip::udp::v4());
    holder->set_option(asio::socket_base::reuse_address(true));
    holder->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    port = holder->local_endpoint().port();
  });
  EXPECT_EQ(discover(0ms, port), kPublic);
  EXPECT_EQ(server_->last_source_port(), port);
  EXPECT_EQ(public_ipv4(), std::nullopt);  // nothing cached
  EXPECT_EQ(discover(0ms, port), kPublic);
  EXPECT_EQ(server_->requests(), 2);
}

TEST_F(StunDiscoveryTest, CallerSocketAndThePublicAddressCache) {
  std::optional<asio::ip::udp::socket> sock;
  ns_->run_in([&] { sock.emplace(rt_->runtime().executor(), asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)); });
  const auto on_socket = [&](UdpEndpoint mapped) {
    server_->answer(mapped);
    // The longest wait the call allows: the answer comes at once, but a loaded machine
    // may take longer than the shortest one to deliver it.
    return rt_->run(discover_stun_on_udp_socket(caches_, *sock, {server_->text()}, 350ms));
  };
  for (const auto& not_public : {ep("100.64.1.2", 1), ep("192.168.1.2", 1), ep("2001:db8::1", 1)}) {
    EXPECT_EQ(on_socket(not_public), not_public);
    EXPECT_EQ(public_ipv4(), std::nullopt) << not_public;
  }
  EXPECT_EQ(on_socket(kPublic), kPublic);
  EXPECT_EQ(public_ipv4(), kPublic.address().to_v4());
  advance_clock(181s);
  EXPECT_EQ(public_ipv4(), std::nullopt);
  // A flight stores whatever it found; a shared address is not reported as public.
  server_->answer(ep("100.64.1.2", 7));
  EXPECT_EQ(discover(0ms), ep("100.64.1.2", 7));
  EXPECT_EQ(public_ipv4(), std::nullopt);
}

TEST_F(StunDiscoveryTest, InvalidationDuringAFlight) {
  server_->answer(kPublic, 300ms);
  EXPECT_EQ(discover(110ms), std::nullopt);  // flight 1 is running
  caches_->forget_udp_checks();
  EXPECT_EQ(public_ipv4(), std::nullopt);
  EXPECT_EQ(discover(110ms), std::nullopt);  // a second flight, since the slot was emptied
  join_flight();
  EXPECT_EQ(server_->requests(), 2);
  EXPECT_EQ(public_ipv4(), kPublic.address().to_v4());  // the flights' results landed
}

}  // namespace
}  // namespace tavo::remote::preflight
