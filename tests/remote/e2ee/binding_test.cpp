#include "remote/e2ee/binding.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/e2ee/e2ee_test_support.hpp"

#include <algorithm>

namespace tavo::remote::e2ee {
namespace {

using e2ee_test::transcript;
using e2ee_test::upper;

TEST(ChannelBinding, Forms) {
  const auto t = transcript(7);
  const std::string digits = compute_pin_channel_binding(t, "482913");
  EXPECT_EQ(digits.size(), 64u);  // normalizing changes nothing: one part
  const std::string typed = compute_pin_channel_binding(t, "482 9-13");
  ASSERT_EQ(typed.size(), 129u);
  EXPECT_EQ(typed[64], ':');
  EXPECT_EQ(typed.substr(65), digits);
  // Surrounding white space (Unicode included) is not part of the secret.
  EXPECT_EQ(compute_pin_channel_binding(t, "\u3000 482913\t\n"), digits);
  EXPECT_EQ(normalize_channel_secret("ab-cd\u00a012 \xc3\xa9"), "ABCD12\xc3\xa9");

  EXPECT_EQ(compute_pin_channel_binding(t, " \t\u2003"), "");
  EXPECT_EQ(compute_pin_channel_binding(transcript(0), "482913"), "");
  EXPECT_NE(compute_pin_channel_binding(transcript(8), "482913"), digits);
}

TEST(ChannelBinding, ExactPinAndDynamicTokenChecks) {
  const auto t = transcript(9);
  const std::string plain = compute_pin_channel_binding(t, "482913");
  const std::string spaced = compute_pin_channel_binding(t, "48 29-13");
  const std::string token_lower = compute_pin_channel_binding(t, "k7q-x2z");
  const std::string token_exact = compute_pin_channel_binding(t, "K7QX2Z");
  const std::string garbage_first = std::string(64, 'z') + ":" + token_exact;
  const std::string too_long = plain + ":" + std::string(192, 'a');  // 257 bytes
  ASSERT_EQ(too_long.size(), 257u);
  const std::string at_limit = plain + ":" + std::string(191, 'a');  // 256 bytes

  struct Case {
    const char* name;
    std::string binding;
    std::string_view secret;
    bool exact, dynamic;
  };
  const Case cases[] = {
      {"same PIN", plain, "482913", true, true},
      {"PIN with inner spaces, stored the same", spaced, "48 29-13", true, true},
      {"stored plain, typed with space and hyphen", spaced, "482913", false, true},
      {"token typed lower case with hyphen", token_lower, "K7QX2Z", false, true},
      {"token typed normalized", token_exact, "K7QX2Z", true, true},
      {"upper-case copy of a part", upper(plain), "482913", true, true},
      {"surrounding white space", "  " + plain + "\n", " 482913 ", true, true},
      {"first part garbage, second right", garbage_first, "K7QX2Z", false, true},
      {"257 bytes", too_long, "482913", false, false},
      {"256 bytes", at_limit, "482913", true, true},
      {"wrong PIN", plain, "482914", false, false},
      {"blank secret", plain, "   ", false, false},
      {"empty binding", "", "482913", false, false},
      {"63 digits", plain.substr(1), "482913", false, false},
      {"third part ignored", "x:y:" + plain, "482913", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_exact_pin_channel_binding(t, c.binding, c.secret), c.exact);
    EXPECT_EQ(verify_dynamic_token_channel_binding(t, c.binding, c.secret), c.dynamic);
  }
  // No session, no proof.
  EXPECT_FALSE(verify_exact_pin_channel_binding(transcript(0), plain, "482913"));
  EXPECT_FALSE(verify_dynamic_token_channel_binding(transcript(0), plain, "482913"));
  // A binding from one session proves nothing in another.
  EXPECT_FALSE(verify_exact_pin_channel_binding(transcript(10), plain, "482913"));
}

// A PIN is kept as it was set. A controller of this version proves it in NFC; an older one
// proves it exactly as typed (HMAC over the bytes). The host takes either for the PIN as set,
// and looks at the first part only: a second part of another guess gains nothing.
TEST(ChannelBinding, ExactPinCheckTakesThePinAsSetAndItsNfcForm) {
  const auto t = transcript(11);
  constexpr std::string_view kDecomposed = "Cafe\u0301-\u1112\u1161\u11ab-42";  // e + U+0301, Hangul jamo
  constexpr std::string_view kComposed = "Caf\u00e9-\ud55c-42";
  const auto as_typed = [&](std::string_view typed) { return hex_encode(hmac_sha256(t, byte_view(typed))); };
  struct Case {
    const char* name;
    std::string binding;
    std::string_view kept;
    bool ok;
  };
  const Case cases[] = {
      {"kept decomposed, proven as typed", as_typed(kDecomposed), kDecomposed, true},
      {"kept decomposed, proven in NFC", compute_pin_channel_binding(t, kDecomposed), kDecomposed, true},
      {"kept decomposed, typed composed by an older controller", as_typed(kComposed), kDecomposed, true},
      {"kept composed, proven in NFC", compute_pin_channel_binding(t, kDecomposed), kComposed, true},
      {"kept composed, proven decomposed as typed", as_typed(kDecomposed), kComposed, false},
      {"another accent", as_typed("Cafe\u0300-\u1112\u1161\u11ab-42"), kDecomposed, false},
      {"the right proof only as the second part", std::string(64, 'a') + ":" + as_typed(kDecomposed), kDecomposed,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_exact_pin_channel_binding(t, c.binding, c.kept), c.ok);
  }
}

}  // namespace
}  // namespace tavo::remote::e2ee
