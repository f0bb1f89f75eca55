// X25519 (RFC 7748) and Ed25519 (RFC 8032) against the published vectors.

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "crypto_test_support.hpp"

namespace tavo {
namespace {

using crypto_test::unhex;

TEST(X25519, MatchesRfc7748ScalarMultiplication) {
  struct Case {
    std::string_view scalar, u, out;
  };
  // Scalars and coordinates are little-endian, as in the RFC, so the last two digits are the most
  // significant byte.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u-coordinate is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // The scalars go in raw, so clamping has to happen inside the call. In the first case the
    // lowest byte a5 becomes a0 (low three bits cleared) and the highest byte c4 becomes 44 (top
    // bit cleared, next one set). In the second case the coordinate's last byte 93 counts as 13.
    auto shared = x25519_shared_secret(unhex(c.scalar), unhex(c.u));
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(hex_encode(shared->bytes), c.out);
  }
}

TEST(X25519, MatchesRfc7748KeyAgreement) {
  const auto alice_private = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_private = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_public_key(alice_private);
  const auto bob_public = x25519_public_key(bob_private);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_encode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  // Each side combines its own private key with the other's public key. The public keys are the
  // derived ones rather than the listed hex, so this also ties derivation to agreement.
  const auto alice_shared = x25519_shared_secret(alice_private, *bob_public);
  const auto bob_shared = x25519_shared_secret(bob_private, *alice_public);
  ASSERT_TRUE(alice_shared && bob_shared);
  EXPECT_EQ(hex_encode(alice_shared->bytes),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(alice_shared->bytes, bob_shared->bytes);
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  // Deriving the public key again from the private one must give the stored half of the pair. If
  // the derivation failed, value_or supplies an empty key, so the check fails without reading a
  // value that is not there.
  EXPECT_EQ(x25519_public_key(a->private_key).value_or(X25519PublicKey{}), a->public_key);
  auto ab = x25519_shared_secret(a->private_key, b->public_key);
  auto ba = x25519_shared_secret(b->private_key, a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->bytes, ba->bytes);
}

TEST(X25519, RefusesLowOrderPeerKeys) {
  // Each is a u-coordinate in little-endian form, so the last one, ed ff ... 7f, is 2^255 - 19. A
  // clamped scalar is a multiple of 8, and multiplying these points by it gives zero whatever the
  // private key is. A peer sending one would therefore fix the shared secret in advance.
  const std::string_view points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, which is 0
  };
  // A random private key is enough here, because the refusal must not depend on which key is used.
  auto own = x25519_generate();
  ASSERT_TRUE(own);
  for (auto point : points) {
    SCOPED_TRACE(point);
    auto shared = x25519_shared_secret(own->private_key, unhex(point));
    ASSERT_FALSE(shared);
    EXPECT_EQ(error_code(shared.error()), "CRYPTO_LOW_ORDER_KEY") << shared.error();
  }
}

TEST(X25519, EphemeralKeysAgreeOnceOnRfc7748Keys) {
  auto alice = X25519Ephemeral::from_private_key(
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519Ephemeral::from_private_key(
      unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex_encode(alice->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Kept in a variable because both agreements use the same peer key; the second one can then fail
  // only because alice has already been used.
  const auto bob_public = bob->public_key();
  auto shared = alice->agree(bob_public);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(hex_encode(shared->bytes),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The key is spent: a second agreement is refused, even with a good peer key.
  auto again = alice->agree(bob_public);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_code(again.error()), "CRYPTO_FAILED");

  // A new key is needed for this check: alice is spent and would answer CRYPTO_FAILED before the
  // low-order point could show its own code.
  auto fresh = X25519Ephemeral::generate();
  ASSERT_TRUE(fresh);
  auto low = fresh->agree(std::vector<std::uint8_t>(32, 0));
  ASSERT_FALSE(low);
  EXPECT_EQ(error_code(low.error()), "CRYPTO_LOW_ORDER_KEY");
}

TEST(X25519, RefusesWrongKeyLengths) {
  // k32 has the right length, so each case below has exactly one argument that is wrong.
  const std::vector<std::uint8_t> k31(31, 9), k32(32, 9), k33(33, 9);
  struct Case {
    const char* name;
    Result<X25519SharedSecret> result;
  };
  // The calls run while the table is being built, and the loop only inspects the stored results.
  const Case cases[] = {
      {"short private key", x25519_shared_secret(k31, k32)},
      {"long private key", x25519_shared_secret(k33, k32)},
      {"short peer key", x25519_shared_secret(k32, k31)},
      {"empty peer key", x25519_shared_secret(k32, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(error_code(c.result.error()), "CRYPTO_INVALID_LENGTH");
  }
  // Deriving a public key checks the length of the private key too, with the same code.
  auto pub = x25519_public_key(k31);
  ASSERT_FALSE(pub);
  EXPECT_EQ(error_code(pub.error()), "CRYPTO_INVALID_LENGTH");
}

// RFC 8032, section 7.1.
struct Ed25519Vector {
  // All fields but the name are hex, the message included: "72" stands for the single byte 0x72,
  // and an empty text for an empty message.
  const char* name;
  std::string_view seed, public_key, message, signature;
};
// Other tests pick entries by index, so the order matters. The tampering test takes entry 2 and
// flips byte 1 of its message, which therefore needs at least two bytes, and it borrows the key of
// entry 1. The length test uses entry 0.
const Ed25519Vector kEd25519Vectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, MatchesRfc8032) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.name);
    const auto seed = unhex(v.seed);
    const auto message = unhex(v.message);
    auto pair = ed25519_from_seed(seed);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(hex_encode(pair->public_key), v.public_key);
    EXPECT_EQ(hex_encode(pair->seed.bytes), v.seed);

    // Ed25519 signatures are deterministic, so the exact bytes can be compared. The same signature
    // must come from the free function, which starts from the seed each time, and from a signing
    // key object.
    auto sig = ed25519_sign(seed, message);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(hex_encode(*sig), v.signature);
    auto key = Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex_encode(key->public_key()), v.public_key);
    // Signing goes through a copy, which shows that a copied key still holds all it needs to sign.
    const Ed25519SigningKey copy = *key;
    EXPECT_EQ(hex_encode(copy.sign(message).value_or(Ed25519Signature{})), v.signature);
    auto ok = ed25519_verify(unhex(v.public_key), message, unhex(v.signature));
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST(Ed25519, RefusesTamperedSignaturesMessagesAndKeys) {
  const auto& v = kEd25519Vectors[2];
  const auto good_key = unhex(v.public_key);
  const auto good_message = unhex(v.message);
  const auto good_sig = unhex(v.signature);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, message, signature;
  };
  // Takes the vector by value, so the good originals stay intact for the other cases. The index
  // must lie inside the vector, as it is not checked.
  auto flip = [](std::vector<std::uint8_t> b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  auto extended = good_message;
  extended.push_back(0);
  // S + L: the same signature with a non-canonical scalar, which must not verify.
  auto s_plus_l = good_sig;
  {
    // The group order L, little-endian. L times the base point is the identity, so S + L satisfies
    // the same equation as S; accepting it would give one message a second signature without the
    // private key.
    const auto l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // S is the second half of the signature, lowest byte first, so the carry moves towards higher
    // indexes. The first byte gives 0x18 + 0xed = 0x105: 0x05 is stored and 1 carried. The next
    // gives 0xff + 0xd3 + 1 = 0x1d3. No carry is left at the end, because S is below L and the sum
    // stays under 2^254.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s_plus_l[32 + i] + l[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, so index 0 alters R and index 40
  // alters S.
  const Case cases[] = {
      {"R flipped", good_key, good_message, flip(good_sig, 0)},
      {"S flipped", good_key, good_message, flip(good_sig, 40)},
      {"S plus the group order", good_key, good_message, s_plus_l},
      {"message flipped", good_key, flip(good_message, 1), good_sig},
      {"message extended", good_key, extended, good_sig},
      {"other public key", unhex(kEd25519Vectors[1].public_key), good_message, good_sig},
      {"public key altered", flip(good_key, 0), good_message, good_sig},
      {"all-zero signature", good_key, good_message, std::vector<std::uint8_t>(64, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ed25519_verify(c.key, c.message, c.signature);
    ASSERT_FALSE(r);
    // The cases with another or an altered key expect this code as well: those keys pass the
    // weak-key check, and it is the signature that fails to match.
    EXPECT_EQ(error_code(r.error()), "CRYPTO_BAD_SIGNATURE") << r.error();
  }
}

TEST(Ed25519, RefusesWrongLengths) {
  const auto& v = kEd25519Vectors[0];
  const auto key = unhex(v.public_key);
  const auto sig = unhex(v.signature);
  const std::vector<std::uint8_t> b31(31, 1), b33(33, 1), b63(63, 1), b65(65, 1);
  // Verifying, signing and importing return different result types. Reducing each to its error
  // text lets them share one table; a success becomes an empty string.
  const auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"short public key", error_of(ed25519_verify(b31, {}, sig))},
      {"long public key", error_of(ed25519_verify(b33, {}, sig))},
      {"short signature", error_of(ed25519_verify(key, {}, b63))},
      {"long signature", error_of(ed25519_verify(key, {}, b65))},
      {"short seed (sign)", error_of(ed25519_sign(b31, {}))},
      {"long seed (import)", error_of(ed25519_from_seed(b33))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrong-sized signatures could not verify anyway, yet the length code is expected, so the
    // length has to be checked before the signature itself.
    EXPECT_EQ(error_code(c.error), "CRYPTO_INVALID_LENGTH") << c.error;
  }
}

// Keys that strict verification refuses. Under each small-order key, R = identity and
// S = 0 is a signature that ordinary verification accepts for every message.
TEST(Ed25519, StrictVerificationRefusesSmallOrderAndNonCanonicalKeys) {
  // With S = 0 and R the identity, the cofactored check 8·S·B = 8·R + 8·k·A comes down to 8·k·A
  // being the identity. That holds for any key whose order divides 8, so k, the only part that
  // depends on the message, drops out.
  const auto forged = unhex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  struct Case {
    const char* name;
    std::string_view key;
  };
  // A key is y in little-endian form with the sign of x in the top bit, so fc05 and fc85 at the
  // end are the same y with opposite signs. The prime p is ed ff ... 7f: ec is p - 1, or y = -1,
  // while ee and f0 are p + 1 and p + 3, second spellings of 1 and 3.
  const Case cases[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 4, negative", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, negative", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"order 8, other y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, other y, neg", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
      {"identity as y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"y = p + 3 (y = 3 is a point)",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = unhex(c.key);
    EXPECT_FALSE(ed25519_public_key_is_strict(key));
    EXPECT_FALSE(ed25519_public_key_is_valid(key));
    auto r = ed25519_verify(key, crypto_test::ascii("any message"), forged);
    ASSERT_FALSE(r);
    // The code must be the weak-key one and not CRYPTO_BAD_SIGNATURE, so the key is judged before
    // the signature.
    EXPECT_EQ(error_code(r.error()), "CRYPTO_WEAK_KEY") << r.error();
  }
}

TEST(Ed25519, ValidKeysAreCanonicalPointsOfLargeOrder) {
  struct Case {
    const char* name;
    std::string_view key;
    // strict concerns the length, the canonical encoding and the small-order points; valid also
    // requires that y belongs to a point on the curve. So y = 2 is strict but not valid, and no
    // row is valid without being strict.
    bool strict, valid;
  };
  const Case cases[] = {
      {"RFC 8032 test 1", kEd25519Vectors[0].public_key, true, true},
      {"RFC 8032 test 2", kEd25519Vectors[1].public_key, true, true},
      {"y = 3, a point", "0300000000000000000000000000000000000000000000000000000000000000", true,
       true},
      {"y = 2, no point", "0200000000000000000000000000000000000000000000000000000000000000", true,
       false},
      {"y = 7, no point", "0700000000000000000000000000000000000000000000000000000000000000", true,
       false},
      {"31 bytes", "03000000000000000000000000000000000000000000000000000000000000", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_public_key_is_strict(unhex(c.key)), c.strict);
    EXPECT_EQ(ed25519_public_key_is_valid(unhex(c.key)), c.valid);
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  // The seed alone must be enough to restore the pair, so storing the seed is storing the key.
  auto again = ed25519_from_seed(pair->seed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, pair->public_key);

  // ascii returns a view, not a copy. That works here because a string literal outlives the test;
  // a temporary string would leave the view dangling.
  const auto message = crypto_test::ascii("transcript");
  auto sig = ed25519_sign(pair->seed, message);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519_verify(pair->public_key, message, *sig));
  auto other = ed25519_generate();
  ASSERT_TRUE(other);
  // The signature is good and the message unchanged, so only the key can cause this refusal.
  EXPECT_FALSE(ed25519_verify(other->public_key, message, *sig));
}

}  // namespace
}  // namespace tavo
