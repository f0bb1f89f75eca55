// LAN discovery between namespaces on one bridge, as hosts on one switch:
//   host 192.168.77.1   ctl 192.168.77.2   peer 192.168.77.3   (bridge br0 in `sw`)
// socat probes the responder as an independent client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <limits>
#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/discovery/lan_discovery.hpp"
#include "remote/net/socket_timeout.hpp"
#include "support/child_process.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::discovery {
namespace {

using proto::records::LanDiscoveryBeacon;
using test::NetNs;
using test::NsRuntime;

struct Lan {
  std::unique_ptr<NetNs> sw, host, ctl, peer;
};

std::string make_lan(Lan& lan) {
  struct Member {
    std::unique_ptr<NetNs>* ns;
    const char* label;
    const char* addr;
  };
  for (auto [slot, label] : {std::pair{&lan.sw, "sw"}, std::pair{&lan.host, "host"}, std::pair{&lan.ctl, "ctl"},
                             std::pair{&lan.peer, "peer"}}) {
    auto made = NetNs::create(label);
    if (auto* why = std::get_if<std::string>(&made)) return *why;
    *slot = std::move(std::get<0>(made));
  }
  if (auto e = lan.sw->ip({"link", "add", "br0", "type", "bridge"}); !e.empty()) return e;
  if (auto e = lan.sw->ip({"link", "set", "br0", "up"}); !e.empty()) return e;
  for (auto [ns, port, addr] : {std::tuple{lan.host.get(), "p1", "192.168.77.1/24"},
                                std::tuple{lan.ctl.get(), "p2", "192.168.77.2/24"},
                                std::tuple{lan.peer.get(), "p3", "192.168.77.3/24"}}) {
    if (auto e = test::connect_veth(*ns, "eth0", addr, *lan.sw, port, ""); !e.empty()) return e;
    if (auto e = lan.sw->ip({"link", "set", port, "master", "br0"}); !e.empty()) return e;
    // A default route, so that limited broadcasts (255.255.255.255) leave by eth0.
    if (auto e = ns->ip({"route", "add", "default", "via", "192.168.77.254"}); !e.empty()) return e;
  }
  return {};
}

#define TAVO_LAN_OR_SKIP(lan)                                  \
  Lan lan;                                                     \
  if (auto why = make_lan(lan); !why.empty()) {                \
    if (why.starts_with("network namespaces")) GTEST_SKIP() << why; \
    FAIL() << why;                                             \
  }

LanDiscoveryBeacon beacon_of(std::string id, std::string name, std::uint16_t trp_port = 40000) {
  return {1, std::move(id), std::move(name), "linux", trp_port, true, 2, 2, "0123456789abcdef"};
}

/// A responder on `rt` that runs until `stop` is set, listening once this returns; the
/// future ends with it.
std::future<void> start_responder(NsRuntime& rt, std::uint16_t port, LanDiscoveryBeacon beacon,
                                  std::shared_ptr<WatchFlag> stop) {
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  auto listening = bound->get_future();
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(rt.runtime().executor()),
      serve_lan_discovery(port, [beacon] { return beacon; }, std::move(stop),
                          [bound](std::uint16_t p) { bound->set_value(p); }),
      boost::asio::use_future);
  if (listening.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the responder did not listen within 30 s");
  return done;
}

/// Every datagram that arrives on `fd` within `wait`, or the first `enough` of them.
std::vector<std::string> collect_replies(int fd, std::chrono::milliseconds wait,
                                         std::size_t enough = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> replies;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[2048];
  while (replies.size() < enough) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    net::set_socket_timeout(fd, SO_RCVTIMEO, left);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    replies.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return replies;
}

/// What has arrived on `fd` already, waiting for nothing more.
std::vector<std::string> arrived(int fd) {
  std::vector<std::string> out;
  char buf[2048];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
    out.emplace_back(buf, static_cast<std::size_t>(n));
  return out;
}

/// A UDP socket bound to `from` (any address when empty), or -1.
int socket_from(const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = from.empty() ? INADDR_ANY : ::inet_addr(from.c_str());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

/// Sends the probe from `from` to `to`:`port` and waits up to 10 s for its answer: true
/// once it came. The responder answers in turn, so it has dealt with everything sent to it
/// before by then.
bool marker_answered(const std::string& from, const std::string& to, std::uint16_t port) {
  const int fd = socket_from(from);
  if (fd < 0) return false;
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(port);
  d.sin_addr.s_addr = ::inet_addr(to.c_str());
  ::sendto(fd, kDiscoveryProbe.data(), kDiscoveryProbe.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  const bool answered = !collect_replies(fd, std::chrono::seconds(10), 1).empty();
  ::close(fd);
  return answered;
}

/// Sends the probe (or other bytes) from a plain socket bound to `from` and collects the
/// replies that arrive within `wait`, or the first `enough` of them.
std::vector<std::string> probe_from(const NetNs& ns, std::string from, std::string to, std::uint16_t port,
                                    std::string_view payload, int count = 1,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(400),
                                    std::size_t enough = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> replies;
  ns.run_in([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::inet_addr(from.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "bind " << from;
      ::close(fd);
      return;
    }
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(port);
    d.sin_addr.s_addr = ::inet_addr(to.c_str());
    for (int i = 0; i < count; ++i) ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    replies = collect_replies(fd, wait, enough);
    ::close(fd);
  });
  return replies;
}

/// The first answer to one probe from `from`, waiting up to 10 s for it.
std::vector<std::string> answer_to(const NetNs& ns, std::string from, std::string to, std::uint16_t port) {
  return probe_from(ns, std::move(from), std::move(to), port, kDiscoveryProbe, 1, std::chrono::seconds(10), 1);
}

/// Sends `first` from a socket of `ns` bound to `from` (any address when empty) to
/// `to`:`port`, then the probe from `marker_from`, and waits for the probe's answer: what
/// the first socket heard by then (an answer to `first` would have come before), or
/// {"<no answer>"} when the probe had none.
std::vector<std::string> heard_before_the_markers_answer(const NetNs& ns, std::string from, std::string to,
                                                         std::uint16_t port, std::string_view first,
                                                         std::string marker_from = {}) {
  std::vector<std::string> heard;
  ns.run_in([&] {
    const int fd = socket_from(from);
    if (fd < 0) {
      heard = {"<no socket>"};
      return;
    }
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(port);
    d.sin_addr.s_addr = ::inet_addr(to.c_str());
    ::sendto(fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    heard = marker_answered(marker_from, to, port) ? arrived(fd) : std::vector<std::string>{"<no answer>"};
    ::close(fd);
  });
  return heard;
}

/// Sends the probe as a hand-made IPv4/UDP packet from `from`, any address at all (the
/// kernel would put one of its own in place of a broadcast address), and port
/// `reply_port`; what arrives on that port, broadcasts included: the first answer (10 s at
/// most), or with `marker_from` what came before the answer to a probe sent from there.
std::vector<std::string> raw_probe_from(const NetNs& ns, std::string from, std::string to, std::uint16_t reply_port,
                                        std::optional<std::string> marker_from = std::nullopt) {
  std::vector<std::string> replies;
  ns.run_in([&] {
    const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(reply_port);
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || raw < 0) {
      ADD_FAILURE() << "reply socket or raw socket";
    } else {
      // IPv4 header (the kernel fills in its checksum), then UDP without a checksum.
      std::vector<std::uint8_t> packet(28 + kDiscoveryProbe.size());
      packet[0] = 0x45;
      const auto put16 = [&](std::size_t at, std::size_t v) {
        packet[at] = static_cast<std::uint8_t>(v >> 8);
        packet[at + 1] = static_cast<std::uint8_t>(v);
      };
      put16(2, packet.size());
      packet[8] = 64;
      packet[9] = IPPROTO_UDP;
      const in_addr_t src = ::inet_addr(from.c_str()), dst = ::inet_addr(to.c_str());
      std::memcpy(&packet[12], &src, 4);
      std::memcpy(&packet[16], &dst, 4);
      put16(20, reply_port);
      put16(22, kDiscoveryPort);
      put16(24, 8 + kDiscoveryProbe.size());
      std::memcpy(&packet[28], kDiscoveryProbe.data(), kDiscoveryProbe.size());
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_addr.s_addr = dst;
      EXPECT_EQ(::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d),
                static_cast<ssize_t>(packet.size()));
      if (!marker_from) {
        replies = collect_replies(listener, std::chrono::seconds(10), 1);
      } else {
        replies = marker_answered(*marker_from, to, kDiscoveryPort) ? arrived(listener)
                                                                      : std::vector<std::string>{"<no answer>"};
      }
    }
    ::close(listener);
    if (raw >= 0) ::close(raw);
  });
  return replies;
}

std::string json_of(const LanDiscoveryBeacon& b) {
  std::string out;
  tavo::json::write_record_text(out, b);
  return out;
}

TEST(LanDiscoveryNetns, ScanFindsEveryHostOnTheSwitch) {
  TAVO_LAN_OR_SKIP(lan);
  NsRuntime host_rt(*lan.host), peer_rt(*lan.peer), ctl_rt(*lan.ctl);
  auto stop = std::make_shared<WatchFlag>();
  auto b = start_responder(host_rt, kDiscoveryPort, beacon_of("host-b", "b-host"), stop);
  auto a = start_responder(peer_rt, kDiscoveryPort, beacon_of("host-a", "a-host"), stop);

  const auto peers = ctl_rt.run(scan_lan_peers(1500, 0));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].addr, "192.168.77.3:17588");  // sorted by host name
  EXPECT_EQ(peers[0].beacon, beacon_of("host-a", "a-host"));
  EXPECT_EQ(peers[1].addr, "192.168.77.1:17588");
  EXPECT_EQ(peers[1].beacon.host_name, "b-host");

  // A host scanning itself hears its own answer over loopback first, then under its LAN
  // address, which takes the loopback entry's place.
  const auto self = host_rt.run(scan_lan_peers(1500, 0));
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(self[1].addr, "192.168.77.1:17588");

  stop->set(true);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Stopped responders answer nothing.
  EXPECT_TRUE(ctl_rt.run(scan_lan_peers(200, 0)).empty());
}

TEST(LanDiscoveryNetns, InstantProbeFindsOneHostById) {
  TAVO_LAN_OR_SKIP(lan);
  NsRuntime host_rt(*lan.host), ctl_rt(*lan.ctl);
  auto stop = std::make_shared<WatchFlag>();
  auto done = start_responder(host_rt, kDiscoveryPort, beacon_of("host-b", "b-host", 40123), stop);

  EXPECT_EQ(ctl_rt.run(probe_lan_peer_instant("  host-b ", {"192.168.77.1:17582"}, 500)),
            std::optional<std::string>("192.168.77.1:40123"));
  EXPECT_EQ(ctl_rt.run(probe_lan_peer_instant("host-b", {}, 500)),
            std::optional<std::string>("192.168.77.1:40123"));
  EXPECT_EQ(ctl_rt.run(probe_lan_peer_instant("host-x", {"192.168.77.1:17582"}, 100)), std::nullopt);
  EXPECT_EQ(ctl_rt.run(probe_lan_peer_instant("   ", {"192.168.77.1:17582"}, 100)), std::nullopt);
  // The host on this very device answers over loopback; the private candidate names it.
  EXPECT_EQ(host_rt.run(probe_lan_peer_instant("host-b", {"203.0.113.1:1", "192.168.77.1:17582"}, 500)),
            std::optional<std::string>("192.168.77.1:40123"));
  stop->set(true);
  done.wait();

  // A beacon without a protocol port is not an answer.
  auto stop0 = std::make_shared<WatchFlag>();
  auto done0 = start_responder(host_rt, kDiscoveryPort, beacon_of("host-0", "zero", 0), stop0);
  EXPECT_EQ(ctl_rt.run(probe_lan_peer_instant("host-0", {"192.168.77.1:17582"}, 150)), std::nullopt);
  stop0->set(true);
  done0.wait();
}

TEST(LanDiscoveryNetns, OnlyLoopbackGivesTheLoopbackAddress) {
  TAVO_NETNS_OR_SKIP(ns, "lonly");
  NsRuntime rt(*ns);
  auto stop = std::make_shared<WatchFlag>();
  auto done = start_responder(rt, kDiscoveryPort, beacon_of("me", "me", 40001), stop);
  EXPECT_EQ(rt.run(probe_lan_peer_instant("me", {}, 500)), std::optional<std::string>("127.0.0.1:40001"));
  stop->set(true);
  done.wait();
}

TEST(LanDiscoveryNetns, FallbackPortAndAnIndependentProber) {
  TAVO_REQUIRE_PROGRAM(socat, "socat");
  TAVO_LAN_OR_SKIP(lan);
  // Another program holds 17588 without port reuse: the responder takes 17589.
  int holder = -1;
  lan.host->run_in([&] {
    holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDiscoveryPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  NsRuntime host_rt(*lan.host), ctl_rt(*lan.ctl);
  auto stop = std::make_shared<WatchFlag>();
  const auto beacon = beacon_of("host-b", "b-host");
  auto done = start_responder(host_rt, kDiscoveryPort, beacon, stop);

  const auto peers = ctl_rt.run(scan_lan_peers(1000, 0));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].addr, "192.168.77.1:17589");

  test::TempDir dir;
  // socat waits up to 10 s for the answer, a JSON object whose end ends the ask.
  const auto ask = [&](std::string_view payload) {
    test::put_file(dir / "probe", payload);
    test::ChildProcess p(lan.peer->command({socat, "-t", "10", "OPEN:" + (dir / "probe").string() + "!!STDOUT",
                                            "UDP4-DATAGRAM:192.168.77.1:17589"}));
    return p.read_through("}", std::chrono::seconds(10)).value_or("<no answer>");
  };
  EXPECT_EQ(ask(kDiscoveryProbe), json_of(beacon));
  const auto read_back = tavo::json::read_json<LanDiscoveryBeacon>(ask(std::string(kDiscoveryProbe) + "-and-more"));
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, beacon);
  // A probe cut short and a stranger's bytes get no answer: the whole probe sent after
  // each is answered, with nothing for the first before it.
  for (const std::string_view first : {kDiscoveryProbe.substr(0, 22), std::string_view("hello")}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(heard_before_the_markers_answer(*lan.peer, "", "192.168.77.1", 17589, first),
              std::vector<std::string>{});
  }
  stop->set(true);
  done.wait();
  ::close(holder);
}

TEST(LanDiscoveryNetns, AnswersOnlyOnLinkPrivateSourcesAtABoundedRate) {
  TAVO_LAN_OR_SKIP(lan);
  // ctl also holds an address outside the LAN's subnet and a public one; the host could
  // reach both on eth0.
  for (auto a : {"10.99.0.2/32", "203.0.113.5/32"}) ASSERT_EQ(lan.ctl->ip({"addr", "add", a, "dev", "eth0"}), "");
  for (auto r : {"10.99.0.0/24", "203.0.113.0/24"}) ASSERT_EQ(lan.host->ip({"route", "add", r, "dev", "eth0"}), "");
  NsRuntime host_rt(*lan.host);
  auto stop = std::make_shared<WatchFlag>();
  const auto beacon = beacon_of("host-b", "b-host");
  auto done = start_responder(host_rt, kDiscoveryPort, beacon, stop);

  // The sources refused are shown refused by the answer to a probe from an admitted one
  // that the responder read after theirs.
  EXPECT_EQ(answer_to(*lan.ctl, "192.168.77.2", "192.168.77.1", kDiscoveryPort),
            std::vector<std::string>{json_of(beacon)});
  for (const char* refused : {"10.99.0.2", "203.0.113.5"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(heard_before_the_markers_answer(*lan.ctl, refused, "192.168.77.1", kDiscoveryPort, kDiscoveryProbe,
                                              "192.168.77.2"),
              std::vector<std::string>{});
  }
  // A probe that names the subnet's broadcast address as its source: the answer would
  // reach every host on the link (here it would reach ctl too).
  EXPECT_EQ(raw_probe_from(*lan.ctl, "192.168.77.2", "192.168.77.1", 40999), std::vector<std::string>{json_of(beacon)});
  EXPECT_EQ(raw_probe_from(*lan.ctl, "192.168.77.255", "192.168.77.1", 40999, "192.168.77.2"),
            std::vector<std::string>{});

  // A flood from one source gets its burst and little more.
  const auto flood = probe_from(*lan.peer, "192.168.77.3", "192.168.77.1", kDiscoveryPort, kDiscoveryProbe, 200);
  EXPECT_GE(flood.size(), 6u);
  EXPECT_LE(flood.size(), 10u);
  stop->set(true);
  done.wait();
}

TEST(LanDiscoveryNetns, SilentResponderBroadcastsItsBeacon) {
  TAVO_LAN_OR_SKIP(lan);
  NsRuntime host_rt(*lan.host);
  auto stop = std::make_shared<WatchFlag>();
  const auto beacon = beacon_of("host-b", "b-host");
  // Listen on the discovery port in ctl before the responder starts its silence.
  std::vector<std::string> heard;
  int fd = -1;
  lan.ctl->run_in([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDiscoveryPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  auto done = start_responder(host_rt, kDiscoveryPort, beacon, stop);
  net::set_socket_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(8));
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GT(n, 0) << "no unsolicited beacon within 8 s";
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), json_of(beacon));
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "192.168.77.1");
  ::close(fd);
  stop->set(true);
  done.wait();
}

}  // namespace
}  // namespace tavo::remote::discovery
