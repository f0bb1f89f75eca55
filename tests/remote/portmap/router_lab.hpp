#pragma once
// A home network of namespaces for the port-mapping tests:
//   lan 192.168.1.2 --- 192.168.1.1 [router] 11.22.33.1 --- 11.22.33.10 internet
// The router forwards and masquerades with nftables and has the empty chains that
// miniupnpd fills with its forwarding rules. Its WAN address lies outside every reserved
// range, since miniupnpd refuses to map behind a reserved one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "remote/net/socket_timeout.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::portmap::portmap_test {

using tavo::test::NetNs;

inline constexpr const char* kRouterRules = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "wan0" masquerade; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

/// Drops NAT-PMP (version 0) datagrams to the router, so that only PCP gets through.
inline constexpr const char* kDropNatPmp = R"(table inet guard {
  chain input { type filter hook input priority -10; policy accept; udp dport 5351 @th,64,8 0 drop; }
}
)";

struct RouterLab {
  std::unique_ptr<NetNs> lan, router, internet;
  tavo::test::TempDir dir{"tavo-router"};

  /// Builds the lab with `lan_addr` on the LAN side ("192.168.1.2/24"), or says why not.
  std::string build(const std::string& lan_addr = "192.168.1.2/24", const std::string& router_addr = "192.168.1.1/24") {
    for (auto [slot, label] : {std::pair{&lan, "lan"}, std::pair{&router, "router"}, std::pair{&internet, "inet"}}) {
      auto made = NetNs::create(label);
      if (auto* why = std::get_if<std::string>(&made)) return *why;
      *slot = std::move(std::get<0>(made));
    }
    if (auto e = connect_veth(*lan, "eth0", lan_addr, *router, "lan0", router_addr); !e.empty()) return e;
    if (auto e = connect_veth(*router, "wan0", "11.22.33.1/24", *internet, "eth0", "11.22.33.10/24"); !e.empty())
      return e;
    const std::string gw = router_addr.substr(0, router_addr.find('/'));
    if (auto e = lan->ip({"route", "add", "default", "via", gw}); !e.empty()) return e;
    if (auto [code, err] = router->exec({tavo::test::find_program("sysctl"), "-qw", "net.ipv4.ip_forward=1"}); code != 0)
      return "sysctl: " + err;
    return nft(kRouterRules);
  }

  /// Loads an nftables ruleset into the router.
  std::string nft(const std::string& rules) {
    const auto file = dir / ("rules" + std::to_string(files_++) + ".nft");
    tavo::test::put_file(file, rules);
    auto [code, err] = router->exec({tavo::test::find_program("nft"), "-f", file.string()});
    return code == 0 ? std::string() : "nft: " + err;
  }

  int files_ = 0;
};

enum class RouterProtocols { natpmp_and_upnp, upnp_only };

/// miniupnpd in the router of `lab`, serving the LAN on lan0 and mapping to wan0; started
/// once it listens (its log says so, within 5 s) or `failure` says why not.
struct Miniupnpd {
  Miniupnpd(RouterLab& lab, const std::string& program, RouterProtocols protocols) {
    const auto conf = lab.dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan0\n"
                        << "listening_ip=lan0\nhttp_port=0\n"
                        << "enable_natpmp=" << (protocols == RouterProtocols::upnp_only ? "no" : "yes") << "\n"
                        << "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                        << "uuid=5f2b1c8e-3b0a-4c55-9a77-1f0e2d3c4b5a\n"
                        << "allow 1024-65535 192.168.1.0/24 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    log = lab.dir / "miniupnpd.log";
    process = std::make_unique<tavo::test::ChildProcess>(
        lab.router->command({program, "-d", "-f", conf.string(), "-P", (lab.dir / "miniupnpd.pid").string()}),
        std::vector<std::string>{}, log.string());
    const std::string ready = protocols == RouterProtocols::upnp_only ? "HTTP listening on port" : "Listening for NAT-PMP";
    for (int i = 0; i < 100; ++i) {
      if (tavo::test::slurp(log).find(ready) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure = "miniupnpd did not start:\n" + tavo::test::slurp(log);
  }

  std::filesystem::path log;
  std::unique_ptr<tavo::test::ChildProcess> process;
  std::string failure;
};

/// What `upnpc -l` lists in the LAN of `lab`: the router's mappings, whoever made them.
inline std::string upnp_listing(const RouterLab& lab, const std::string& upnpc) {
  tavo::test::ChildProcess p(lab.lan->command({upnpc, "-l"}));
  return p.read_all(std::chrono::seconds(10)).value_or("");
}

/// Builds the lab into `lab` or skips (no namespaces, no nft) / fails the test.
#define TAVO_ROUTER_LAB_OR_SKIP(lab, ...)                                                   \
  if (::tavo::test::find_program("nft").empty()) {                                          \
    const char* ci = std::getenv("CI");                                                     \
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "nft missing";           \
    GTEST_SKIP() << "nftables is not installed (scripts/setup installs it)";               \
  }                                                                                         \
  if (auto why_ = (lab).build(__VA_ARGS__); !why_.empty()) {                                \
    if (why_.starts_with("network namespaces")) GTEST_SKIP() << why_;                       \
    FAIL() << why_;                                                                         \
  }

/// Whether a UDP datagram sent from `from` to `to_ip:to_port` arrives on a socket bound to
/// `listen_port` in `at` (within 2 s).
inline bool udp_reaches(const NetNs& from, const std::string& to_ip, std::uint16_t to_port, const NetNs& at,
                        std::uint16_t listen_port) {
  int rx = -1;
  at.run_in([&] {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(rx);
      rx = -1;
    }
  });
  if (rx < 0) return false;
  from.run_in([&] {
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(to_port);
    d.sin_addr.s_addr = ::inet_addr(to_ip.c_str());
    ::sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    ::close(tx);
  });
  net::set_socket_timeout(rx, SO_RCVTIMEO, std::chrono::seconds(2));
  char buf[16];
  const bool got = ::recv(rx, buf, sizeof buf, 0) == 4;
  ::close(rx);
  return got;
}

/// Whether a TCP connection from `from` to `to_ip:to_port` is accepted by a listener on
/// `listen_port` in `at` (within 2 s).
inline bool tcp_reaches(const NetNs& from, const std::string& to_ip, std::uint16_t to_port, const NetNs& at,
                        std::uint16_t listen_port) {
  int l = -1;
  at.run_in([&] {
    l = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) {
      ::close(l);
      l = -1;
    }
  });
  if (l < 0) return false;
  bool connected = false;
  from.run_in([&] {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    net::set_socket_timeout(c, SO_SNDTIMEO, std::chrono::seconds(2));
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(to_port);
    d.sin_addr.s_addr = ::inet_addr(to_ip.c_str());
    connected = ::connect(c, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
    ::close(c);
  });
  net::set_socket_timeout(l, SO_RCVTIMEO, std::chrono::seconds(2));
  const int accepted = connected ? ::accept(l, nullptr, nullptr) : -1;
  if (accepted >= 0) ::close(accepted);
  ::close(l);
  return accepted >= 0;
}

}  // namespace tavo::remote::portmap::portmap_test
