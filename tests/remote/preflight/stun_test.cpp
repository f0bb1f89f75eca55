#include "remote/preflight/stun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace tavo::remote::preflight {
namespace {

std::vector<std::uint8_t> bytes(std::string_view hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean += c;
  }
  return *hex_decode(clean);
}

// RFC 5769 (test vectors for STUN), sections 2.1 to 2.3; their MESSAGE-INTEGRITY and
// FINGERPRINT attributes check out, so the transcription is exact.
const StunTransactionId kVectorTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const auto kRequest = bytes(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
const auto kIpv4Response = bytes(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
const auto kIpv6Response = bytes(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");

TEST(Stun, Rfc5769Vectors) {
  const auto v4 = parse_stun_binding_response(kIpv4Response, kVectorTid);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "192.0.2.1");
  EXPECT_EQ(v4->port(), 32853);
  const auto v6 = parse_stun_binding_response(kIpv6Response, kVectorTid);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "2001:db8:1234:5678:11:2233:4455:6677");
  EXPECT_EQ(v6->port(), 32853);

  // Our request has the vector request's header layout (without its attributes), and a
  // request is never read as a response.
  const auto ours = build_stun_binding_request(kVectorTid);
  std::vector<std::uint8_t> header(kRequest.begin(), kRequest.begin() + 20);
  header[2] = header[3] = 0;
  EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.end()), header);
  EXPECT_FALSE(parse_stun_binding_response(kRequest, kVectorTid));

  StunTransactionId other = kVectorTid;
  other[11] ^= 1;
  EXPECT_FALSE(parse_stun_binding_response(kIpv4Response, other));
}

// A Binding success response to kVectorTid with the given attribute bytes; `length`
// overrides the header's length field.
std::vector<std::uint8_t> response(std::string_view attrs, int length = -1) {
  auto out = bytes("0101 0000 2112a442 b7e7a701 bc34d686 fa87dfae");
  const auto a = bytes(attrs);
  out.insert(out.end(), a.begin(), a.end());
  const std::size_t l = length < 0 ? a.size() : static_cast<std::size_t>(length);
  out[2] = static_cast<std::uint8_t>(l >> 8);
  out[3] = static_cast<std::uint8_t>(l);
  return out;
}

TEST(Stun, AttributeWalk) {
  // 198.51.100.7:4000 as MAPPED-ADDRESS; 192.0.2.1:32853 as XOR-MAPPED-ADDRESS.
  const std::string mapped = "0001 0008 0001 0fa0 c6336407";
  const std::string xored = "0020 0008 0001 a147 e112a643";
  const std::string mapped_v6 = "0001 0014 0002 0fa0 20010db8000000000000000000000001";
  struct Case {
    std::string name;
    std::vector<std::uint8_t> datagram;
    std::string want;  // "none" or "address:port"
  };
  const Case kCases[] = {
      {"mapped only", response(mapped), "198.51.100.7:4000"},
      {"xor after mapped wins", response(mapped + xored), "192.0.2.1:32853"},
      {"xor before mapped wins", response(xored + mapped), "192.0.2.1:32853"},
      {"pre-standard xor code", response("8020 0008 0001 a147 e112a643"), "192.0.2.1:32853"},
      {"only an IPv6 mapped address", response(mapped_v6), "none"},
      {"unknown attributes skipped with padding", response("8022 0003 616263 00" + mapped), "198.51.100.7:4000"},
      {"attribute past the length ends the walk", response(mapped + "0020 0010 0001 a147 e112a643"),
       "198.51.100.7:4000"},
      {"short xor value skipped", response("0020 0004 0001 a147" + mapped), "198.51.100.7:4000"},
      {"xor IPv6 needs 20 bytes", response("0020 0010 0002 a147 0113a9fa a5d3f179 bc25f4b5"), "none"},
      {"length under 4", response("0000", 2), "none"},
      {"datagram shorter than its length", response(mapped, 16), "none"},
      {"header only", response(""), "none"},
      {"error response", [&] { auto r = response(mapped); r[1] = 0x11; return r; }(), "none"},
      {"bad cookie", [&] { auto r = response(mapped); r[4] = 0; return r; }(), "none"},
      {"19 bytes", [&] { auto r = response(""); r.pop_back(); return r; }(), "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_stun_binding_response(c.datagram, kVectorTid);
    EXPECT_EQ(got ? got->address().to_string() + ":" + std::to_string(got->port()) : "none", c.want);
  }
}

}  // namespace
}  // namespace tavo::remote::preflight
