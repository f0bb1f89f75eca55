#include "remote/ws/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Reused buffers, left longer (or unspecified, after a refusal) by the case before; the
  // one that grows without clearing holds old bytes where the new ones go.
  std::vector<std::uint8_t> reused(64, 0xEE);
  ByteBuffer uncleared(64, 0xEE);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_text(c.in), c.out);
    ASSERT_EQ(base64_decode_into(c.in, reused), c.out.has_value());
    if (c.out) EXPECT_EQ(std::string(reused.begin(), reused.end()), *c.out);
    ASSERT_EQ(base64_decode_into(c.in, uncleared), c.out.has_value());
    if (c.out) EXPECT_EQ(std::string(uncleared.begin(), uncleared.end()), *c.out);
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

// Long texts go a vector of characters at a time: every byte value, every length and every
// alphabet must come out as a plain bit-by-bit coder makes it.
std::string bitwise_encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    for (bits += 8; bits >= 6; bits -= 6) out.push_back(alphabet[(acc >> (bits - 6)) & 63]);
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, LongTextsMatchABitwiseCoder) {
  constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  for (int i = 0; i < 700; ++i) {
    bytes.push_back(static_cast<char>((i * 167 + i / 3) & 0xFF));
    SCOPED_TRACE(bytes.size());
    ASSERT_EQ(base64_encode(bytes), bitwise_encode(bytes, kStandard));
    ASSERT_EQ(decode_text(bitwise_encode(bytes, kUrlSafe)), bytes);
  }
}

// A character outside both alphabets is refused wherever it stands in a long text, and a
// blank is skipped wherever it stands.
TEST(Base64, EveryByteAtEveryPlaceOfALongTextIsJudgedAlone) {
  std::string bytes;
  for (int i = 0; i < 96; ++i) bytes.push_back(static_cast<char>(i * 89 + 5));
  const std::string enc = base64_encode(bytes);  // 128 characters, no padding
  ASSERT_EQ(enc.size(), 128u);
  constexpr std::string_view kData = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool data = kData.find(c) != std::string_view::npos;
    const bool blank = std::string_view("\t\n\f\r =").find(c) != std::string_view::npos;
    for (std::size_t at : {std::size_t{0}, std::size_t{13}, std::size_t{31}, std::size_t{32}, std::size_t{63},
                           std::size_t{64}, std::size_t{100}, std::size_t{127}}) {
      SCOPED_TRACE(std::to_string(b) + " at " + std::to_string(at));
      std::string text = enc;
      if (data) {
        text[at] = c;  // one data character for another: whole groups, so it encodes back
        std::string standard = text;
        for (char& s : standard) s = s == '-' ? '+' : s == '_' ? '/' : s;
        const auto decoded = decode_text(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(bitwise_encode(*decoded, kData.substr(0, 64)), standard);
      } else if (blank) {
        text.insert(at, 1, c);
        EXPECT_EQ(decode_text(text), bytes);
      } else {
        text.insert(at, 1, c);
        EXPECT_FALSE(decode_text(text).has_value());
      }
    }
  }
}

// A text fed in pieces decodes to the bytes of the whole, wherever the cuts fall: inside a
// group, between white space, across the wide path's 32-character steps.
TEST(Base64, PiecesDecodeLikeTheWholeText) {
  std::string bytes;
  for (int i = 0; i < 500; ++i) bytes.push_back(static_cast<char>(i * 31 + 11));
  std::string spaced = base64_encode(bytes);
  spaced.insert(200, "\r\n");
  spaced.insert(97, " ");
  for (const std::string& text : {base64_encode(bytes), spaced, std::string("YQ==YQ=="), std::string("Y W\tJ\r\nj")}) {
    const auto whole = decode_text(text);
    ASSERT_TRUE(whole);
    for (std::size_t first = 0; first <= text.size(); first += 1 + first / 16) {
      for (std::size_t second : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{129}}) {
        Base64Decoder decoder;
        std::vector<std::uint8_t> out;
        std::size_t at = 0;
        for (std::size_t len : {first, second}) {
          len = std::min(len, text.size() - at);
          ASSERT_TRUE(decoder.feed(std::string_view(text).substr(at, len), out));
          at += len;
        }
        ASSERT_TRUE(decoder.feed(std::string_view(text).substr(at), out));
        ASSERT_EQ(std::string(out.begin(), out.end()), *whole) << "cut at " << first << " then " << second;
      }
    }
  }
  Base64Decoder decoder;
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(decoder.feed("YW", out));
  EXPECT_FALSE(decoder.feed("J*", out)) << "a bad character in a later piece";
}

}  // namespace
}  // namespace tavo::remote::ws
