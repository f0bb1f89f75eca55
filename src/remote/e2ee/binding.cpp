/*
 * Ties a secret to one session by keying HMAC-SHA-256 with the session's transcript id, and checks
 * such ties against the checker's own copy of the secret. The computing side emits one or two hex
 * parts; the two verifiers rebuild the expected part themselves and compare. Nothing is kept
 * between calls, so they can run in any order.
 */
#include "remote/e2ee/binding.hpp"

#include <array>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/unicode_nfc.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::e2ee {
namespace {

constexpr std::size_t kPartSize = 64;
constexpr std::size_t kMaxBindingBytes = 256;

// A SHA-256 MAC is 32 bytes, so its hex is exactly 64 digits and fills the array; the copy relies
// on that.
std::array<char, kPartSize> hmac_hex(const TranscriptId& key, std::string_view message) {
  const auto mac = hmac_sha256(key, byte_view(message));
  const std::string hex = hex_encode(mac);
  std::array<char, kPartSize> out{};
  std::copy(hex.begin(), hex.end(), out.begin());
  return out;
}

// A part as 64 lower-case hex digits, or nothing when it is not 64 hex digits.
bool lower_hex_part(std::string_view part, std::array<char, kPartSize>& out) {
  if (part.size() != kPartSize) return false;
  for (std::size_t i = 0; i < kPartSize; ++i) {
    char c = part[i];
    if (!is_hex_digit(c)) return false;
    // Expected parts are lower case, so upper-case input is folded before comparing: 'A' (65) + 32
    // is 'a' (97).
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    out[i] = c;
  }
  return true;
}

bool equal_parts(const std::array<char, kPartSize>& a, const std::array<char, kPartSize>& b) {
  return constant_time_equal(byte_view({a.data(), a.size()}), byte_view({b.data(), b.size()}));
}

// The binding trimmed, or nothing when it is empty or longer than the limit.
bool bounded_binding(std::string_view binding, std::string_view& out) {
  out = trim_white_space(binding);
  return !out.empty() && out.size() <= kMaxBindingBytes;
}

}  // namespace

// White space is skipped by its full byte length, other bytes are copied singly. UTF-8
// continuation bytes never equal "-" or an ASCII letter, so accented characters survive whole. For
// example "ab-1 2c" becomes "AB12C".
std::string normalize_channel_secret(std::string_view secret) {
  std::string out;
  out.reserve(secret.size());
  for (std::size_t i = 0; i < secret.size();) {
    if (const std::size_t n = white_space_at(secret, i); n > 0) {
      i += n;
      continue;
    }
    const char c = secret[i++];
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

std::string compute_pin_channel_binding(const TranscriptId& transcript_id,
                                        std::string_view secret) {
  const WipedText t(to_nfc(trim_white_space(secret)));
  if (t.text.empty() || is_all_zero(transcript_id)) return {};
  const auto first = hmac_hex(transcript_id, t.text);
  std::string out(first.begin(), first.end());
  const WipedText n(normalize_channel_secret(t.text));
  // The second part is added only when it would differ: "AB12" yields 64 characters, "ab-12"
  // yields 64 + 1 + 64 = 129. A secret such as "--" normalizes to nothing and keeps just its first
  // part.
  if (!n.text.empty() && n.text != t.text) {
    const auto second = hmac_hex(transcript_id, n.text);
    out.push_back(':');
    out.append(second.begin(), second.end());
  }
  return out;
}

bool verify_exact_pin_channel_binding(const TranscriptId& transcript_id, std::string_view binding,
                                      std::string_view pin) {
  const std::string_view as_set = trim_white_space(pin);
  std::string_view b;
  if (as_set.empty() || !bounded_binding(binding, b) || is_all_zero(transcript_id)) return false;
  std::array<char, kPartSize> part{};
  if (!lower_hex_part(b.substr(0, b.find(':')), part)) return false;
  // Only the first part is compared, with each form: one binding stays one guess. Both
  // comparisons always run, so the time taken does not tell which form matched.
  const WipedText composed(to_nfc(as_set));
  const bool exact = equal_parts(part, hmac_hex(transcript_id, as_set));
  const bool in_nfc = equal_parts(part, hmac_hex(transcript_id, composed.text));
  // Joining stored results matters: with the calls written inside ||, a match on the first would
  // skip the second.
  return exact || in_nfc;
}

bool verify_dynamic_token_channel_binding(const TranscriptId& transcript_id,
                                          std::string_view binding, std::string_view token) {
  const WipedText n(normalize_channel_secret(trim_white_space(token)));
  std::string_view b;
  if (n.text.empty() || !bounded_binding(binding, b) || is_all_zero(transcript_id)) return false;
  const auto expected = hmac_hex(transcript_id, n.text);
  bool matched = false;
  // Takes at most two parts; a malformed one is skipped without ending the loop, and text after a
  // second colon is ignored. A token typed already normalized arrives as a lone first part.
  for (int k = 0; k < 2 && !b.empty(); ++k) {
    const std::size_t colon = b.find(':');
    std::array<char, kPartSize> part{};
    if (lower_hex_part(b.substr(0, colon), part)) matched |= equal_parts(part, expected);
    b = colon == std::string_view::npos ? std::string_view() : b.substr(colon + 1);
  }
  return matched;
}

}  // namespace tavo::remote::e2ee
