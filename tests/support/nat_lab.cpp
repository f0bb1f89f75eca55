#include "support/nat_lab.hpp"

#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/peer_program.hpp"

namespace tavo::test {

namespace {

// Runs the commands in `ns` in order; empty, else the first failure.
std::string exec_all(const NetNs& ns, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& cmd : commands) {
    if (auto [code, err] = ns.exec(cmd); code != 0) return cmd[0] + ": " + err;
  }
  return {};
}

// `nat` forwards and masquerades what leaves through `wan_dev`.
std::string make_masquerade_router(const NetNs& nat, const std::string& nft, const std::string& wan_dev,
                                   bool random_ports) {
  std::vector<std::string> masquerade{nft, "add", "rule", "ip", "nat", "post", "oifname", wan_dev, "masquerade"};
  if (random_ports) masquerade.emplace_back("random");
  return exec_all(nat, {
                             {find_program("sysctl"), "-qw", "net.ipv4.ip_forward=1"},
                             {nft, "add", "table", "ip", "nat"},
                             {nft, "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"},
                             masquerade,
                         });
}

std::unique_ptr<ChildProcess> start_stun_only_coturn(const NetNs& ns, const std::string& turnserver,
                                                     const std::vector<std::string>& addresses, const std::string& port,
                                                     const std::filesystem::path& dir) {
  std::vector<std::string> argv{turnserver, "-n", "--no-cli", "--stun-only", "--no-tls", "--no-dtls"};
  for (const auto& a : addresses) argv.push_back("--listening-ip=" + a);
  for (std::string arg : {"--listening-port=" + port, "--pidfile=" + (dir / "turn.pid").string(),
                          std::string("--log-file=stdout"), std::string("--no-stdout-log"), std::string("--simple-log")}) {
    argv.push_back(std::move(arg));
  }
  return std::make_unique<ChildProcess>(ns.command(std::move(argv)));
}

std::string make_namespaces(std::initializer_list<std::pair<std::unique_ptr<NetNs>*, const char*>> slots) {
  for (auto [slot, label] : slots) {
    auto made = NetNs::create(label);
    if (auto* why = std::get_if<std::string>(&made)) return *why;
    *slot = std::move(std::get<0>(made));
  }
  return {};
}

}  // namespace

std::string NatLab::build(const std::string& nft, bool random_ports) {
  if (auto e = make_namespaces({{&client, "client"}, {&nat, "nat"}, {&pub, "pub"}}); !e.empty()) return e;
  const std::string client_addr = std::string(kClientAddress) + "/24";
  if (auto e = connect_veth(*client, "eth0", client_addr, *nat, "lan0", "192.168.1.1/24"); !e.empty()) return e;
  if (auto e = connect_veth(*nat, "wan0", std::string(kNatPublicAddress) + "/24", *pub, "pub0",
                            std::string(kStunAddress) + "/24");
      !e.empty())
    return e;
  if (auto e = pub->ip({"addr", "add", std::string(kSecondStunAddress) + "/24", "dev", "pub0"}); !e.empty()) return e;
  if (auto e = client->ip({"route", "add", "default", "via", "192.168.1.1"}); !e.empty()) return e;
  return make_masquerade_router(*nat, nft, "wan0", random_ports);
}

void NatLab::start_coturn(const std::string& turnserver, const std::filesystem::path& dir) {
  coturn = start_stun_only_coturn(*pub, turnserver, {kStunAddress, kSecondStunAddress}, kStunPort, dir);
}

std::string TwoNatLab::build(const std::string& nft) {
  if (auto e = make_namespaces(
          {{&host, "host"}, {&nat_host, "nat-host"}, {&pub, "pub"}, {&nat_ctl, "nat-ctl"}, {&ctl, "ctl"}});
      !e.empty())
    return e;
  struct Side {
    const NetNs& device;
    const NetNs& nat;
    const char* lan;  // the router's LAN address
    const char* device_address;
    const char* wan;      // the router's public address
    const char* pub_end;  // the public network's address on this link
    const char* pub_dev;
  };
  const Side sides[] = {
      {*host, *nat_host, "192.168.1.1", kHostAddress, kHostNatPublicAddress, "11.1.0.10", "pub-host"},
      {*ctl, *nat_ctl, "192.168.2.1", kCtlAddress, kCtlNatPublicAddress, "11.2.0.10", "pub-ctl"},
  };
  for (const auto& side : sides) {
    if (auto e = connect_veth(side.device, "eth0", std::string(side.device_address) + "/24", side.nat, "lan0",
                              std::string(side.lan) + "/24");
        !e.empty())
      return e;
    if (auto e = connect_veth(side.nat, "wan0", std::string(side.wan) + "/24", *pub, side.pub_dev,
                              std::string(side.pub_end) + "/24");
        !e.empty())
      return e;
    if (auto e = side.device.ip({"route", "add", "default", "via", side.lan}); !e.empty()) return e;
    if (auto e = side.nat.ip({"route", "add", "default", "via", side.pub_end}); !e.empty()) return e;
    if (auto e = make_masquerade_router(side.nat, nft, "wan0", false); !e.empty()) return e;
    // What comes unasked to the router itself is dropped before its connection is kept, as
    // home routers do: a kept one would take the mapping a later punch from inside needs.
    if (auto e = exec_all(side.nat,
                          {
                              {nft, "add", "table", "ip", "guard"},
                              {nft, "add", "chain", "ip", "guard", "input", "{ type filter hook input priority 0 ; }"},
                              {nft, "add", "rule", "ip", "guard", "input", "iifname", "wan0", "ct", "state", "new", "drop"},
                          });
        !e.empty())
      return e;
  }
  for (const char* a : {kStunAddress, kSecondStunAddress, kServerAddress}) {
    if (auto e = pub->ip({"addr", "add", std::string(a) + "/32", "dev", "lo"}); !e.empty()) return e;
  }
  return exec_all(*pub, {{find_program("sysctl"), "-qw", "net.ipv4.ip_forward=1"}});
}

void TwoNatLab::start_coturn(const std::string& turnserver, const std::filesystem::path& dir) {
  coturn = start_stun_only_coturn(*pub, turnserver, {kStunAddress, kSecondStunAddress}, kStunPort, dir);
}

std::string TwoNatLab::count_to_host(const std::string& nft, const std::string& source, std::size_t payload_bytes) {
  return exec_all(*nat_host, {
                                 {nft, "add", "table", "ip", "tally"},
                                 {nft, "add", "chain", "ip", "tally", "to_host", "{ type filter hook forward priority 0 ; }"},
                                 {nft, "add", "rule", "ip", "tally", "to_host", "ip", "saddr", source, "ip", "daddr",
                                  kHostAddress, "udp", "length", std::to_string(payload_bytes + 8), "counter"},
                             });
}

long TwoNatLab::counted_to_host(const std::string& nft) const {
  ChildProcess listing(nat_host->command({nft, "list", "chain", "ip", "tally", "to_host"}));
  const auto text = listing.read_all(std::chrono::seconds(10));
  if (!text) return -1;
  const auto at = text->find("packets ");
  if (at == std::string::npos) return -1;
  return std::strtol(text->c_str() + at + 8, nullptr, 10);
}

}  // namespace tavo::test
