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
      {"FE80:0::1", "[fe80::1]:17582"},
      {"[0::1]", "[::1]:17582"},
      {"[::FFFF:127.0.0.1]", "[::ffff:127.0.0.1]:17582"},
      {"[fe80::1]", "[fe80::1]:17582"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"::1", "[::1]:17582"},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
      {"fe80::1%2", "[fe80::1%2]:17582"},
      // Names that only look numeric stay names.
      {"cafe.lan", "cafe.lan:17582"},
      {"1e100.net", "1e100.net:17582"},
      {"10.0.0.local", "10.0.0.local:17582"},
      {"x0.lan:80", "x0.lan:80"},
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
  const std::string too_long(kMaxHostAddressChars + 1, 'a');
  const Case kCases[] = {
      {"127.0.0.1;17582", "ADDRESS_BAD_CHARACTER", "holds ';'"},
      {"127.0.0.1;17582", "ADDRESS_BAD_CHARACTER", "did you mean '127.0.0.1:17582'?"},
      {"127.0.0.1 17582", "ADDRESS_BAD_CHARACTER", "did you mean '127.0.0.1:17582'?"},
      {"127.0.0.1\xEF\xBC\x9A" "17582", "ADDRESS_BAD_CHARACTER", "holds '\xEF\xBC\x9A'"},
      {"office pc", "ADDRESS_BAD_CHARACTER", "holds ' '"},
      {"host\x01", "ADDRESS_BAD_CHARACTER", "holds U+0001 (a control character)"},
      {"host\xC3", "ADDRESS_BAD_CHARACTER", "holds the byte \\xC3,"},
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

// A character that shows nothing, or changes how the words around it show, is named by its
// code point: shown as it is, it hid itself or turned the rest of the sentence around.
TEST(ReadHostAddress, NamesACharacterThatDoesNotShowByItsCodePoint) {
  struct Case {
    std::string_view typed;
    std::string_view named;
  };
  constexpr Case kCases[] = {
      {"ho\u202Est:80", "U+202E (a direction mark)"},
      {"host\u200F", "U+200F (a direction mark)"},
      {"\u2066host", "U+2066 (a direction mark)"},
      {"ho\u061Cst", "U+061C (a direction mark)"},
      {"ho\u200Bst", "U+200B (a zero-width character)"},
      {"ho\u200Dst", "U+200D (a zero-width character)"},
      {"ho\u2060st", "U+2060 (a zero-width character)"},
      {"\uFEFF10.0.0.5", "U+FEFF (a byte-order mark)"},
      {"ho\u00ADst", "U+00AD (a soft hyphen)"},
      {"host\u0301.lan", "U+0301 (a combining mark)"},
      {"ho\u20DDst", "U+20DD (a combining mark)"},
      {"ho\uFE0Fst", "U+FE0F (a combining mark)"},
      {"ho\u2062st", "U+2062 (an invisible formatting character)"},
      {"ho\U000E0041st", "U+E0041 (an invisible formatting character)"},
      {"ho\u00A0st", "U+00A0 (a space)"},
      {"10.0.0.5\u3000" "80", "U+3000 (a space)"},
      {"ho\u2028st", "U+2028 (a line break)"},
      {"ho\x7Fst", "U+007F (a control character)"},
      {"ho\u0085st", "U+0085 (a control character)"},
      {"ho\uE000st", "U+E000 (a character with no agreed look)"},
      {"ho\u3164st", "U+3164 (an invisible character)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.named);
    const auto read = read_host_address(c.typed);
    ASSERT_FALSE(read) << *read;
    EXPECT_TRUE(read.error().starts_with("ADDRESS_BAD_CHARACTER: the address holds " + std::string(c.named) +
                                         ", which no address has"))
        << read.error();
    // Nothing of the text that does not show as itself is in the words.
    for (std::size_t i = 0; i < read.error().size(); ++i) {
      if ((static_cast<unsigned char>(read.error()[i]) & 0xC0) == 0x80) continue;
      EXPECT_TRUE(named_character(read.error(), i).starts_with('\'')) << read.error();
    }
  }
  // A character that shows is quoted as it is.
  EXPECT_EQ(named_character("a\xEF\xBC\x9A", 1), "'\xEF\xBC\x9A'");
  EXPECT_EQ(named_character("a;", 1), "';'");
  EXPECT_EQ(named_character("\xC3(", 0), "the byte \\xC3");
}

// The length a person sees: characters, not the bytes they take.
TEST(ReadHostAddress, CountsItsLengthInCharacters) {
  std::string umlauts;
  for (int i = 0; i < 151; ++i) umlauts += "\xC3\xBC";  // 'ü', 302 bytes
  auto read = read_host_address(umlauts);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("ADDRESS_BAD_CHARACTER: the address holds '\xC3\xBC'")) << read.error();

  std::string too_many;
  for (std::size_t i = 0; i <= kMaxHostAddressChars; ++i) too_many += "\xC3\xBC";
  read = read_host_address(too_many);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("ADDRESS_TOO_LONG: the address is longer than 300 characters")) << read.error();
  EXPECT_FALSE(read_host_address(std::string(kMaxHostAddressChars + 1, '1')).error().starts_with("ADDRESS_BAD_IPV4"));
  EXPECT_TRUE(read_host_address(std::string(kMaxHostAddressChars, '1')).error().starts_with("ADDRESS_BAD_IPV4"));
}

// What the system resolver would read as an IPv4 address is one: refused as a bad IPv4
// address, with the address it would have reached (or the digits the letters stand for).
TEST(ReadHostAddress, RefusesNumbersInOtherNotationsAsABadIpv4Address) {
  struct Case {
    std::string_view typed;
    std::string_view meant;  // "" when nothing is suggested
  };
  constexpr Case kCases[] = {
      {"0x7f000001", "127.0.0.1"},
      {"0x7F000001:17582", "127.0.0.1:17582"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"127.0.0.0x1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0xc0.0xa8.0x1.0x14:80", "192.168.1.20:80"},
      {"0x7f.010.0.1", "127.8.0.1"},
      {"0x100000000", ""},
      {"0x7f.0.0.1.", "127.0.0.1"},
      {"127.0.0.l", "127.0.0.1"},
      {"192.168.1.2O", "192.168.1.20"},
      {"192.l68.1.20:9000", "192.168.1.20:9000"},
      {"1O.0.0.5", "10.0.0.5"},
      {"3232235777", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    const auto read = read_host_address(c.typed);
    ASSERT_FALSE(read) << *read;
    EXPECT_TRUE(read.error().starts_with("ADDRESS_BAD_IPV4: '")) << read.error();
    const std::size_t suggestion = read.error().find("did you mean");
    if (c.meant.empty()) {
      EXPECT_EQ(suggestion, std::string::npos) << read.error();
    } else {
      EXPECT_NE(read.error().find("did you mean '" + std::string(c.meant) + "'?"), std::string::npos) << read.error();
    }
  }
}

TEST(SameHostAddress, ComparesAddressesAsAddresses) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  constexpr Case kCases[] = {
      {"10.0.0.5", " 10.0.0.5:17582 ", true},
      {"Office-PC", "office-pc:17582", true},
      {"fe80::1", "[fe80::1]:17582", true},
      {"[::1]", "[0::1]", true},
      {"[::1]:80", "0:0:0:0:0:0:0:1", false},
      {"[::1]:17582", "0:0:0:0:0:0:0:1", true},
      {"FE80::1", "[fe80:0:0::1]", true},
      {"[::ffff:127.0.0.1]", "127.0.0.1", true},
      {"[fe80::1%eth0]", "fe80::1%eth0", true},
      {"[fe80::1%eth0]", "[fe80::1%eth1]", false},
      {"[fe80::1%eth0]", "[fe80::1]", false},
      {"host.lan.", "host.lan", true},
      {"HOST.LAN:9000", "host.lan.:9000", true},
      {"localhost:9000", "127.0.0.1:9000", false},
      {"010.000.000.005", "10.0.0.5", true},
      {"[::1]", "127.0.0.1", false},
      {"10.0.0.5", "10.0.0.5:80", false},
      {"host.lan", "host.lan.example", false},
      {"10.0.0.5;17582", "10.0.0.5;17582", false},
      {"0x7f000001", "127.0.0.1", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(same_host_address(c.a, c.b), c.same);
    EXPECT_EQ(same_host_address(c.b, c.a), c.same);
  }
}

// What was saved for a host is found by any form of its address, and by localhost for a
// loopback address.
TEST(NamesSavedAddress, FindsWhatWasSavedForTheAddressOrLocalhost) {
  EXPECT_TRUE(names_saved_address("[0::1]:80", "[::1]:80"));
  EXPECT_TRUE(names_saved_address("host.lan.", "HOST.lan:17582"));
  EXPECT_TRUE(names_saved_address("localhost:9000", "127.0.0.1:9000"));
  EXPECT_TRUE(names_saved_address("LocalHost.:9000", "[::1]:9000"));
  EXPECT_TRUE(names_saved_address("localhost", "127.0.0.1"));
  EXPECT_FALSE(names_saved_address("localhost:9000", "127.0.0.1:9001"));
  EXPECT_FALSE(names_saved_address("localhost:9000", "127.0.0.2:9000"));
  EXPECT_FALSE(names_saved_address("127.0.0.1:9000", "localhost:9000"));  // a saved name is not the typed address
  EXPECT_FALSE(names_saved_address("127.0.0.1;9000", "127.0.0.1:9000"));
}

}  // namespace
}  // namespace tavo::app::connect
