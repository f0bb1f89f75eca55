#include "base/unicode_nfc.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(UnicodeNfc, ComposesAndLeavesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string_view text, nfc;
  };
  const Case cases[] = {
      {"ASCII", "Tulip-42", "Tulip-42"},
      {"e and a combining acute", "Cafe\u0301", "Caf\u00e9"},
      {"already composed", "Caf\u00e9", "Caf\u00e9"},
      {"Hangul jamo", "\u1112\u1161\u11ab", "\ud55c"},
      {"two marks in canonical order", "a\u0323\u0302", "\u1ead"},
      {"marks typed out of order", "a\u0302\u0323", "\u1ead"},
      {"a singleton (Angstrom sign)", "\u212b", "\u00c5"},
      {"not UTF-8: kept byte for byte", "e\xcc", "e\xcc"},
      {"a surrogate's bytes: kept", "\xed\xa0\x80\x65\xcc\x81", "\xed\xa0\x80\x65\xcc\x81"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_nfc(c.text), c.nfc);
  }
}

}  // namespace
}  // namespace tavo
