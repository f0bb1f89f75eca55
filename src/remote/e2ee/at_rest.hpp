#pragma once
// Secrets sealed at rest: one line of ASCII,
//
//   "enc:v1:" | 12-byte nonce as 24 hex digits | ":" | ciphertext and 16-byte tag in hex
//
// ChaCha20-Poly1305 under the device's 32-byte master key, a fresh random nonce per seal,
// and the fixed at-rest label as associated data. Written in lower case; read in either.

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::remote::e2ee {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

/// Whether `text`, trimmed, begins with "enc:v1:".
bool is_sealed_secret_at_rest(std::string_view text) noexcept;

/// The envelope of `text` (sealed as given, untrimmed). A text already sealed is returned
/// trimmed and unchanged, drawing no nonce. Errors: "failed to generate AEAD nonce",
/// "failed to initialize ChaCha20-Poly1305 vault key", "ChaCha20-Poly1305 vault seal failed".
Result<std::string> seal_secret_at_rest(std::span<const std::uint8_t> key, std::string_view text);

/// The plaintext of an envelope (surrounding white space ignored). Errors: "secret is not
/// in enc:v1 format", "malformed enc:v1 secret envelope", "invalid hex nonce in enc:v1
/// secret", "invalid nonce length in enc:v1 secret", "invalid hex ciphertext in enc:v1
/// secret", "failed to initialize ChaCha20-Poly1305 vault key", "ChaCha20-Poly1305 vault
/// authentication failed" (wrong key, wrong label, any altered byte, or shorter than the
/// tag), "decrypted vault secret is not valid UTF-8".
Result<std::string> open_secret_at_rest(std::span<const std::uint8_t> key, std::string_view text);

}  // namespace tavo::remote::e2ee
