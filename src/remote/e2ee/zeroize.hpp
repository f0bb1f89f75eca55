#pragma once
// Wiping secrets held in ordinary buffers (typed PINs, tokens, one-time credentials,
// key material in temporary buffers) before their memory is released.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace tavo::remote::e2ee {

/// Overwrites every byte of `buffer` with zero, in a way the compiler cannot drop.
void zeroize_bytes(std::span<std::uint8_t> buffer) noexcept;

/// Overwrites the text's whole allocated storage (its content and any spare capacity)
/// with zeros and leaves it empty; the storage itself stays with the string.
void zeroize_string(std::string& text) noexcept;

/// A secret text (a PIN's composed copy, a one-time verifier) wiped when it goes out of
/// scope, whichever way the code leaves.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { zeroize_string(text); }
};

}  // namespace tavo::remote::e2ee
