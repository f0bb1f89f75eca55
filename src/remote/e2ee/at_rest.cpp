#include "remote/e2ee/at_rest.hpp"

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/labels.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::e2ee {


bool is_sealed_secret_at_rest(std::string_view text) noexcept {
  return trim_white_space(text).starts_with(kSealedPrefix);
}

Result<std::string> seal_secret_at_rest(std::span<const std::uint8_t> key, std::string_view text) {
  if (is_sealed_secret_at_rest(text)) return std::string(trim_white_space(text));
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  if (!random_bytes(nonce)) return fail("failed to generate AEAD nonce");
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return fail("failed to initialize ChaCha20-Poly1305 vault key");
  auto sealed = aead->seal(nonce, byte_view(labels::kSecretAtRest), byte_view(text));
  if (!sealed) return fail("ChaCha20-Poly1305 vault seal failed");
  std::string out(kSealedPrefix);
  out.append(hex_encode(nonce)).append(":").append(hex_encode(*sealed));
  return out;
}

Result<std::string> open_secret_at_rest(std::span<const std::uint8_t> key, std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (!t.starts_with(kSealedPrefix)) return fail("secret is not in enc:v1 format");
  const std::string_view rest = t.substr(kSealedPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("malformed enc:v1 secret envelope");
  auto nonce = hex_decode(trim_white_space(rest.substr(0, colon)));
  if (!nonce) return fail("invalid hex nonce in enc:v1 secret");
  if (nonce->size() != kAeadNonceSize) return fail("invalid nonce length in enc:v1 secret");
  auto sealed = hex_decode(trim_white_space(rest.substr(colon + 1)));
  if (!sealed) return fail("invalid hex ciphertext in enc:v1 secret");
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return fail("failed to initialize ChaCha20-Poly1305 vault key");
  auto plain = aead->open(*nonce, byte_view(labels::kSecretAtRest), *sealed);
  if (!plain) return fail("ChaCha20-Poly1305 vault authentication failed");
  std::string out(plain->begin(), plain->end());
  zeroize_bytes(*plain);
  if (!is_valid_utf8(out)) {
    zeroize_string(out);
    return fail("decrypted vault secret is not valid UTF-8");
  }
  return out;
}

}  // namespace tavo::remote::e2ee
