// SHA-256, HMAC-SHA-256, HKDF-SHA-256 and the random source, against the published
// vectors (FIPS 180-2, RFC 4231, RFC 5869).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "crypto_test_support.hpp"

namespace tavo {
namespace {

using crypto_test::ascii;
using crypto_test::counting;
using crypto_test::repeat;
using crypto_test::unhex;

// The digest is compared as text, so the expected values have to stay in the lower case that
// hex_encode writes.
TEST(Sha256, MatchesPublishedDigests) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  // The second message is 56 bytes long: with the 0x80 marker and the 8-byte length it needs 65
  // bytes, one more than a 64-byte block, so the padding spills into a second block.
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex_encode(sha256(c.message)), c.digest);
    // The incremental form, fed one byte at a time, agrees with the one-shot form.
    Sha256 h;
    // For the empty message this loop never runs, so finish() is also checked on an object that
    // was never updated.
    for (char ch : c.message) h.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex_encode(h.finish()), c.digest);
  }
}

TEST(Sha256, IncrementalMillionAInUnevenPieces) {
  const std::string block(1000, 'a');
  Sha256 h;
  std::size_t fed = 0;
  // Piece sizes that straddle the 64-byte block boundary at every offset.
  for (std::size_t piece = 1; fed < 1'000'000; piece = piece % 997 + 1) {
    // piece runs 1, 2, ..., 997 and then starts again at 1, so it stays below the 1000 bytes of
    // block. The remaining count trims only the last piece: two full rounds feed 995,006 bytes,
    // pieces 1 to 99 add 4,950, and piece 100 is cut to 44.
    const std::size_t n = std::min({piece, block.size(), 1'000'000 - fed});
    h.update(std::string_view(block).substr(0, n));
    fed += n;
  }
  EXPECT_EQ(hex_encode(h.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FinishResetsForTheNextMessage) {
  Sha256 h;
  // These two bytes must leave no trace: if finish() kept them, the next digest would cover more
  // than "abc".
  h.update("ab");
  (void)h.finish();
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  // Nothing was fed since the last finish(), so the digest is that of the empty message.
  EXPECT_EQ(h.finish(), sha256(""));

  // h has just been finished, so the state that moves is a fresh one, and the new object must hash
  // from the start.
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view mac;  // shorter than 64 digits: compare a truncated output
  };
  // Copies the characters into a vector, so each case owns its bytes just as the ones built by
  // repeat and counting do.
  const auto text = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // Cases 6 and 7 use 131-byte keys, longer than the 64-byte block, which HMAC replaces by their
  // hash. The other keys are shorter than a block and are padded instead.
  const Case cases[] = {
      {"case 1", repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", counting(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", repeat(0x0c, 20), text("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", repeat(0xaa, 131),
       text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts the computed text to the length of the expected one. Case 5 lists 32 digits, so only
    // the first 16 bytes are compared; for 64 digits the cut changes nothing.
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
}

TEST(HmacSha256, EmptyKeyEqualsAllZeroBlockKey) {
  // A key shorter than the block is padded with zeros, so these two must agree.
  EXPECT_EQ(hmac_sha256({}, ascii("message")), hmac_sha256(repeat(0, 64), ascii("message")));
  // The contrasting key needs a non-zero byte, since a single zero byte would pad to the same
  // block as the empty key.
  EXPECT_NE(hmac_sha256({}, ascii("message")), hmac_sha256(repeat(1, 1), ascii("message")));
}

TEST(HkdfSha256, MatchesRfc5869) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::string_view prk, okm;
  };
  const Case cases[] = {
      {"case 1", repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", repeat(0x0b, 22), {}, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The salt comes before the input key material, here and in the combined call. Both are plain
    // byte vectors, so the compiler would not notice a swap.
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    ASSERT_TRUE(prk) << prk.error();
    EXPECT_EQ(hex_encode(prk->bytes), c.prk);

    // The size of the buffer is what asks for the output length. Case 1 has 84 digits, hence 42
    // bytes: one whole 32-byte block and 10 bytes of the next.
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    auto expanded = hkdf_sha256_expand(*prk, c.info, okm);
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(hex_encode(okm), c.okm);

    // The one-call form must give the same bytes as extract followed by expand.
    std::vector<std::uint8_t> both(okm.size());
    auto combined = hkdf_sha256(c.salt, c.ikm, c.info, both);
    ASSERT_TRUE(combined) << combined.error();
    EXPECT_EQ(both, okm);
  }
}

TEST(HkdfSha256, BoundsOutputAndKeyLengths) {
  const auto prk = repeat(0x42, 32);
  // One byte longer than the limit, which RFC 5869 sets at 255 blocks of 32 bytes, or 8160. The
  // 0x55 fill makes bytes that were never written visible.
  std::vector<std::uint8_t> out(kHkdfSha256MaxOutput + 1, 0x55);

  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, std::span(out).first(kHkdfSha256MaxOutput)));
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, std::span(out).first(0)));
  // A prefix of a longer output is the shorter output: expansion is a stream of blocks.
  std::vector<std::uint8_t> short_out(40);
  ASSERT_TRUE(hkdf_sha256_expand(prk, {}, short_out));
  // This has to come before the refused call below, which clears the long output it compares with.
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), out.begin()));

  auto too_long = hkdf_sha256_expand(prk, {}, out);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(error_code(too_long.error()), "CRYPTO_INVALID_LENGTH");
  // A refused call leaves zeros in the whole buffer, including the earlier output and the last
  // byte, which still held 0x55.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));

  std::vector<std::uint8_t> okm(32);
  // One byte short of the 32-byte hash length, the least that expansion accepts as a key.
  auto short_prk = hkdf_sha256_expand(repeat(0x42, 31), {}, okm);
  ASSERT_FALSE(short_prk);
  EXPECT_EQ(error_code(short_prk.error()), "CRYPTO_INVALID_LENGTH");
}

TEST(SecureRandom, FillsAndDiffers) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a collision of 256 random bits means the source is broken

  auto v = random_vector(1000);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 1000u);
  // 1000 random bytes without a single non-zero byte would mean nothing was written.
  EXPECT_TRUE(std::any_of(v->begin(), v->end(), [](auto x) { return x != 0; }));
  // Asking for no bytes is a success, not an error.
  EXPECT_TRUE(random_vector(0));
}

TEST(SecretBytes, WipesAndComparesInConstantTime) {
  SecretBytes<4> s(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  const std::uint8_t same[] = {1, 2, 3, 4};
  // Differs only in the last byte, so a comparison that stopped early would miss it.
  const std::uint8_t other[] = {1, 2, 3, 5};
  EXPECT_TRUE(constant_time_equal(s, same));
  EXPECT_FALSE(constant_time_equal(s, other));
  // The three bytes match the start of s, but a different length alone makes the two unequal.
  EXPECT_FALSE(constant_time_equal(s, std::span(same).first(3)));
  EXPECT_TRUE(constant_time_equal({}, {}));

  std::array<std::uint8_t, 3> buffer{7, 8, 9};
  secure_zero(buffer);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 3>{}));
}

}  // namespace
}  // namespace tavo
