#pragma once
// The cryptographic primitives of the program, over OpenSSL 3. This is the only module
// that calls OpenSSL's cryptography; everything else goes through these functions.
//
// Inputs are byte spans of any length; a length the primitive does not take is an error
// value, never a crash. Error texts begin with an upper-case code:
//   CRYPTO_INVALID_LENGTH  a key, nonce, tag, signature or output of the wrong size
//   CRYPTO_AUTH_FAILED     an AEAD tag that does not verify
//   CRYPTO_BAD_SIGNATURE   an Ed25519 signature that does not verify
//   CRYPTO_LOW_ORDER_KEY   an X25519 peer key that yields the all-zero shared secret
//   CRYPTO_WEAK_KEY        an Ed25519 public key that is not canonical or has small order
//   CRYPTO_RANDOM_FAILED   the secure random source failed
//   CRYPTO_FAILED          OpenSSL refused an operation (out of memory, broken install)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_st;

namespace tavo {

/// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;

/// N secret bytes (a private key, a seed, a shared secret) wiped when destroyed.
/// Copies are wiped too. Compare secrets with `constant_time_equal`, not `==`.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};

  SecretBytes() = default;
  explicit SecretBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { secure_zero(bytes); }

  std::span<const std::uint8_t, N> span() const noexcept { return bytes; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes; }
};

/// The bytes of a text, for the functions below that take bytes.
inline std::span<const std::uint8_t> byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Whether `a` and `b` hold the same bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept;

// ---- Secure random ---------------------------------------------------------------

/// Fills `out` from the operating system's secure random source (through OpenSSL's DRBG).
Result<void> random_bytes(std::span<std::uint8_t> out);

/// `n` fresh random bytes.
Result<std::vector<std::uint8_t>> random_vector(std::size_t n);

/// N fresh random bytes as an array.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out{};
  TRY_VOID(random_bytes(out));
  return out;
}

// ---- SHA-256 and HMAC-SHA-256 ---------------------------------------------------------

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

/// SHA-256 of `data`. Digests cannot fail on valid input; when OpenSSL cannot even
/// allocate its context this throws std::bad_alloc, as `new` would.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

/// Incremental SHA-256: feed any number of `update` calls, then `finish`, which returns
/// the digest and resets the object to hash a new message. Move-only; a moved-from
/// object may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

/// HMAC-SHA-256 of `data` under `key` (a key of any length, empty included).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// ---- HKDF-SHA-256 ----------------------------------------------------------------

/// The largest HKDF-SHA-256 output: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * kSha256Size;

/// HKDF-Extract: the pseudorandom key of `ikm` under `salt` (empty salt = 32 zero bytes).
Result<SecretBytes<kSha256Size>> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm);

/// HKDF-Expand: fills `out` (0 to kHkdfSha256MaxOutput bytes) from a pseudorandom key
/// of at least 32 bytes and `info`. On error `out` is left zeroed.
Result<void> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

/// Extract then expand, in one call.
Result<void> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// ---- X25519 ------------------------------------------------------------------------

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using X25519PrivateKey = SecretBytes<kX25519KeySize>;
using X25519SharedSecret = SecretBytes<kX25519KeySize>;

struct X25519KeyPair {
  X25519PrivateKey private_key;
  X25519PublicKey public_key{};
};

/// A fresh key pair from the secure random source.
Result<X25519KeyPair> x25519_generate();

/// The public key of a raw 32-byte private key.
Result<X25519PublicKey> x25519_public_key(std::span<const std::uint8_t> private_key);

/// The shared secret of our raw private key and the peer's raw public key. A peer key
/// of low order (the result would be all zeros) is CRYPTO_LOW_ORDER_KEY.
Result<X25519SharedSecret> x25519_shared_secret(std::span<const std::uint8_t> private_key,
                                                std::span<const std::uint8_t> peer_public_key);

/// An X25519 private key kept inside OpenSSL for exactly one agreement: agreeing consumes
/// it, so it can never be used twice. Holding the prepared key (rather than raw bytes
/// that are imported again) keeps the agreement to one scalar multiplication.
/// Move-only; OpenSSL wipes the key when it is freed.
class X25519Ephemeral {
 public:
  /// A fresh key from the secure random source.
  static Result<X25519Ephemeral> generate();
  /// A key from 32 raw private bytes (fixed test vectors; sessions use generate()).
  static Result<X25519Ephemeral> from_private_key(std::span<const std::uint8_t> private_key);

  ~X25519Ephemeral();
  X25519Ephemeral(X25519Ephemeral&& other) noexcept;
  X25519Ephemeral& operator=(X25519Ephemeral&& other) noexcept;
  X25519Ephemeral(const X25519Ephemeral&) = delete;
  X25519Ephemeral& operator=(const X25519Ephemeral&) = delete;

  const X25519PublicKey& public_key() const noexcept { return public_key_; }

  /// The shared secret with the peer's raw public key; the key is spent afterwards
  /// (a second call is CRYPTO_FAILED). Errors as for x25519_shared_secret.
  Result<X25519SharedSecret> agree(std::span<const std::uint8_t> peer_public_key);

 private:
  X25519Ephemeral(evp_pkey_st* key, const X25519PublicKey& pub) noexcept
      : key_(key), public_key_(pub) {}
  evp_pkey_st* key_;
  X25519PublicKey public_key_;
};

// ---- Ed25519 -----------------------------------------------------------------------

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
using Ed25519Seed = SecretBytes<kEd25519KeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519Seed seed;  // the raw 32-byte private key
  Ed25519PublicKey public_key{};
};

/// A fresh key pair from the secure random source.
Result<Ed25519KeyPair> ed25519_generate();

/// The key pair of a raw 32-byte seed (its public key derived).
Result<Ed25519KeyPair> ed25519_from_seed(std::span<const std::uint8_t> seed);

/// The deterministic signature of `message` by the key of `seed`.
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed,
                                      std::span<const std::uint8_t> message);

/// An Ed25519 private key prepared once inside OpenSSL, so that each signature costs one
/// scalar multiplication instead of also re-deriving the public key from the seed.
/// Copies share the same immutable key; OpenSSL wipes it when the last copy is freed.
class Ed25519SigningKey {
 public:
  static Result<Ed25519SigningKey> from_seed(std::span<const std::uint8_t> seed);

  ~Ed25519SigningKey();
  Ed25519SigningKey(const Ed25519SigningKey& other) noexcept;
  Ed25519SigningKey& operator=(const Ed25519SigningKey& other) noexcept;
  Ed25519SigningKey(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&& other) noexcept;

  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }

  /// The deterministic signature of `message` (RFC 8032).
  Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519SigningKey(evp_pkey_st* key, const Ed25519PublicKey& pub) noexcept
      : key_(key), public_key_(pub) {}
  evp_pkey_st* key_;
  Ed25519PublicKey public_key_;
};

/// Whether a 32-byte Ed25519 public key is acceptable to strict verification: its
/// encoding is canonical (y below the field prime, no sign bit on x = 0) and it is not
/// one of the eight points of small order, under which forged signatures verify for any
/// message. Cheap (byte compares only); does not check that the point is on the curve.
bool ed25519_public_key_is_strict(std::span<const std::uint8_t> public_key) noexcept;

/// `ed25519_public_key_is_strict` and, in addition, the encoding decompresses to a point
/// of the curve. Costs a modular square root; for enrolment, not for every verification.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key);

/// Success when `signature` (64 bytes) is a valid signature of `message` by
/// `public_key` (32 bytes). Strict: CRYPTO_WEAK_KEY for a public key refused by
/// `ed25519_public_key_is_strict`; CRYPTO_BAD_SIGNATURE when the signature does not verify,
/// its scalar S is not below the group order, its R is not canonically encoded, or the
/// key is not a curve point.
Result<void> ed25519_verify(std::span<const std::uint8_t> public_key,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

// ---- ChaCha20-Poly1305 (IETF, RFC 8439) -------------------------------------------------

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

/// A ChaCha20-Poly1305 key prepared once and used for many records without allocating.
/// Not thread-safe: one user at a time (it holds the cipher state). Move-only; the key
/// schedule is wiped when destroyed.
class ChaCha20Poly1305 {
 public:
  /// Prepares a 32-byte key.
  static Result<ChaCha20Poly1305> create(std::span<const std::uint8_t> key);

  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  /// Encrypts `data` in place under the 12-byte `nonce` and authenticates it with `aad`;
  /// writes the 16-byte tag into `tag`. On error `data` and `tag` are zeroed.
  Result<void> seal_in_place(std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                             std::span<std::uint8_t> tag);

  /// Encrypts `plaintext` into `out`, which has the same length and is either the same
  /// buffer or one that does not overlap it; otherwise as `seal_in_place`. Writing the
  /// ciphertext straight into its destination saves a copy of the payload.
  Result<void> seal_to(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                       std::span<std::uint8_t> tag);

  /// As `seal_to` for the concatenation of `parts` (a header and a body kept apart, say):
  /// `out` has their total length and overlaps none of them. Saves joining them first.
  Result<void> seal_parts_to(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                             std::span<const std::span<const std::uint8_t>> parts,
                             std::span<std::uint8_t> out, std::span<std::uint8_t> tag);

  /// Checks `tag` and decrypts `data` in place. When the tag does not verify
  /// (CRYPTO_AUTH_FAILED) or the lengths are wrong, `data` is zeroed: no unverified
  /// plaintext is ever left to the caller.
  Result<void> open_in_place(std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                             std::span<const std::uint8_t> tag);

  /// Checks `tag` and decrypts `ciphertext` into `out` (same length; the same buffer or a
  /// disjoint one); otherwise as `open_in_place`, `out` being zeroed on failure.
  Result<void> open_to(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out,
                       std::span<const std::uint8_t> tag);

  /// Ciphertext followed by the tag, in a new buffer of plaintext size + 16.
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> plaintext);

  /// The plaintext of ciphertext-then-tag `sealed` (at least 16 bytes), in a new buffer.
  Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> sealed);

 private:
  explicit ChaCha20Poly1305(evp_cipher_ctx_st* ctx) noexcept : ctx_(ctx) {}
  Result<void> run(int encrypt, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                   std::span<const std::span<const std::uint8_t>> ins, std::span<std::uint8_t> out,
                   std::span<std::uint8_t> tag);
  Result<void> run(int encrypt, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out, std::span<std::uint8_t> tag);

  evp_cipher_ctx_st* ctx_;
};

/// One-shot forms: the key is prepared for this one call.
Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace tavo
