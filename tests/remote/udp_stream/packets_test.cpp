// Reliable-stream packets: the encoders' bytes, the reader's bounds, selective
// acknowledgement bits and the SYN cookie.

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/udp_stream/packets.hpp"

namespace tavo::remote::udp_stream {
namespace {

constexpr std::uint64_t kId = 0x0102030405060708ULL;

std::vector<std::uint8_t> v(auto a) { return {a.begin(), a.end()}; }

TEST(StreamPackets, EncodedBytes) {
  SynCookie cookie{};
  for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(0xC0 + i);
  const std::uint8_t payload[] = {0xAA, 0xBB};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view hex;
  };
  const Case cases[] = {
      {"syn without cookie", v(encode_syn_packet(kId, std::nullopt)),
       "545610000807060504030201" "00000000" "000000000000000000000000"},
      {"syn with cookie", v(encode_syn_packet(kId, cookie)),
       "545610000807060504030201" "0c000000" "c0c1c2c3c4c5c6c7c8c9cacb"},
      {"syn-ack challenge", v(encode_syn_ack_packet(kId, kSynAckChallenge, cookie)),
       "545611010807060504030201" "01000000" "c0c1c2c3c4c5c6c7c8c9cacb"},
      {"data", encode_data_packet(1, kId, 7, 0xFFFFFFFF, 0x80000001, payload),
       "545612010807060504030201" "07000000" "ffffffff" "01000080" "aabb"},
      {"ack", v(encode_ack_packet(0, kId, 3, 9, 5)),
       "545613000807060504030201" "03000000" "09000000" "05000000"},
      {"fin", v(encode_fin_packet(1, kId, 42)), "545614010807060504030201" "2a000000"},
      {"hole punch probe", v(build_hole_punch_probe(kId)),
       "545615000807060504030201" "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(c.bytes), c.hex);
  }
}

TEST(StreamPackets, ReaderBounds) {
  std::vector<std::uint8_t> payload_1(1, 9), payload_2160(2160, 9), payload_2161(2161, 9);
  const auto fin = v(encode_fin_packet(1, kId, 4));
  const auto ack = v(encode_ack_packet(1, kId, 3, 9, 5));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t direction;
    bool parses;
  };
  const Case cases[] = {
      {"fin, 16 bytes", fin, 1, true},
      {"15 bytes", std::vector<std::uint8_t>(fin.begin(), fin.end() - 1), 1, false},
      {"ack, 24 bytes", ack, 1, true},
      {"ack, 23 bytes", std::vector<std::uint8_t>(ack.begin(), ack.end() - 1), 1, false},
      {"data, empty payload", encode_data_packet(1, kId, 0, 0, 0, {}), 1, false},
      {"data, 1 byte", encode_data_packet(1, kId, 0, 0, 0, payload_1), 1, true},
      {"data, 2160 bytes", encode_data_packet(1, kId, 0, 0, 0, payload_2160), 1, true},
      {"data, 2161 bytes", encode_data_packet(1, kId, 0, 0, 0, payload_2161), 1, false},
      {"own direction echoed", fin, 0, false},
      {"another connection", v(encode_fin_packet(1, kId + 1, 4)), 1, false},
      {"syn is not an event", v(encode_syn_packet(kId, std::nullopt)), 0, false},
      {"probe is not an event", v(build_hole_punch_probe(kId)), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_inbound_seg_event(c.bytes, c.direction, kId).has_value(), c.parses);
  }
  auto d = parse_inbound_seg_event(encode_data_packet(1, kId, 7, 8, 9, payload_1), 1, kId);
  EXPECT_EQ(std::get<DataSeg>(*d), (DataSeg{payload_1, 7, 8, 9}));
  EXPECT_EQ(std::get<AckSeg>(*parse_inbound_seg_event(ack, 1, kId)), (AckSeg{9, 5}));
  EXPECT_EQ(std::get<FinSeg>(*parse_inbound_seg_event(fin, 1, kId)), (FinSeg{4}));
}

TEST(StreamPackets, SackBitsAndOrder) {
  const std::map<std::uint32_t, int> held{{11, 0}, {13, 0}, {43, 0}};
  EXPECT_EQ(compute_sack_bits(10, held), 0x00000005U);  // 43 lies beyond bit 31
  EXPECT_EQ(compute_sack_bits(0xFFFFFFFF, std::map<std::uint32_t, int>{{0, 0}}), 1U);
  EXPECT_EQ(compute_sack_bits(5, std::map<std::uint32_t, int>{}), 0U);
  EXPECT_TRUE(seq_before(0xFFFFFFFF, 0));
  EXPECT_TRUE(seq_after(3, 0xFFFFFFF0));
  EXPECT_FALSE(seq_before(5, 5));
}

TEST(StreamPackets, SynCookie) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  const auto a = UdpEndpoint(ip::make_address("198.51.100.7"), 40000);
  const auto c = compute_syn_cookie(secret, a, kId);
  EXPECT_EQ(c, compute_syn_cookie(secret, a, kId));
  EXPECT_NE(c, compute_syn_cookie(secret, UdpEndpoint(a.address(), 40001), kId));
  EXPECT_NE(c, compute_syn_cookie(secret, a, kId + 1));
  auto other = secret;
  other[0] ^= 1;
  EXPECT_NE(c, compute_syn_cookie(other, a, kId));

  // IPv6: the scope is not part of it.
  auto v6 = ip::make_address_v6("2001:db8::5");
  const auto plain = compute_syn_cookie(secret, UdpEndpoint(v6, 9), kId);
  v6.scope_id(3);
  EXPECT_EQ(plain, compute_syn_cookie(secret, UdpEndpoint(v6, 9), kId));

  // The hash input: secret, id, port, address octets, in that order.
  std::vector<std::uint8_t> in(secret.begin(), secret.end());
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(kId >> (8 * i)));
  in.insert(in.end(), {0x40, 0x9c, 198, 51, 100, 7});
  const auto digest = sha256(std::span<const std::uint8_t>(in));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), digest.begin()));
}

}  // namespace
}  // namespace tavo::remote::udp_stream
