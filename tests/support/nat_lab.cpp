#include "support/nat_lab.hpp"

#include <utility>
#include <vector>

#include "support/peer_program.hpp"

namespace tavo::test {

std::string NatLab::build(const std::string& nft, bool random_ports) {
  for (auto [slot, label] : {std::pair{&client, "client"}, std::pair{&nat, "nat"}, std::pair{&pub, "pub"}}) {
    auto made = NetNs::create(label);
    if (auto* why = std::get_if<std::string>(&made)) return *why;
    *slot = std::move(std::get<0>(made));
  }
  const std::string client_addr = std::string(kClientAddress) + "/24";
  if (auto e = connect_veth(*client, "eth0", client_addr, *nat, "lan0", "192.168.1.1/24"); !e.empty()) return e;
  if (auto e = connect_veth(*nat, "wan0", std::string(kNatPublicAddress) + "/24", *pub, "pub0",
                            std::string(kStunAddress) + "/24");
      !e.empty())
    return e;
  if (auto e = pub->ip({"addr", "add", std::string(kSecondStunAddress) + "/24", "dev", "pub0"}); !e.empty()) return e;
  if (auto e = client->ip({"route", "add", "default", "via", "192.168.1.1"}); !e.empty()) return e;
  std::vector<std::string> masquerade{nft, "add", "rule", "ip", "nat", "post", "oifname", "wan0", "masquerade"};
  if (random_ports) masquerade.emplace_back("random");
  const std::vector<std::vector<std::string>> router = {
      {find_program("sysctl"), "-qw", "net.ipv4.ip_forward=1"},
      {nft, "add", "table", "ip", "nat"},
      {nft, "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"},
      masquerade,
  };
  for (const auto& cmd : router) {
    if (auto [code, err] = nat->exec(cmd); code != 0) return cmd[0] + ": " + err;
  }
  return {};
}

void NatLab::start_coturn(const std::string& turnserver, const std::filesystem::path& dir) {
  coturn = std::make_unique<ChildProcess>(pub->command(
      {turnserver, "-n", "--no-cli", "--stun-only", "--no-tls", "--no-dtls",
       "--listening-ip=" + std::string(kStunAddress), "--listening-ip=" + std::string(kSecondStunAddress),
       "--listening-port=" + std::string(kStunPort), "--pidfile=" + (dir / "turn.pid").string(), "--log-file=stdout",
       "--no-stdout-log", "--simple-log"}));
}

}  // namespace tavo::test
