// ChaCha20-Poly1305 against the RFC 8439 vector, tampering and malformed input.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "crypto_test_support.hpp"

namespace tavo {
namespace {

using crypto_test::ascii;
using crypto_test::counting;
using crypto_test::unhex;
using Buffer = std::vector<std::uint8_t>;

// An empty span counts as all zero, so a check on a zero-length buffer passes whatever the call
// did.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
}

// RFC 8439, section 2.8.2.
struct Rfc8439 {
  Buffer key = counting(0x80, 32);
  Buffer nonce = unhex("070000004041424344454647");
  Buffer aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string_view ciphertext =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116";
  std::string_view tag = "1ae10b594f09e26a7e902ecbd0600691";

  // Joins the vector the way the sealing calls lay it out: 114 bytes of ciphertext, then the
  // 16-byte tag, 130 in all. Each call builds a new buffer, so a test can damage its copy freely.
  Buffer sealed() const {
    Buffer out = unhex(ciphertext);
    const Buffer t = unhex(tag);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  }
};

TEST(ChaCha20Poly1305, MatchesRfc8439) {
  const Rfc8439 v;
  auto sealed = chacha20_poly1305_seal(v.key, v.nonce, v.aad, ascii(v.plaintext));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(hex_encode(*sealed), std::string(v.ciphertext) + std::string(v.tag));

  // Opens the published bytes rather than the result above, so a seal and an open that were wrong
  // in the same way could not pass together.
  auto opened = chacha20_poly1305_open(v.key, v.nonce, v.aad, v.sealed());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plaintext);
}

TEST(ChaCha20Poly1305, InPlaceMatchesRfc8439) {
  const Rfc8439 v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead) << aead.error();

  // One buffer serves both directions: sealing turns it into the ciphertext, which the open below
  // turns back with the tag that sealing wrote.
  Buffer data(v.plaintext.begin(), v.plaintext.end());
  std::array<std::uint8_t, kAeadTagSize> tag{};
  ASSERT_TRUE(aead->seal_in_place(v.nonce, v.aad, data, tag));
  EXPECT_EQ(hex_encode(data), v.ciphertext);
  EXPECT_EQ(hex_encode(tag), v.tag);

  ASSERT_TRUE(aead->open_in_place(v.nonce, v.aad, data, tag));
  EXPECT_EQ(std::string(data.begin(), data.end()), v.plaintext);
}

TEST(ChaCha20Poly1305, OutOfPlaceMatchesRfc8439AndZeroesOnFailure) {
  const Rfc8439 v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead) << aead.error();
  const Buffer plain(v.plaintext.begin(), v.plaintext.end());
  Buffer out(plain.size()), back(plain.size());
  std::array<std::uint8_t, kAeadTagSize> tag{};
  ASSERT_TRUE(aead->seal_to(v.nonce, v.aad, plain, out, tag));
  EXPECT_EQ(hex_encode(out), v.ciphertext);
  EXPECT_EQ(hex_encode(tag), v.tag);
  ASSERT_TRUE(aead->open_to(v.nonce, v.aad, out, back, tag));
  EXPECT_EQ(back, plain);

  // At this point back still holds the plaintext from the successful open, so finding zeros in it
  // afterwards proves that the failing call wiped it.
  tag[0] ^= 1;
  auto bad = aead->open_to(v.nonce, v.aad, out, back, tag);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_code(bad.error()), "CRYPTO_AUTH_FAILED");
  EXPECT_TRUE(all_zero(back));  // no unverified plaintext is left behind

  // One byte too short, 113 for 114. The 0xaa fill makes the wipe visible, since a buffer that
  // started as zeros would pass without one.
  Buffer short_out(plain.size() - 1, 0xaa);
  auto wrong = aead->seal_to(v.nonce, v.aad, plain, short_out, tag);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_code(wrong.error()), "CRYPTO_INVALID_LENGTH");
  EXPECT_TRUE(all_zero(short_out));
}

TEST(ChaCha20Poly1305, RefusesTamperedRecords) {
  const Rfc8439 v;
  struct Case {
    const char* name;
    // SIZE_MAX means "flip nothing". Zero cannot play that part because it is a valid index, used
    // below for the first ciphertext byte and the first key byte.
    std::size_t flip_sealed = SIZE_MAX;  // byte of ciphertext||tag to flip
    std::size_t flip_aad = SIZE_MAX;
    std::size_t flip_nonce = SIZE_MAX;
    std::size_t flip_key = SIZE_MAX;
    std::size_t truncate = 0;  // bytes cut from the end of ciphertext||tag
  };
  // The ciphertext fills indexes 0 to 113 and the tag 114 to 129, so the four sealed cases hit
  // both ends of each. A vector of another length would need new indexes.
  const Case cases[] = {
      {.name = "first ciphertext byte", .flip_sealed = 0},
      {.name = "last ciphertext byte", .flip_sealed = 113},
      {.name = "first tag byte", .flip_sealed = 114},
      {.name = "last tag byte", .flip_sealed = 129},
      {.name = "additional data", .flip_aad = 3},
      {.name = "nonce", .flip_nonce = 11},
      {.name = "key", .flip_key = 0},
      {.name = "ciphertext shortened by one byte", .truncate = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so the damage of one does not carry over and each refusal has a
    // single cause.
    Buffer sealed = v.sealed(), aad = v.aad, nonce = v.nonce, key = v.key;
    if (c.flip_sealed != SIZE_MAX) sealed[c.flip_sealed] ^= 0x01;
    if (c.flip_aad != SIZE_MAX) aad[c.flip_aad] ^= 0x80;
    if (c.flip_nonce != SIZE_MAX) nonce[c.flip_nonce] ^= 0x01;
    if (c.flip_key != SIZE_MAX) key[c.flip_key] ^= 0x01;
    // Cutting one byte leaves 129, still enough for a tag. The last 16 are then read as the tag,
    // starting with what was the final ciphertext byte, so the failure is one of authentication
    // and not of length.
    sealed.resize(sealed.size() - c.truncate);

    auto opened = chacha20_poly1305_open(key, nonce, aad, sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_code(opened.error()), "CRYPTO_AUTH_FAILED") << opened.error();

    // In place, the unverified plaintext is not left behind.
    auto aead = ChaCha20Poly1305::create(key);
    ASSERT_TRUE(aead);
    // These spans view sealed itself, so the in-place open overwrites it. The allocating open has
    // to come first, while the record is still whole.
    const std::span<std::uint8_t> all(sealed);
    const auto data = all.first(sealed.size() - kAeadTagSize);
    auto in_place = aead->open_in_place(nonce, aad, data, all.last(kAeadTagSize));
    ASSERT_FALSE(in_place);
    EXPECT_EQ(error_code(in_place.error()), "CRYPTO_AUTH_FAILED");
    EXPECT_TRUE(all_zero(data));
  }
}

TEST(ChaCha20Poly1305, RefusesWrongLengths) {
  const Rfc8439 v;
  const Buffer sealed = v.sealed();
  struct Case {
    const char* name;
    std::size_t key, nonce, sealed;
  };
  // Each row has one wrong length and keeps the other two valid, so the refusal can be put down to
  // that one.
  const Case cases[] = {
      {"empty key", 0, 12, sealed.size()},      {"31-byte key", 31, 12, sealed.size()},
      {"33-byte key", 33, 12, sealed.size()},   {"empty nonce", 32, 0, sealed.size()},
      {"8-byte nonce", 32, 8, sealed.size()},   {"11-byte nonce", 32, 11, sealed.size()},
      {"13-byte nonce", 32, 13, sealed.size()}, {"24-byte nonce", 32, 24, sealed.size()},
      {"no tag at all", 32, 12, 0},             {"15 bytes, short of a tag", 32, 12, 15},
  };
  // Long enough for the largest slice, the 33-byte key. The contents do not matter, as the length
  // alone must cause the refusal.
  const Buffer long_bytes(64, 0x07);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = std::span(long_bytes).first(c.key);
    const auto nonce = std::span(long_bytes).first(c.nonce);
    auto opened = chacha20_poly1305_open(key, nonce, v.aad, std::span(sealed).first(c.sealed));
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_code(opened.error()), "CRYPTO_INVALID_LENGTH") << opened.error();
    // Rows with a short record have a valid key and nonce, with which sealing would succeed, so
    // they are left out here.
    if (c.sealed == sealed.size()) {
      auto s = chacha20_poly1305_seal(key, nonce, v.aad, ascii(v.plaintext));
      ASSERT_FALSE(s);
      EXPECT_EQ(error_code(s.error()), "CRYPTO_INVALID_LENGTH") << s.error();
    }
  }
}

TEST(ChaCha20Poly1305, InPlaceRefusesWrongTagSpans) {
  auto aead = ChaCha20Poly1305::create(counting(0, 32));
  ASSERT_TRUE(aead);
  const Buffer nonce(12, 0);
  // Nothing, one byte short of the 16-byte tag and one byte beyond it: a longer span is refused
  // too, not filled in part.
  for (std::size_t tag_size : {0u, 15u, 17u}) {
    SCOPED_TRACE(tag_size);
    // Filled with a non-zero byte so that the wipe can be seen.
    Buffer data(40, 0x5a), tag(tag_size, 0x5a);
    auto sealed = aead->seal_in_place(nonce, {}, data, tag);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(error_code(sealed.error()), "CRYPTO_INVALID_LENGTH");
    EXPECT_TRUE(all_zero(data) && all_zero(tag));

    // The refused seal has zeroed the data, so it is filled again; otherwise the check after the
    // open would pass without a wipe.
    data.assign(40, 0x5a);
    auto opened = aead->open_in_place(nonce, {}, data, tag);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_code(opened.error()), "CRYPTO_INVALID_LENGTH");
    EXPECT_TRUE(all_zero(data));
  }
}

TEST(ChaCha20Poly1305, InPlaceRoundTripsWithTheAllocatingForm) {
  auto key = random_array<32>();
  ASSERT_TRUE(key);
  auto aead = ChaCha20Poly1305::create(*key);
  ASSERT_TRUE(aead);
  // Sizes around the 64-byte ChaCha20 block and the 16-byte Poly1305 block.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 1000, 16384 + 3};
  std::uint64_t counter = 0;
  for (std::size_t size : sizes) {
    for (std::size_t aad_size : {0u, 10u, 33u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << aad_size << " aad");
      Buffer nonce(12, 0);
      // Raised before use, so the 10 sizes with 3 aad lengths each get their own nonce, 1 to 30,
      // under the one key. Both seals inside a round share a nonce, but over the same input, which
      // is why their bytes can be compared.
      ++counter;
      // The 8 counter bytes go to places 4 to 11 of the 12-byte nonce, and the first four stay
      // zero.
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&counter), 8, nonce.begin() + 4);
      // The cast keeps the low byte of the size as the start value: 1000 is 0x3e8 and starts at
      // 0xe8.
      const Buffer plain = counting(static_cast<std::uint8_t>(size), size);
      const Buffer aad = counting(0x30, aad_size);

      Buffer data = plain;
      std::array<std::uint8_t, kAeadTagSize> tag{};
      ASSERT_TRUE(aead->seal_in_place(nonce, aad, data, tag));

      auto sealed = aead->seal(nonce, aad, plain);
      ASSERT_TRUE(sealed);
      ASSERT_EQ(sealed->size(), size + kAeadTagSize);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), sealed->begin()));
      EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed->end() - kAeadTagSize));

      // Opening through the free function checks that it and the class agree on the layout,
      // ciphertext first and tag last.
      auto opened = chacha20_poly1305_open(*key, nonce, aad, *sealed);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, plain);
      ASSERT_TRUE(aead->open_in_place(nonce, aad, data, tag));
      EXPECT_EQ(data, plain);
    }
  }
}

// The plain way to drive OpenSSL: one update per part as given, each straight into its
// place. What it writes is the standard ChaCha20-Poly1305 of the concatenation.
Buffer reference_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad, const std::vector<std::span<const std::uint8_t>>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Buffer out(total + kAeadTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Passing no output buffer marks the bytes as additional data: they are authenticated but yield
  // no ciphertext. The chained conditions skip the remaining OpenSSL steps once one has failed.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  std::size_t at = 0;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    ok = ok && EVP_EncryptUpdate(ctx, out.data() + at, &len, p.data(), static_cast<int>(p.size())) == 1;
    // The cipher works as a stream and writes as many bytes as it reads, so the position advances
    // by the part's length and len is not needed.
    at += p.size();
  }
  // The tag exists only once the encryption is finished, so the order of these two calls matters.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + at, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a buffer.
  EXPECT_TRUE(ok);
  return out;
}

// The body is fed to OpenSSL in its own pieces (whole 128-byte runs, staged boundaries and
// tail): every layout of parts must still give the bytes of the plain per-part feeding, and
// open in place and out of place.
TEST(ChaCha20Poly1305, PartsOfAnyLayoutSealToTheStandardBytes) {
  const Buffer key = counting(0x41, 32);
  const Buffer nonce = counting(0x07, 12);
  const Buffer aad = counting(0x7F, 10);
  struct Case {
    std::vector<std::size_t> parts;  // the lengths of the parts, in order
  };
  // The totals sit around the 128-byte run: 24 with 103, 104 or 105 gives 127, 128 or 129. Others
  // put a part's end inside a run, such as 200, which is 128 + 72, with the next 56 completing the
  // second run. The last row is 518,464 bytes, or 4,050 runs and 64 bytes over.
  const Case cases[] = {
      {{0}},         {{1}},           {{127}},         {{128}},          {{129}},
      {{24, 8'000}}, {{24, 104}},     {{24, 105}},     {{24, 103}},      {{0, 24, 0, 300}},
      {{5, 5, 5}},   {{127, 1, 128}}, {{128, 128, 1}}, {{200, 56, 3000}}, {{24, 1'920 * 1'080 * 4 / 16 + 40}},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.parts) total += n;
    SCOPED_TRACE(testing::Message() << c.parts.size() << " parts, " << total << " bytes");
    const Buffer plain = counting(0x10, total);
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t at = 0;
    for (std::size_t n : c.parts) {
      // The parts are views into plain, so it must stay alive and unchanged until they have been
      // sealed.
      parts.push_back(std::span(plain).subspan(at, n));
      at += n;
    }
    const Buffer expected = reference_seal(key, nonce, aad, parts);
    auto aead = ChaCha20Poly1305::create(key);
    ASSERT_TRUE(aead);

    Buffer sealed(total + kAeadTagSize);
    const std::span<std::uint8_t> all(sealed);
    // Data and tag go to neighbouring, non-overlapping ranges of one buffer, which gives the same
    // layout as the reference and lets the two be compared whole.
    ASSERT_TRUE(aead->seal_parts_to(nonce, aad, parts, all.first(total), all.last(kAeadTagSize)));
    EXPECT_EQ(sealed, expected);
    // Sealing the same bytes as a single piece must match as well, so the split into parts leaves
    // no trace in the result.
    auto whole = aead->seal(nonce, aad, plain);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, expected);

    Buffer back(total);
    // This open leaves the ciphertext as it is, so it runs before the in-place one, which replaces
    // it.
    ASSERT_TRUE(aead->open_to(nonce, aad, all.first(total), back, all.last(kAeadTagSize)));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE(aead->open_in_place(nonce, aad, all.first(total), all.last(kAeadTagSize)));
    // The range is taken from plain because sealed is 16 bytes longer and still ends with the tag.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin()));
  }
}

TEST(ChaCha20Poly1305, KeepsWorkingAfterAFailureAndAfterAMove) {
  const Rfc8439 v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead);
  Buffer bad = v.sealed();
  bad.back() ^= 1;
  ASSERT_FALSE(aead->open(v.nonce, v.aad, bad));
  // The same object must open an intact record right after refusing a damaged one, so no state of
  // the failed call may linger.
  auto opened = aead->open(v.nonce, v.aad, v.sealed());
  ASSERT_TRUE(opened) << opened.error();

  // The key has to travel with the move: the new object opens the record without being given it
  // again.
  ChaCha20Poly1305 moved = std::move(*aead);
  EXPECT_TRUE(moved.open(v.nonce, v.aad, v.sealed()));
}

}  // namespace
}  // namespace tavo
