/*
 * Runs the same inputs through each compression function that paths() lists and compares the hex
 * digests with fixed vectors, with the sha256sum program and with the digest of the same bytes fed
 * in pieces. digest_with() does the one-shot hashing for a given path, and message() supplies
 * reproducible input of a chosen length. The file reader is checked against the same expected
 * digests and for the errors it gives when a path cannot be read as a file.
 */
#include "apk/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::Bytes;

struct Path {
  std::string_view name;
  sha256_detail::BlockFunction fn;
};

// Both compression paths; the hardware one only where this CPU has it.
std::vector<Path> paths() {
  std::vector<Path> out = {{"portable", sha256_detail::compress_portable}};
  // On a CPU without the instructions the list has one element, so the loops over it still run and
  // test the portable path alone.
  if (sha256_detail::x86_sha_available()) out.push_back({"x86-sha", sha256_detail::compress_x86_sha});
  return out;
}

std::string digest_with(const Path& path, std::span<const std::uint8_t> data) {
  Sha256 h(path.fn);
  h.update(data);
  return h.finalize_hex();
}

// Deterministic bytes that are not a repeated pattern of the block size.
Bytes message(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 0x12345678;
  for (auto& c : b) {
    // Unsigned arithmetic wraps modulo 2^32, so a given length yields the same bytes on every run.
    x = x * 1103515245 + 12345;
    // The low byte of such a generator repeats every 256 steps, which is four 64-byte blocks; bits
    // 16 to 23 have a far longer period.
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  // The 56-byte input is the shortest kind that needs a second block for padding: 56 bytes, the
  // 0x80 byte and the 8-byte length make 65.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Path& path : paths()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + " " + c.input.substr(0, 16));
      EXPECT_EQ(digest_with(path, apk_test::bytes_of(c.input)), c.digest);
    }
  }
}

// Around the padding boundaries and the read buffer, against sha256sum over the same
// bytes on disk, on both paths and through the file reader.
TEST(Sha256, AgreesWithSha256sum) {
  TAVO_REQUIRE_PROGRAM(sha256sum, "sha256sum");
  apk_test::TempDir dir;
  // 55 bytes plus 9 of padding fill one block exactly, and 56 spill into a second; 119 and 120 do
  // the same one block later.
  for (const std::size_t n : {0uz, 1uz, 55uz, 56uz, 63uz, 64uz, 65uz, 119uz, 120uz, 128uz,
                              262'144uz, 262'145uz, 1'000'003uz}) {
    SCOPED_TRACE(n);
    const Bytes data = message(n);
    const auto file = dir / ("m" + std::to_string(n));
    apk_test::write_file(file, data);
    const std::string expected = apk_test::run_peer({sha256sum, file.string()}).substr(0, 64);
    // substr() returns less than 64 characters when the program printed less, so a failed run
    // stops here instead of showing up as a wrong digest.
    ASSERT_EQ(expected.size(), 64u);
    for (const Path& path : paths()) {
      SCOPED_TRACE(path.name);
      EXPECT_EQ(digest_with(path, data), expected);
    }
    const auto from_file = sha256_file_hex(file);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(*from_file, expected);
    EXPECT_EQ(sha256_hex(data), expected);
  }
}

// However a message is cut into pieces, the digest is the one of the whole.
TEST(Sha256, PiecesGiveTheWholeDigest) {
  // 4099 is 64 * 64 + 3, so the message ends in a partial block.
  const Bytes data = message(4099);
  for (const Path& path : paths()) {
    const std::string whole = digest_with(path, data);
    for (const std::size_t step : {1uz, 3uz, 55uz, 63uz, 64uz, 65uz, 1000uz}) {
      SCOPED_TRACE(std::string(path.name) + " step " + std::to_string(step));
      Sha256 h(path.fn);
      for (std::size_t at = 0; at < data.size(); at += step) {
        // The last piece is cut to what is left, since subspan() must not reach past the end: step
        // 1000 gives four full pieces and one of 99 bytes.
        h.update(std::span(data).subspan(at, std::min(step, data.size() - at)));
      }
      EXPECT_EQ(h.finalize_hex(), whole);
    }
  }
}

TEST(Sha256, MissingFileIsAnIoError) {
  const auto r = sha256_file_hex("/nonexistent/tavo/file.apk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  const auto dir = sha256_file_hex("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tavo::apk
