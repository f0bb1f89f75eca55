#include "remote/ws/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo::remote::ws {
namespace {


std::optional<std::string> decode_text(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case kCases[] = {
      {"", ""},       {"a", "YQ=="},         {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
}

TEST(Base64, DecodesLenientForms) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case kCases[] = {
      {"YWJj", "abc"},
      {"YWJj\n", "abc"},
      {"Y W\tJ\r\nj", "abc"},
      {"YQ", "a"},
      {"YQ=", "a"},
      {"YQ==", "a"},
      {"YQ==YQ==", std::string("\x61\x06\x10", 3)},  // padding inside is skipped
      {"-_-_", "\xfb\xff\xbf"},                       // URL-safe alphabet
      {"+_-/", "\xfb\xff\xbf"},                       // both alphabets mixed
      {"", ""},
      {" = \n=", ""},
      {"Q", ""},  // a lone data character completes no byte
      {"YW.j", std::nullopt},
      {"YW*j", std::nullopt},
      {"YWJj\v", std::nullopt},     // vertical tab is not skipped
      {"YWJ\xc3\xa9", std::nullopt},  // non-ASCII
  };
  // A reused buffer, left longer (or unspecified, after a refusal) by the case before.
  std::vector<std::uint8_t> reused(64, 0xEE);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_text(c.in), c.out);
    ASSERT_EQ(base64_decode_into(c.in, reused), c.out.has_value());
    if (c.out) EXPECT_EQ(std::string(reused.begin(), reused.end()), *c.out);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 7 + 3));
    const std::string enc = base64_encode(bytes);
    ASSERT_EQ(enc.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(decode_text(enc), bytes);
  }
}

// Long texts go four characters at a time until white space or padding turns up; the
// answer must not depend on where that happens.
TEST(Base64, BlanksAnywhereInLongTextsDecodeAlike) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 131 + i / 7));
  const std::string enc = base64_encode(bytes);
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                         std::size_t{1001}, enc.size() - 5, enc.size() - 1}) {
    for (std::string_view blank : {"\n", " ", "\r\n", "="}) {
      std::string text = enc;
      text.insert(at, blank);
      SCOPED_TRACE(std::to_string(at) + " " + std::string(blank));
      EXPECT_EQ(decode_text(text), bytes);
    }
  }
  std::string bad = enc;
  bad[2000] = '*';
  EXPECT_FALSE(decode_text(bad).has_value());
}

}  // namespace
}  // namespace tavo::remote::ws
