// The host listener and a real home router: miniupnpd in the router namespace of the port
// mapping lab forwards the host's port while the host listens (the host answers an upgrade
// from the internet side through it) and forwards it no longer once the host stops; by
// NAT-PMP, by PCP (NAT-PMP dropped) and by UPnP IGD alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "remote/net/socket_timeout.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/port_mapper.hpp"
#include "remote/portmap/router_lab.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"
#include "support/netns_runtime.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using portmap::portmap_test::RouterLab;
using portmap::portmap_test::RouterProtocols;

constexpr std::uint16_t kHostPort = 17582;
constexpr const char* kMappingText = "TCP 17582->192.168.1.2:17582";

/// The status line the host answers a WebSocket upgrade sent from the internet side to the
/// router's public address (empty when nothing answers within 2 s).
std::string upgrade_status_through_router(const RouterLab& lab) {
  std::string status;
  lab.internet->run_in([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    net::set_socket_timeout(fd, SO_SNDTIMEO, 2s);
    net::set_socket_timeout(fd, SO_RCVTIMEO, 2s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kHostPort);
    to.sin_addr.s_addr = ::inet_addr("11.22.33.1");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string request =
          "GET /trp HTTP/1.1\r\nHost: 11.22.33.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) status.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  return status.substr(0, status.find('\r'));
}

struct Router {
  const char* name;
  RouterProtocols protocols;
  bool drop_nat_pmp;  // only PCP gets through
};

class ListenerPortMapping : public ::testing::TestWithParam<Router> {
 protected:
  void SetUp() override {
    miniupnpd_ = tavo::test::find_program("miniupnpd");
    upnpc_ = tavo::test::find_program("upnpc");
    if (miniupnpd_.empty() || upnpc_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "miniupnpd or miniupnpc missing";
      GTEST_SKIP() << "miniupnpd and miniupnpc are not installed (scripts/setup installs them)";
    }
    net_profile::DynamicNetworkProfile p;
    p.enable_upnp_portmap = true;
    net_profile::apply_network_profile(p, true);
  }
  void TearDown() override {
    net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true);
  }

  bool mapped() { return portmap::portmap_test::upnp_listing(lab_, upnpc_).find(kMappingText) != std::string::npos; }

  std::string miniupnpd_, upnpc_;
  RouterLab lab_;
};

TEST_P(ListenerPortMapping, TheRouterForwardsTheHostPortOnlyWhileHosting) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  if (GetParam().drop_nat_pmp) ASSERT_EQ(lab_.nft(portmap::portmap_test::kDropNatPmp), "");
  portmap::portmap_test::Miniupnpd daemon(lab_, miniupnpd_, GetParam().protocols);
  ASSERT_EQ(daemon.failure, "");
  tavo::test::NsRuntime rt(*lab_.lan);
  auto backend = std::make_shared<tavo::test::FakeHostBackend>();
  auto shutdown = std::make_shared<WatchFlag>();
  Result<std::uint16_t> port = fail("not started");
  HostServerOptions options;
  const auto paths = options.udp_paths;  // where the host's mapper keeps its outcome
  rt.with_current([&] { port = spawn_trp_host_server("0.0.0.0", kHostPort, backend, shutdown, std::move(options)); });
  ASSERT_TRUE(port) << port.error();
  ASSERT_EQ(*port, kHostPort);
  // The mapper asks at start; a router that missed the question (an SSDP answer the search
  // gave up on, an exchange a loaded machine overran) is asked again by a change notice
  // that is no stop, as a network change would.
  bool forwarded = false;
  for (int i = 0; i < 25 && !(forwarded = mapped()); ++i) shutdown->set(false);
  ASSERT_TRUE(forwarded) << tavo::test::slurp(daemon.log);
  EXPECT_EQ(upgrade_status_through_router(lab_), "HTTP/1.1 101 Switching Protocols");
  EXPECT_FALSE(paths->port_map.wan_addrs().empty());

  // The mapper empties the snapshot once the router has answered the removals.
  shutdown->set(true);
  for (int i = 0; i < 250 && !paths->port_map.wan_addrs().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(paths->port_map.wan_addrs().empty());
  EXPECT_FALSE(mapped()) << portmap::portmap_test::upnp_listing(lab_, upnpc_);
  EXPECT_EQ(upgrade_status_through_router(lab_), "");
}

INSTANTIATE_TEST_SUITE_P(Routers, ListenerPortMapping,
                         ::testing::Values(Router{"NatPmp", RouterProtocols::natpmp_and_upnp, false},
                                           Router{"Pcp", RouterProtocols::natpmp_and_upnp, true},
                                           Router{"UpnpIgd", RouterProtocols::upnp_only, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavo::remote::server
