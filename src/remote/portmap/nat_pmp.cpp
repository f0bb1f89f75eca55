#include "remote/portmap/nat_pmp.hpp"

#include <algorithm>

#include "proto/wire/be.hpp"

namespace tavo::remote::portmap {

namespace ip = boost::asio::ip;
namespace be = proto::wire::be;
namespace {

bool in_net(const ip::address_v4& a, std::uint32_t net, int prefix) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

std::uint8_t nat_pmp_opcode(MapProtocol p) { return p == MapProtocol::udp ? 1 : 2; }
std::uint8_t ip_protocol(MapProtocol p) { return p == MapProtocol::udp ? 17 : 6; }

}  // namespace

bool is_routable_wan_ipv4(const ip::address_v4& a) {
  return a.to_uint() != 0 && !in_net(a, 0x0A000000, 8) && !in_net(a, 0x7F000000, 8) &&
         !in_net(a, 0xAC100000, 12) && !in_net(a, 0xC0A80000, 16) &&
         !in_net(a, 0xA9FE0000, 16) && !in_net(a, 0x64400000, 10) &&
         !in_net(a, 0xC6120000, 15) && !in_net(a, 0xE0000000, 4) && !in_net(a, 0xF0000000, 4);
}

std::array<std::uint8_t, 2> encode_nat_pmp_external_ip_request() { return {0, 0}; }

std::optional<ip::address_v4> parse_nat_pmp_external_ip_response(std::span<const std::uint8_t> d) {
  if (d.size() < 12 || d[0] != 0 || d[1] != 128 || be::u16(&d[2]) != 0) return std::nullopt;
  return ip::address_v4(be::u32(&d[8]));
}

std::array<std::uint8_t, 12> encode_nat_pmp_map_request(MapProtocol protocol, std::uint16_t port) {
  std::array<std::uint8_t, 12> out{};
  out[1] = nat_pmp_opcode(protocol);
  be::put16(&out[4], port);
  be::put16(&out[6], port);
  be::put32(&out[8], kMappingLifetimeSecs);
  return out;
}

std::array<std::uint8_t, 12> encode_nat_pmp_unmap_request(MapProtocol protocol, std::uint16_t port) {
  std::array<std::uint8_t, 12> out{};
  out[1] = nat_pmp_opcode(protocol);
  be::put16(&out[4], port);
  return out;
}

bool is_nat_pmp_map_answer(std::span<const std::uint8_t> d, MapProtocol protocol, std::uint16_t internal_port) {
  return d.size() >= 16 && d[0] == 0 && d[1] == 128 + nat_pmp_opcode(protocol) && be::u16(&d[8]) == internal_port;
}

std::optional<std::uint16_t> parse_nat_pmp_map_response(std::span<const std::uint8_t> d,
                                                         MapProtocol protocol,
                                                         std::uint16_t internal_port) {
  if (!is_nat_pmp_map_answer(d, protocol, internal_port) || be::u16(&d[2]) != 0) return std::nullopt;
  const std::uint16_t external = be::u16(&d[10]);
  if (external == 0 || be::u32(&d[12]) == 0) return std::nullopt;
  return external;
}

std::array<std::uint8_t, 60> encode_pcp_map_request(MapProtocol protocol, std::uint16_t port,
                                                    const ip::address_v4& local,
                                                    const PcpNonce& nonce, std::uint32_t lifetime) {
  std::array<std::uint8_t, 60> out{};
  out[0] = 2;
  out[1] = 0x01;  // request, opcode MAP
  be::put32(&out[4], lifetime);
  out[18] = 0xFF;  // client address ::ffff:a.b.c.d
  out[19] = 0xFF;
  be::put32(&out[20], local.to_uint());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
  out[36] = ip_protocol(protocol);
  be::put16(&out[40], port);
  be::put16(&out[42], port);
  out[54] = 0xFF;  // suggested external address ::ffff:0.0.0.0
  out[55] = 0xFF;
  return out;
}

bool is_pcp_map_answer(std::span<const std::uint8_t> d, MapProtocol protocol, std::uint16_t internal_port,
                       const PcpNonce& nonce) {
  return d.size() >= 60 && d[0] == 2 && d[1] == 0x81 && std::equal(nonce.begin(), nonce.end(), d.begin() + 24) &&
         d[36] == ip_protocol(protocol) && be::u16(&d[40]) == internal_port;
}

std::optional<PcpGrant> parse_pcp_map_response(std::span<const std::uint8_t> d,
                                               MapProtocol protocol, std::uint16_t internal_port,
                                               const PcpNonce& nonce) {
  if (!is_pcp_map_answer(d, protocol, internal_port, nonce) || d[3] != 0) return std::nullopt;
  const std::uint16_t external = be::u16(&d[42]);
  if (external == 0) return std::nullopt;
  if (!std::all_of(d.begin() + 44, d.begin() + 54, [](std::uint8_t b) { return b == 0; }) ||
      d[54] != 0xFF || d[55] != 0xFF) {
    return std::nullopt;
  }
  const ip::address_v4 ext(be::u32(&d[56]));
  if (!is_routable_wan_ipv4(ext)) return std::nullopt;
  return PcpGrant{external, ext};
}

}  // namespace tavo::remote::portmap
