#pragma once
// What the fast path reads of the network profile in force: the switches of the fast path,
// parity and STUN discovery. One call per decision; never cached here.

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::remote::udp_fast {

struct FastPathNetView {
  bool fec_enabled = true;
  bool enable_stun_discovery = true;
  std::vector<std::string> stun_servers;
  bool enable_trp_udp_lan = true;
  bool enable_trp_udp_wan = true;
  bool enable_relay_udp = true;
  std::uint8_t relay_parallel_lanes = 4;
};

FastPathNetView current_fast_path_net_view();

}  // namespace tavo::remote::udp_fast
