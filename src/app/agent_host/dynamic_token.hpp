#pragma once
// The host's dynamic token: an 8-character code from a 32-character alphabet that the
// host shows in its user interface and replaces every five minutes. It rotates only when
// somebody looks at it or checks it; the code it replaced stays valid 15 s after an
// automatic rotation and not at all after a manual one. Never stored on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

inline constexpr std::string_view kTokenAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kTokenLength = 8;
inline constexpr std::uint64_t kTokenLifetimeMs = 300'000;
inline constexpr std::uint64_t kTokenGraceMs = 15'000;

struct DynamicTokenState {
  std::string current;
  std::optional<std::string> previous;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t previous_valid_until_ms = 0;

  /// Eight characters of the alphabet from the secure random source.
  static std::string generate_random_code();
  /// A fresh state: a new code valid for the lifetime from `now`, nothing previous.
  static DynamicTokenState fresh(std::uint64_t now);

  /// Replaces an expired (or empty) code; the replaced code keeps a grace period.
  void keep_fresh(std::uint64_t now);
  /// Replaces the code at once, without grace.
  void rotate_now(std::uint64_t now);
  /// Whether a normalised input is the current code, or the previous one within its
  /// grace. Compared in constant time.
  bool accepts(std::string_view normalized, std::uint64_t now) const;
};

/// A typed token as the code: trimmed, white space and "-" dropped, a-z upper-cased.
std::string normalize_token_input(std::string_view input);

/// "ABCD-EFGH" for a code of exactly 8 characters; any other code as it is.
std::string token_display_form(std::string_view code);

/// Byte-wise equality in time independent of where the texts differ.
bool secret_equals(std::string_view a, std::string_view b);

}  // namespace tavo::app
