// NAT-PMP and PCP answers come from the LAN: the readers must stay inside the datagram and
// accept only answers that match the request they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/wire/be.hpp"
#include "remote/portmap/nat_pmp.hpp"

namespace {

namespace pm = tavo::remote::portmap;
namespace be = tavo::proto::wire::be;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> d(data, size);
  if (const auto ext = pm::parse_nat_pmp_external_ip_response(d)) {
    check(size >= 12 && data[0] == 0 && data[1] == 128);
  }
  const std::uint16_t port = size >= 10 ? be::u16(data + 8) : 17582;
  for (const auto protocol : {pm::MapProtocol::udp, pm::MapProtocol::tcp}) {
    if (const auto granted = pm::parse_nat_pmp_map_response(d, protocol, port)) {
      check(*granted != 0 && size >= 16);
      check(data[1] == (protocol == pm::MapProtocol::udp ? 129 : 130));
    }
    pm::PcpNonce nonce{};
    if (size >= 36) {
      for (int i = 0; i < 12; ++i) nonce[i] = data[24 + i];
    }
    const std::uint16_t pcp_port = size >= 42 ? be::u16(data + 40) : 17582;
    if (const auto grant = pm::parse_pcp_map_response(d, protocol, pcp_port, nonce)) {
      check(grant->external_port != 0 && pm::is_routable_wan_ipv4(grant->external_ip) && size >= 60);
      // Another request's nonce is refused.
      pm::PcpNonce other = nonce;
      other[11] ^= 1;
      check(!pm::parse_pcp_map_response(d, protocol, pcp_port, other));
    }
  }
  return 0;
}
