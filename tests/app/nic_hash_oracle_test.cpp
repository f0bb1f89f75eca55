// The network fingerprint against the siphasher crate's SipHash-1-3 (the peer in
// tests/support/serde_oracle, mode "siphash13"): the test lays out each address set's
// stream itself (count as 8 little-endian bytes, then each address in ascending byte
// order followed by 0xFF) and the peer hashes it under the all-zero key.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/state/nic_hash.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::app {
namespace {

std::string fingerprint_stream(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end());
  std::string stream;
  for (int i = 0; i < 8; ++i) stream += static_cast<char>((addresses.size() >> (8 * i)) & 0xFF);
  for (const auto& a : addresses) stream += a + '\xff';
  return stream;
}

TEST(NicHashOracle, AgreesWithSiphasherOverAddressSets) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"no address", {}},
      {"one", {"192.168.1.20"}},
      {"several", {"192.168.1.20", "10.0.0.7", "172.16.4.2"}},
      {"several, another order", {"172.16.4.2", "192.168.1.20", "10.0.0.7"}},
      {"ipv6 beside ipv4", {"fd12:3456::1", "2001:db8:1::5", "172.16.4.2", "fe80::1%wlan0"}},
      {"with ports", {"[2001:db8::2]:17582", "192.168.1.20:17582"}},
      {"16 bytes: two whole words", {"1.2.3.4"}},
      {"a word boundary in an address", {"10.1.1.10", "10.1.1.1"}},
      {"long", {std::string(300, '9'), "8.8.8.8"}},
  };
  std::vector<std::string> streams;
  for (const auto& c : cases) streams.push_back(fingerprint_stream(c.addresses));
  ASSERT_EQ(streams[6].size(), 16u);

  const auto lines = test::run_serde_oracle(streams, "siphash13");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const std::uint64_t theirs = std::stoull(lines[k]);
    EXPECT_EQ(local_nic_hash_of(cases[k].addresses), theirs <= 1 ? 1 : theirs);
  }
  // The order given never matters.
  EXPECT_EQ(lines[2], lines[3]);
}

}  // namespace
}  // namespace tavo::app
