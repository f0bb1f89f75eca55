#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo {
namespace {

// A sequence is judged alike wherever it stands in a long ASCII text: at its start, across
// and beside the boundaries of the 64-byte steps that long runs (base64 payloads) take,
// and at its end.
TEST(Utf8, ASequenceIsJudgedAlikeAnywhereInALongAsciiText) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true},           // U+00E9
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\x7f", true},               // the last ASCII byte
      {"\x80", false},              // a lone continuation byte
      {"\xff", false},              // never in UTF-8
      {"\xe2\x82", false},          // cut short
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xc0\xaf", false},          // overlong
  };
  for (const auto& c : cases) {
    const std::string seq(c.bytes);
    for (const std::size_t at : {0u, 1u, 62u, 63u, 64u, 65u, 127u, 128u, 129u, 190u, 191u, 250u}) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(seq) << " at " << at);
      std::string text(256, 'Q');
      text.replace(at, seq.size(), seq);
      EXPECT_EQ(is_valid_utf8(text), c.valid);
      std::string at_end(at + 128, '+');
      at_end += seq;
      EXPECT_EQ(is_valid_utf8(at_end), c.valid);
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(100'000, '/')));
}

}  // namespace
}  // namespace tavo
