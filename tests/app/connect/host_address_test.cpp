// The reader of a typed host address: what is dialled for each way a person writes one,
// and the words each typo is refused with.
#include "app/connect/host_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavo::app::connect {
namespace {

TEST(ReadHostAddress, DialsTheAddressAsThePageMeansIt) {
  struct Case {
    std::string_view typed;
    std::string_view dialled;
  };
  constexpr Case kCases[] = {
      {"10.0.0.5", "10.0.0.5:17582"},
      {" 10.0.0.5\t", "10.0.0.5:17582"},
      {"10.0.0.5:80", "10.0.0.5:80"},
      {"010.000.000.005", "10.0.0.5:17582"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"host.lan", "host.lan:17582"},
      {"host.lan:9000", "host.lan:9000"},
      {"Office-PC", "Office-PC:17582"},
      {"office-pc.", "office-pc.:17582"},
      {"fe80::1", "[fe80::1]:17582"},
      {"[fe80::1]", "[fe80::1]:17582"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"::1", "[::1]:17582"},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
      {"fe80::1%2", "[fe80::1%2]:17582"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    const auto read = read_host_address(c.typed);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.dialled);
  }
}

TEST(ReadHostAddress, RefusesATypoInWordsThatNameIt) {
  struct Case {
    std::string_view typed;
    std::string_view code;
    std::string_view named;  // a part the refusal must hold
  };
  const std::string too_long(kMaxHostAddressBytes + 1, 'a');
  const Case kCases[] = {
      {"127.0.0.1;17582", "ADDRESS_BAD_CHARACTER", "holds ';'"},
      {"127.0.0.1;17582", "ADDRESS_BAD_CHARACTER", "did you mean '127.0.0.1:17582'?"},
      {"127.0.0.1 17582", "ADDRESS_BAD_CHARACTER", "did you mean '127.0.0.1:17582'?"},
      {"127.0.0.1\xEF\xBC\x9A" "17582", "ADDRESS_BAD_CHARACTER", "holds '\xEF\xBC\x9A'"},
      {"office pc", "ADDRESS_BAD_CHARACTER", "holds ' '"},
      {"host\x01", "ADDRESS_BAD_CHARACTER", "holds '\\x01'"},
      {"host\xC3", "ADDRESS_BAD_CHARACTER", "holds '\\xC3'"},
      {"", "ADDRESS_MISSING", "type the host's address"},
      {"   ", "ADDRESS_MISSING", "type the host's address"},
      {":17582", "ADDRESS_MISSING", "before its port"},
      {too_long, "ADDRESS_TOO_LONG", "longer than"},
      {"http://10.0.0.5", "ADDRESS_NOT_HOST_ONLY", "without 'http://'"},
      {"10.0.0.5/admin", "ADDRESS_NOT_HOST_ONLY", "or a path"},
      {"10.0.0.5:", "ADDRESS_BAD_PORT", "the port ''"},
      {"10.0.0.5:0", "ADDRESS_BAD_PORT", "the port '0'"},
      {"10.0.0.5:65536", "ADDRESS_BAD_PORT", "the port '65536'"},
      {"10.0.0.5:17582x", "ADDRESS_BAD_PORT", "the port '17582x'"},
      {"10.0.0.5:175820", "ADDRESS_BAD_PORT", "the port '175820'"},
      {"10.0.0", "ADDRESS_BAD_IPV4", "'10.0.0' is not an IPv4 address"},
      {"10.0.0.256", "ADDRESS_BAD_IPV4", "'10.0.0.256'"},
      {"10.0.0.5.6", "ADDRESS_BAD_IPV4", "'10.0.0.5.6'"},
      {"10..0.5", "ADDRESS_BAD_IPV4", "'10..0.5'"},
      {"17582", "ADDRESS_BAD_IPV4", "'17582'"},
      {"10.0.0.5:17582:17582", "ADDRESS_BAD_IPV6", "a port follows one colon only"},
      {"fe80::1:80x", "ADDRESS_BAD_IPV6", "is not an IPv6 address"},
      {"[fe80::1", "ADDRESS_BAD_IPV6", "not closed by ']'"},
      {"[fe80::1]80", "ADDRESS_BAD_IPV6", "only ':' and a port may follow ']'"},
      {"[10.0.0.5]:80", "ADDRESS_BAD_IPV6", "'10.0.0.5' is not an IPv6 address"},
      {"[fe80::1%]:80", "ADDRESS_BAD_IPV6", "'fe80::1%' is not an IPv6 address"},
      {"[fe80::1%eth:0]:80", "ADDRESS_BAD_IPV6", "is not an IPv6 address"},
      {"fe80::1%an-interface-name-too-long", "ADDRESS_BAD_IPV6", "is not an IPv6 address"},
      {"[fe80::1]:99999", "ADDRESS_BAD_PORT", "'99999'"},
      {"host]", "ADDRESS_BAD_IPV6", "square brackets stand only around"},
      {"host%1", "ADDRESS_BAD_CHARACTER", "holds '%'"},
      {"-office", "ADDRESS_BAD_NAME", "'-office' is no host name"},
      {"office..lan", "ADDRESS_BAD_NAME", "'office..lan'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    const auto read = read_host_address(c.typed);
    ASSERT_FALSE(read) << *read;
    EXPECT_TRUE(read.error().starts_with(std::string(c.code) + ": ")) << read.error();
    EXPECT_NE(read.error().find(c.named), std::string::npos) << read.error();
    // A resolver's own words never reach the person.
    EXPECT_EQ(read.error().find("ai_socktype"), std::string::npos);
  }
}

TEST(ReadHostAddress, ATypoOfTheSeparatorIsOnlySuggestedWhereItMakesAnAddress) {
  for (const std::string_view typed : {"10.0.0.5;abc", "fe80::1;80", "10.0.0.5:80;81"}) {
    SCOPED_TRACE(typed);
    const auto read = read_host_address(typed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().find("did you mean"), std::string::npos) << read.error();
  }
}

TEST(SameHostAddress, ComparesWhatIsDialled) {
  EXPECT_TRUE(same_host_address("10.0.0.5", " 10.0.0.5:17582 "));
  EXPECT_TRUE(same_host_address("Office-PC", "office-pc:17582"));
  EXPECT_TRUE(same_host_address("fe80::1", "[fe80::1]:17582"));
  EXPECT_FALSE(same_host_address("10.0.0.5", "10.0.0.5:80"));
  EXPECT_FALSE(same_host_address("10.0.0.5;17582", "10.0.0.5;17582"));
  EXPECT_FALSE(same_host_address("", ""));
}

}  // namespace
}  // namespace tavo::app::connect
