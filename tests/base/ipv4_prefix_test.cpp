#include "base/ipv4_prefix.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

namespace tavo {
namespace {

TEST(Ipv4Prefix, AddressesInAndOutOfTheirPrefixes) {
  struct Case {
    std::uint32_t address, net;
    int bits;
    bool in;
  };
  const Case cases[] = {
      {ipv4_number(10, 1, 2, 3), ipv4_number(10, 0, 0, 0), 8, true},
      {ipv4_number(11, 0, 0, 0), ipv4_number(10, 0, 0, 0), 8, false},
      {ipv4_number(100, 127, 255, 255), ipv4_number(100, 64, 0, 0), 10, true},
      {ipv4_number(100, 128, 0, 0), ipv4_number(100, 64, 0, 0), 10, false},
      {ipv4_number(198, 19, 0, 1), ipv4_number(198, 18, 0, 0), 15, true},
      {ipv4_number(203, 0, 113, 9), ipv4_number(203, 0, 113, 9), 32, true},
      {ipv4_number(203, 0, 113, 8), ipv4_number(203, 0, 113, 9), 32, false},
      // The bits of the net past the prefix do not count; a prefix of no bits holds all.
      {ipv4_number(192, 168, 7, 1), ipv4_number(192, 168, 0, 99), 16, true},
      {ipv4_number(255, 255, 255, 255), 0, 0, true},
      {0, ipv4_number(224, 0, 0, 0), 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_ipv4_prefix(c.address, c.net, c.bits), c.in) << c.address << " in " << c.net << "/" << c.bits;
    EXPECT_EQ(in_ipv4_prefix(boost::asio::ip::address_v4(c.address), c.net, c.bits), c.in);
  }
  static_assert(ipv4_number(127, 0, 0, 1) == 0x7F000001);
}

}  // namespace
}  // namespace tavo
