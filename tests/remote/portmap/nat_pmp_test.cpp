/*
 * Checks the NAT-PMP and PCP codecs on byte arrays alone, with no socket or router. Requests are
 * compared byte for byte with hand-written messages. Answers are first parsed in a good form, then
 * again with one thing altered, so a refusal can be traced to that one field. The PCP answers are
 * built from the encoded request itself, which ties encoder and parser to the same offsets.
 */
#include "remote/portmap/nat_pmp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavo::remote::portmap {
namespace {

using Bytes = std::vector<std::uint8_t>;

ip::address_v4 v4(std::string_view s) { return ip::make_address_v4(std::string(s)); }

TEST(RoutableWan, Ranges) {
  for (std::string_view a : {"0.0.0.0", "10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                             "169.254.1.1", "100.64.3.4", "100.127.255.255", "198.18.0.1", "198.19.255.255",
                             "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255"}) {
    EXPECT_FALSE(is_routable_wan_ipv4(v4(a))) << a;
  }
  for (std::string_view a : {"203.0.113.7", "8.8.8.8", "172.32.0.1", "100.128.0.1", "198.20.0.1", "192.0.2.1",
                             "223.255.255.255"}) {
    EXPECT_TRUE(is_routable_wan_ipv4(v4(a))) << a;
  }
}

TEST(NatPmp, Messages) {
  const auto ext_request = encode_nat_pmp_external_ip_request();
  EXPECT_EQ(Bytes(ext_request.begin(), ext_request.end()), (Bytes{0, 0}));
  const auto udp = encode_nat_pmp_map_request(MapProtocol::udp, 17582);
  // 17582 is 0x44AE, written once as the internal port and once as the suggested external one;
  // 0x0E10 is a lifetime of 3600 seconds. All fields are big-endian.
  EXPECT_EQ(Bytes(udp.begin(), udp.end()), (Bytes{0, 1, 0, 0, 0x44, 0xAE, 0x44, 0xAE, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(encode_nat_pmp_map_request(MapProtocol::tcp, 1)[1], 2);

  // Version 0, opcode 128 (the request's 0 plus 128), a two-byte result, a four-byte epoch, then
  // the address.
  const Bytes ext{0, 128, 0, 0, 0, 0, 1, 0, 203, 0, 113, 7};
  EXPECT_EQ(parse_nat_pmp_external_ip_response(ext), v4("203.0.113.7"));
  struct Bad {
    std::size_t at;
    std::uint8_t value;
  };
  // One byte each: a wrong version, the opcode of a UDP mapping answer, a non-zero result.
  for (Bad b : {Bad{0, 1}, Bad{1, 129}, Bad{3, 3}}) {
    Bytes d = ext;
    d[b.at] = b.value;
    EXPECT_FALSE(parse_nat_pmp_external_ip_response(d)) << b.at;
  }
  EXPECT_FALSE(parse_nat_pmp_external_ip_response(Bytes(ext.begin(), ext.end() - 1)));

  // internal 17582, external 40001 (differing ports are stored as granted), lifetime 3600
  const Bytes map{0, 129, 0, 0, 0, 0, 0, 9, 0x44, 0xAE, 0x9C, 0x41, 0, 0, 0x0E, 0x10};
  EXPECT_EQ(parse_nat_pmp_map_response(map, MapProtocol::udp, 17582), 40001);
  EXPECT_FALSE(parse_nat_pmp_map_response(map, MapProtocol::tcp, 17582));  // opcode 129 answers UDP
  // The internal port echoed in the answer must be the one asked for.
  EXPECT_FALSE(parse_nat_pmp_map_response(map, MapProtocol::udp, 17583));
  Bytes no_port = map;
  no_port[10] = no_port[11] = 0;
  EXPECT_FALSE(parse_nat_pmp_map_response(no_port, MapProtocol::udp, 17582));
  Bytes no_lifetime = map;
  // The upper two lifetime bytes are already 0, so this makes the whole lifetime 0, which grants
  // nothing.
  no_lifetime[14] = no_lifetime[15] = 0;
  EXPECT_FALSE(parse_nat_pmp_map_response(no_lifetime, MapProtocol::udp, 17582));
  Bytes refused = map;
  refused[3] = 2;  // not authorised
  EXPECT_FALSE(parse_nat_pmp_map_response(refused, MapProtocol::udp, 17582));
}

// A PCP MAP answer to `request` with the given result code and external address.
Bytes pcp_answer(const std::array<std::uint8_t, 60>& request, std::uint8_t result, std::array<std::uint8_t, 4> ext,
                 std::uint16_t ext_port = 40002) {
  // Copying the request carries over the nonce, protocol, internal port and lifetime, which an
  // answer must echo or may keep.
  Bytes d(request.begin(), request.end());
  // The response bit 0x80 together with opcode 1, MAP.
  d[1] = 0x81;
  d[3] = result;
  std::fill(d.begin() + 8, d.begin() + 24, 0);  // epoch and reserved
  d[42] = static_cast<std::uint8_t>(ext_port >> 8);
  d[43] = static_cast<std::uint8_t>(ext_port);
  std::fill(d.begin() + 44, d.begin() + 54, 0);
  // With the zeros before it, this makes the IPv4-mapped form ::ffff:a.b.c.d.
  d[54] = d[55] = 0xFF;
  std::copy(ext.begin(), ext.end(), d.begin() + 56);
  return d;
}

TEST(Pcp, MapRequestAndAnswers) {
  const PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = encode_pcp_map_request(MapProtocol::tcp, 17582, v4("192.168.1.20"), nonce);
  Bytes want(60, 0);
  want[0] = 2;
  want[1] = 1;
  want[6] = 0x0E;
  want[7] = 0x10;
  // The client address sits in bytes 8 to 23, also IPv4-mapped.
  want[18] = want[19] = 0xFF;
  want[20] = 192, want[21] = 168, want[22] = 1, want[23] = 20;
  std::copy(nonce.begin(), nonce.end(), want.begin() + 24);
  // The IP protocol number of TCP, unlike NAT-PMP, where the opcode tells the protocols apart.
  want[36] = 6;
  want[40] = want[42] = 0x44;
  want[41] = want[43] = 0xAE;
  want[54] = want[55] = 0xFF;
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);

  const auto ok = parse_pcp_map_response(pcp_answer(req, 0, {203, 0, 113, 9}), MapProtocol::tcp, 17582, nonce);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->external_port, 40002);
  EXPECT_EQ(ok->external_ip, v4("203.0.113.9"));

  PcpNonce other = nonce;
  other[0] = 99;
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 0, {203, 0, 113, 9}), MapProtocol::tcp, 17582, other));
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 0, {203, 0, 113, 9}), MapProtocol::udp, 17582, nonce));
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 0, {203, 0, 113, 9}), MapProtocol::tcp, 1, nonce));
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 2, {203, 0, 113, 9}), MapProtocol::tcp, 17582, nonce));
  // A successful result is still refused when the external address is private.
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 0, {192, 168, 0, 9}), MapProtocol::tcp, 17582, nonce));
  EXPECT_FALSE(parse_pcp_map_response(pcp_answer(req, 0, {203, 0, 113, 9}, 0), MapProtocol::tcp, 17582, nonce));
  auto not_mapped = pcp_answer(req, 0, {203, 0, 113, 9});
  not_mapped[54] = 0;  // a plain IPv6 address, not ::ffff:a.b.c.d
  EXPECT_FALSE(parse_pcp_map_response(not_mapped, MapProtocol::tcp, 17582, nonce));
  auto request_bit = pcp_answer(req, 0, {203, 0, 113, 9});
  request_bit[1] = 0x01;
  EXPECT_FALSE(parse_pcp_map_response(request_bit, MapProtocol::tcp, 17582, nonce));
  auto short_answer = pcp_answer(req, 0, {203, 0, 113, 9});
  short_answer.pop_back();
  EXPECT_FALSE(parse_pcp_map_response(short_answer, MapProtocol::tcp, 17582, nonce));
}

}  // namespace
}  // namespace tavo::remote::portmap
