/*
 * Checks that a short secret such as a PIN can be sealed under a 32-byte key and opened again, and
 * that damaged envelopes are refused with an exact error text. One fixed envelope pins the format,
 * so a change that merely keeps sealing and opening in step with each other still fails. The last
 * test covers wiping strings and byte vectors in memory.
 */
#include "remote/e2ee/at_rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto_test_support.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::e2ee {
namespace {

using crypto_test::counting;
using crypto_test::repeat;

const auto kKey = counting(0, 32);
// Sealed by the independent peer (vectors.py) under kKey: "4821".
constexpr std::string_view kEnvelope =
    "enc:v1:000102030405060708090a0b:bdc33a316a146c51d3fc48561c0e9f4b462bca35";

TEST(SecretAtRest, SealsFreshEnvelopesThatOpen) {
  auto a = seal_secret_at_rest(kKey, "4821");
  auto b = seal_secret_at_rest(kKey, "4821");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonces
  // "enc:v1:" + 24 digits + ":" + 40 digits for a 4-character PIN.
  ASSERT_EQ(a->size(), 7u + 24 + 1 + 40);
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  // Offset 31 is the 7-character prefix plus 24 nonce digits (12 bytes). The 40 digits behind the
  // colon are 4 bytes of ciphertext, one per PIN character, and a 16-byte tag.
  EXPECT_EQ((*a)[31], ':');
  EXPECT_EQ(open_secret_at_rest(kKey, *a).value(), "4821");
  EXPECT_EQ(open_secret_at_rest(kKey, *b).value(), "4821");
  // Sealed as given: surrounding spaces are part of the secret.
  EXPECT_EQ(open_secret_at_rest(kKey, seal_secret_at_rest(kKey, " 12 ").value()).value(), " 12 ");
  // Already sealed: returned trimmed, unchanged.
  EXPECT_EQ(seal_secret_at_rest(kKey, std::string("  ") + std::string(kEnvelope) + "\n").value(),
            kEnvelope);
  // Only the trimmed prefix is looked at: a bare one counts as sealed here, though opening it is
  // refused as malformed.
  EXPECT_TRUE(is_sealed_secret_at_rest("  enc:v1:"));
  EXPECT_FALSE(is_sealed_secret_at_rest("enc:v1"));
  EXPECT_FALSE(is_sealed_secret_at_rest("ENC:v1:00"));
}

TEST(SecretAtRest, OpenAcceptsEitherCaseAndRefusesDamage) {
  std::string upper(kEnvelope);
  // The first 7 characters stay as they are, because the prefix is matched in lower case only;
  // just the nonce and ciphertext digits change.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7,
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  EXPECT_EQ(open_secret_at_rest(kKey, "\t" + upper + " ").value(), "4821");

  std::string flipped(kEnvelope);
  flipped.back() = flipped.back() == '5' ? '6' : '5';
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  // The two nonce rows differ in kind: 23 digits are no whole number of bytes, while 22 digits
  // decode to 11 bytes and so fail on length instead.
  const Case cases[] = {
      {"plain", "4821", "secret is not in enc:v1 format"},
      {"prefix only", "enc:v1:", "malformed enc:v1 secret envelope"},
      {"no second colon", "enc:v1:000102", "malformed enc:v1 secret envelope"},
      {"odd nonce digits", "enc:v1:0001020304050607080900a:00", "invalid hex nonce in enc:v1 secret"},
      {"11-byte nonce", "enc:v1:000102030405060708090a:00", "invalid nonce length in enc:v1 secret"},
      {"third colon", std::string(kEnvelope) + ":00", "invalid hex ciphertext in enc:v1 secret"},
      {"empty ciphertext", "enc:v1:000102030405060708090a0b:",
       "ChaCha20-Poly1305 vault authentication failed"},
      {"altered byte", flipped, "ChaCha20-Poly1305 vault authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_secret_at_rest(kKey, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto wrong_key = open_secret_at_rest(repeat(1, 32), kEnvelope);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "ChaCha20-Poly1305 vault authentication failed");
  auto short_key = open_secret_at_rest(repeat(1, 31), kEnvelope);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "failed to initialize ChaCha20-Poly1305 vault key");

  // Authentic but not UTF-8.
  auto latin1 = seal_secret_at_rest(kKey, "\xff\xfe");
  ASSERT_TRUE(latin1);
  auto bad_text = open_secret_at_rest(kKey, *latin1);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error(), "decrypted vault secret is not valid UTF-8");
}

TEST(Zeroize, WipesTheWholeStorage) {
  std::string pin = "123456";
  pin.reserve(100);
  pin.append(50, '7');
  const char* storage = pin.data();
  const std::size_t capacity = pin.capacity();
  zeroize_string(pin);
  EXPECT_TRUE(pin.empty());
  // Must hold before the scan below: had the wipe let go of the buffer, storage would point at
  // freed memory.
  ASSERT_EQ(pin.data(), storage);
  EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));

  std::vector<std::uint8_t> key(32, 0xAB);
  zeroize_bytes(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace tavo::remote::e2ee
