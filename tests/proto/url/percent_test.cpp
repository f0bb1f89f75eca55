/*
 * Compares percent_encode with a table of expected strings and percent_decode with hand-written
 * edge cases. The table's inputs are also decoded again where their first byte is ASCII, which
 * ties the two functions together.
 */
#include "proto/url/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavo::proto::url {
namespace {

struct PythonCase {
  const char* input;
  // The length travels beside the pointer, because a view built from the pointer alone would end
  // at the first zero byte.
  std::size_t size;
  const char* encoded;
};

constexpr PythonCase kPythonQuote[] = {
#include "proto/url/percent_encode_python.inc"
};

TEST(PercentEncode, AgreesWithPythonQuote) {
  for (const PythonCase& c : kPythonQuote) {
    const std::string_view input(c.input, c.size);
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_encode(input), c.encoded);
    // Decoding gives the bytes back wherever they are valid UTF-8.
    if (static_cast<unsigned char>(input.empty() ? 0 : input[0]) < 0x80) {
      // An empty input was treated as byte 0 above, so it takes this round trip too.
      EXPECT_EQ(percent_decode(c.encoded), input);
    }
  }
}

TEST(PercentDecode, KeepsMalformedEscapesAndReplacesBrokenUtf8) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"%41", "A"},
      {"%4a", "J"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"abc%", "abc%"},
      {"%+A", "% A"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%\xC3\xA9", "%\xC3\xA9"},
      {"%E2%82", "\xEF\xBF\xBD"},          // one replacement for a cut character
      {"%E2%82A", "\xEF\xBF\xBD" "A"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bytes
      {"%00", std::string_view("\0", 1)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavo::proto::url
