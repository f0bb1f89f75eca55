#include "proto/cloud/hex_digest.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "proto/cloud/signed_document.hpp"

namespace tavo::proto::cloud {
namespace {

std::string decoded_hex(const Result<std::vector<std::uint8_t>>& r) {
  return r ? hex_encode(*r) : "error: " + r.error();
}

TEST(CloudHex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>{}), "");
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
}

TEST(CloudHex, DecodesByTheSharedRules) {
  struct Case {
    std::string_view text;
    std::string_view result;  // hex of the bytes, or "error: ..."
  } cases[] = {
      {"  0aFf\n", "0aff"},
      {"", ""},
      {"   ", ""},
      {"abc", "error: odd hex length"},
      {"0x12", "error: invalid hex char 'x'"},
      {"ab cd", "error: odd hex length"},
      {"ab  cd", "error: invalid hex char ' '"},
      {"g0", "error: invalid hex char 'g'"},
      {"0g", "error: invalid hex char 'g'"},
      // A byte of a multi-byte character is named as the character of the same value.
      {"\xc3\xa9", "error: invalid hex char '\xc3\x83'"},
      // U+3000 is white space and trimmed; U+00A0 too.
      {"\xe3\x80\x80" "01\xc2\xa0", "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded_hex(hex_decode_vec(c.text)), c.result);
  }
}

TEST(CloudHex, FixedLengthDecodersReportDigitsBeforeLength) {
  const std::string d64(64, 'a');
  struct Case {
    std::string text;
    std::string_view error32;
    std::string_view error64;
  } cases[] = {
      {std::string(62, 'a'), "expected 32-byte hex string", "expected 64-byte hex string"},
      {std::string(63, 'a'), "odd hex length", "odd hex length"},
      {std::string(65, 'a'), "odd hex length", "odd hex length"},
      {std::string(63, 'a') + "z", "invalid hex char 'z'", "invalid hex char 'z'"},
      {std::string(66, 'a') + "z1", "invalid hex char 'z'", "invalid hex char 'z'"},
      {std::string(130, 'a'), "expected 32-byte hex string", "expected 64-byte hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode_32(c.text).error(), c.error32);
    EXPECT_EQ(hex_decode_array_32(c.text).error(), c.error32);
    EXPECT_EQ(hex_decode_64(c.text).error(), c.error64);
    EXPECT_EQ(hex_decode_array_64(c.text).error(), c.error64);
  }
  EXPECT_EQ(decoded_hex(hex_decode_32(" " + d64 + " ")), d64);
  const std::string upper(128, 'F');
  EXPECT_EQ(decoded_hex(hex_decode_64(upper)), std::string(128, 'f'));
}

// FIPS 180-2 appendix B and RFC 4231 section 4.
TEST(CloudDigest, MatchesPublishedVectors) {
  EXPECT_EQ(sha256_hex_str(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex_str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex_str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  struct Case {
    std::string key;
    std::string message;
    std::string_view mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hmac_sha256_hex(byte_view(c.key), byte_view(c.message)), c.mac);
  }
}

TEST(CloudDigest, AccountHintKeepsCase) {
  EXPECT_EQ(account_hint_for_user("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(account_hint_for_user("User-1"), account_hint_for_user("user-1"));
}

// RFC 8032 section 7.1, tests 1 to 3, through the signing and checking steps that every
// signed document uses.
TEST(CloudSignature, MatchesRfc8032Vectors) {
  struct Case {
    std::string_view secret;
    std::string_view public_key;
    std::string_view message_hex;
    std::string_view signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    const auto bytes = *hex_decode_vec(c.message_hex);
    const std::string message(bytes.begin(), bytes.end());
    EXPECT_EQ(*sign_document(c.secret, message), c.signature);
    EXPECT_TRUE(verify_document_signature(c.public_key, c.signature, message, "bad: "));
    EXPECT_FALSE(verify_document_signature(c.public_key, c.signature, message + "x", "bad: "));
  }
}

TEST(CloudVersion, ParsesVersionTexts) {
  using Q = VersionQuad;
  struct Case {
    std::string_view text;
    std::optional<Q> quad;
  } cases[] = {
      {"1.2.3", Q{1, 2, 3, 0}},        {" v1.2.3-beta.4 ", Q{1, 2, 3, 0}},
      {"V2.0+build7", Q{2, 0, 0, 0}},  {"vv3.1", Q{3, 1, 0, 0}},
      {"1.2.3.4", Q{1, 2, 3, 4}},      {"1.2", Q{1, 2, 0, 0}},
      {"01.002", Q{1, 2, 0, 0}},       {"v 1.2", Q{1, 2, 0, 0}},
      {"1", std::nullopt},             {"", std::nullopt},
      {"v", std::nullopt},             {"1..3", std::nullopt},
      {"1.2.", std::nullopt},          {"1.2.3.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},     {"1.2.x", std::nullopt},
      {"1. 2", std::nullopt},          {"-1.2", std::nullopt},
      {"4294967296.0", std::nullopt},  {"4294967295.0", Q{4294967295u, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_quad(c.text), c.quad);
    EXPECT_EQ(parse_semver_triple(c.text).has_value(), c.quad.has_value());
  }
}

TEST(CloudVersion, ComparesVersions) {
  struct Case {
    std::string_view a, b;
    bool newer, same;
  } cases[] = {
      {"1.10.0", "1.9.9", true, false},  {"1.2.3.1", "1.2.3", true, true},
      {"1.2.3-rc1", "1.2.3", false, true}, {"1.2.3", "1.2.3", false, true},
      {"x", "1.2.3", false, false},      {"1.2.3", "x", false, false},
      {"1.2.3.9", "v1.2.3", true, true}, {"1.2.3", "1.2.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(is_newer_semver(c.a, c.b), c.newer);
    EXPECT_EQ(is_same_major_minor_patch(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace tavo::proto::cloud
