/*
 * Turns hexadecimal text into bytes, and digests into hexadecimal text, and compares version
 * texts. The fixed-size decoders all go through `decode_array`, which shares its digit loop,
 * `decode_pairs`, with the free-length `hex_decode_vec`; both trim first and refuse an odd length
 * before the loop runs. The version helpers build on `parse_version_quad` and treat text that does
 * not parse as no match. No state is kept between calls.
 */
#include "proto/cloud/hex_digest.hpp"

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace tavo::proto::cloud {
namespace {

// The byte's value taken as a code point: 0xC3 reads back as U+00C3.
std::unexpected<std::string> invalid_char(char c) {
  // The cast to unsigned char below matters where char is signed: byte 0xC3 would otherwise be -61
  // instead of 195.
  std::string text = "invalid hex char '";
  append_utf8(text, static_cast<unsigned char>(c));
  text += '\'';
  return fail(std::move(text));
}

// Decodes trimmed `s` (of even length, checked by the caller) into `out`, which has room
// for exactly s.size() / 2 bytes; every character is checked before any length rule so
// that a bad digit is reported ahead of a wrong length.
Result<void> decode_pairs(std::string_view s, std::uint8_t* out) {
  // Reading s[i + 1] stays in range only because the length is even. "c3" gives 12 and 3, stored
  // as 12 * 16 + 3 = 195. The high digit is tested first, so the leftmost bad character is the one
  // reported.
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit_value(s[i]);
    const int lo = hex_digit_value(s[i + 1]);
    if (hi < 0) return invalid_char(s[i]);
    if (lo < 0) return invalid_char(s[i + 1]);
    if (out != nullptr) out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {};
}

// With N = 32, 66 valid digits get the length error, but 66 characters with a 'g' among them get
// the digit error.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_array(std::string_view text, std::string_view length_error) {
  const std::string_view s = trim_white_space(text);
  if (s.size() % 2 != 0) return fail("odd hex length");
  std::array<std::uint8_t, N> out{};
  // A null target means check only: with any other length the digits are still examined, but
  // nothing is written past the N bytes of `out`.
  TRY_VOID(decode_pairs(s, s.size() == 2 * N ? out.data() : nullptr));
  if (s.size() != 2 * N) return fail(std::string(length_error));
  return out;
}

template <std::size_t N>
Result<std::vector<std::uint8_t>> decode_vector(std::string_view text, std::string_view length_error) {
  TRY(const auto bytes, decode_array<N>(text, length_error));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// Blank text trims to size 0, so the loop does not run and the result is an empty vector, not an
// error.
Result<std::vector<std::uint8_t>> hex_decode_vec(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() % 2 != 0) return fail("odd hex length");
  std::vector<std::uint8_t> out(s.size() / 2);
  TRY_VOID(decode_pairs(s, out.data()));
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode_32(std::string_view text) {
  return decode_vector<32>(text, "expected 32-byte hex string");
}

Result<std::vector<std::uint8_t>> hex_decode_64(std::string_view text) {
  return decode_vector<64>(text, "expected 64-byte hex string");
}

Result<std::array<std::uint8_t, 32>> hex_decode_array_32(std::string_view text) {
  return decode_array<32>(text, "expected 32-byte hex string");
}

Result<std::array<std::uint8_t, 64>> hex_decode_array_64(std::string_view text) {
  return decode_array<64>(text, "expected 64-byte hex string");
}

std::string sha256_hex_str(std::string_view text) {
  const auto digest = sha256(text);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const auto mac = hmac_sha256(key, message);
  return hex_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

std::string account_hint_for_user(std::string_view user_id) {
  const auto digest = sha256(user_id);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

// Trims a view, not the caller's text: after a true result `text` itself may still have white
// space around the digits.
bool is_sha256_hex(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() != 64) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::optional<VersionTriple> parse_semver_triple(std::string_view text) {
  const auto quad = parse_version_quad(text);
  if (!quad) return std::nullopt;
  return VersionTriple{(*quad)[0], (*quad)[1], (*quad)[2]};
}

// Compares numbers, not characters: {1, 2, 10, 0} is newer than {1, 2, 9, 5}. Equal versions give
// false.
bool is_newer_semver(std::string_view candidate, std::string_view baseline) {
  const auto c = parse_version_quad(candidate);
  const auto b = parse_version_quad(baseline);
  return c && b && *c > *b;
}

bool is_same_major_minor_patch(std::string_view a, std::string_view b) {
  const auto x = parse_semver_triple(a);
  const auto y = parse_semver_triple(b);
  // Both must hold a value first; comparing the optionals directly would call two unparsable texts
  // the same version.
  return x && y && *x == *y;
}

}  // namespace tavo::proto::cloud
