#include "base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace tavo {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// EVP calls take int lengths; longer buffers go through in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Some OpenSSL parameters treat a null pointer as "not given" even with a zero length,
// so an empty span is passed as a pointer to this byte instead.
constexpr std::uint8_t kEmpty[1] = {0};
const std::uint8_t* nonnull(Bytes b) { return b.empty() ? kEmpty : b.data(); }

std::unexpected<std::string> wrong_length(std::string_view what, std::size_t want,
                                          std::size_t got) {
  return fail("CRYPTO_INVALID_LENGTH", std::string(what) + " must be " + std::to_string(want) +
                                           " bytes, got " + std::to_string(got));
}

// Algorithms are fetched once per process: an implicit fetch on every call costs a
// lookup and a lock in OpenSSL 3. They live until exit.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
const EVP_CIPHER* chacha20_poly1305_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

OSSL_PARAM octets_param(const char* name, Bytes b) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(nonnull(b)),
                                           b.size());
}
OSSL_PARAM sha256_name_param(const char* name) {
  return OSSL_PARAM_construct_utf8_string(name, const_cast<char*>("SHA2-256"), 0);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- raw keys <-> EVP_PKEY ----

// Raw keys of both curves are 32 bytes; `what` names the key in the length error.
Result<Pkey> private_pkey(int type, Bytes raw, std::string_view what) {
  if (raw.size() != 32) return wrong_length(what, 32, raw.size());
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) return fail("CRYPTO_FAILED", "cannot import the private key");
  return key;
}

Result<Pkey> public_pkey(int type, Bytes raw, std::string_view what) {
  if (raw.size() != 32) return wrong_length(what, 32, raw.size());
  Pkey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
  if (!key) return fail("CRYPTO_FAILED", "cannot import the public key");
  return key;
}

Result<std::array<std::uint8_t, 32>> raw_public(const EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size())
    return fail("CRYPTO_FAILED", "cannot export the public key");
  return out;
}

Result<SecretBytes<32>> raw_private(const EVP_PKEY* key) {
  SecretBytes<32> out;
  std::size_t len = out.bytes.size();
  if (EVP_PKEY_get_raw_private_key(key, out.bytes.data(), &len) != 1 || len != out.bytes.size())
    return fail("CRYPTO_FAILED", "cannot export the private key");
  return out;
}

// A fresh key pair of `type` as raw bytes (the private key or seed, and the public key).
struct RawPair {
  SecretBytes<32> secret;
  std::array<std::uint8_t, 32> public_key{};
};

Result<RawPair> generate_raw(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail("CRYPTO_FAILED", "key generation failed");
  const Pkey key(raw);
  RawPair pair;
  TRY(pair.secret, raw_private(key.get()));
  TRY(pair.public_key, raw_public(key.get()));
  return pair;
}

}  // namespace

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(Bytes a, Bytes b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- random ----

Result<void> random_bytes(std::span<std::uint8_t> out) {
  for (std::size_t at = 0; at < out.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) {
      secure_zero(out);
      return fail("CRYPTO_RANDOM_FAILED", "the secure random source failed");
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> random_vector(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  TRY_VOID(random_bytes(out));
  return out;
}

// ---- SHA-256 ----

Sha256Digest sha256(Bytes data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || sha256_md() == nullptr ||
      EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(Bytes data) {
  // Updating an initialised SHA-256 context cannot fail.
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

void Sha256::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 ||
      EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1)
    throw std::bad_alloc();
  return out;
}

// ---- HMAC-SHA-256 ----

Sha256Digest hmac_sha256(Bytes key, Bytes data) {
  MacCtx ctx(hmac_mac() ? EVP_MAC_CTX_new(hmac_mac()) : nullptr);
  OSSL_PARAM params[] = {sha256_name_param(OSSL_MAC_PARAM_DIGEST), OSSL_PARAM_construct_end()};
  Sha256Digest out{};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), nonnull(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), nonnull(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
    throw std::bad_alloc();
  return out;
}

// ---- HKDF-SHA-256 ----

namespace {

Result<void> hkdf_run(int mode, Bytes key, Bytes salt, Bytes info, std::span<std::uint8_t> out) {
  KdfCtx ctx(hkdf_kdf() ? EVP_KDF_CTX_new(hkdf_kdf()) : nullptr);
  OSSL_PARAM params[] = {
      sha256_name_param(OSSL_KDF_PARAM_DIGEST),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      octets_param(OSSL_KDF_PARAM_KEY, key),
      octets_param(OSSL_KDF_PARAM_SALT, salt),
      octets_param(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    secure_zero(out);
    return fail("CRYPTO_FAILED", "HKDF-SHA-256 failed");
  }
  return {};
}

}  // namespace

Result<SecretBytes<kSha256Size>> hkdf_sha256_extract(Bytes salt, Bytes ikm) {
  SecretBytes<kSha256Size> prk;
  TRY_VOID(hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.bytes));
  return prk;
}

Result<void> hkdf_sha256_expand(Bytes prk, Bytes info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) {
    secure_zero(out);
    return fail("CRYPTO_INVALID_LENGTH", "HKDF-SHA-256 output of " + std::to_string(out.size()) +
                                             " bytes is over " +
                                             std::to_string(kHkdfSha256MaxOutput));
  }
  if (prk.size() < kSha256Size) {
    secure_zero(out);
    return fail("CRYPTO_INVALID_LENGTH", "HKDF-SHA-256 pseudorandom key must be at least 32 "
                                         "bytes, got " + std::to_string(prk.size()));
  }
  if (out.empty()) return {};
  return hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

Result<void> hkdf_sha256(Bytes salt, Bytes ikm, Bytes info, std::span<std::uint8_t> out) {
  TRY(const auto prk, hkdf_sha256_extract(salt, ikm));
  return hkdf_sha256_expand(prk, info, out);
}

// ---- X25519 ----

Result<X25519KeyPair> x25519_generate() {
  TRY(const auto raw, generate_raw(EVP_PKEY_X25519));
  return X25519KeyPair{raw.secret, raw.public_key};
}

Result<X25519PublicKey> x25519_public_key(Bytes private_key) {
  TRY(const Pkey key, private_pkey(EVP_PKEY_X25519, private_key, "X25519 private key"));
  return raw_public(key.get());
}

Result<X25519SharedSecret> x25519_shared_secret(Bytes private_key, Bytes peer_public_key) {
  TRY(const Pkey own, private_pkey(EVP_PKEY_X25519, private_key, "X25519 private key"));
  TRY(const Pkey peer, public_pkey(EVP_PKEY_X25519, peer_public_key, "X25519 peer public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return fail("CRYPTO_FAILED", "X25519 key agreement could not start");
  X25519SharedSecret secret;
  std::size_t len = secret.bytes.size();
  // OpenSSL itself refuses an all-zero result; the explicit check keeps that promise
  // whatever the provider does.
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  if (EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &len) != 1 || len != secret.bytes.size() ||
      constant_time_equal(secret.bytes, kZero))
    return fail("CRYPTO_LOW_ORDER_KEY", "X25519 peer key gives an all-zero shared secret");
  return secret;
}

// ---- Ed25519 ----

Result<Ed25519KeyPair> ed25519_generate() {
  TRY(const auto raw, generate_raw(EVP_PKEY_ED25519));
  return Ed25519KeyPair{raw.secret, raw.public_key};
}

Result<Ed25519KeyPair> ed25519_from_seed(Bytes seed) {
  TRY(const Pkey key, private_pkey(EVP_PKEY_ED25519, seed, "Ed25519 seed"));
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.bytes.begin());
  TRY(pair.public_key, raw_public(key.get()));
  return pair;
}

Result<Ed25519Signature> ed25519_sign(Bytes seed, Bytes message) {
  TRY(const Pkey key, private_pkey(EVP_PKEY_ED25519, seed, "Ed25519 seed"));
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                    nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, nonnull(message), message.size()) != 1 ||
      len != sig.size())
    return fail("CRYPTO_FAILED", "Ed25519 signing failed");
  return sig;
}

Result<void> ed25519_verify(Bytes public_key, Bytes message, Bytes signature) {
  if (signature.size() != kEd25519SignatureSize)
    return wrong_length("Ed25519 signature", kEd25519SignatureSize, signature.size());
  TRY(const Pkey key, public_pkey(EVP_PKEY_ED25519, public_key, "Ed25519 public key"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1)
    return fail("CRYPTO_FAILED", "Ed25519 verification could not start");
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonnull(message),
                       message.size()) != 1)
    return fail("CRYPTO_BAD_SIGNATURE", "Ed25519 signature does not verify");
  return {};
}

// ---- ChaCha20-Poly1305 ----

Result<ChaCha20Poly1305> ChaCha20Poly1305::create(Bytes key) {
  if (key.size() != kAeadKeySize)
    return wrong_length("ChaCha20-Poly1305 key", kAeadKeySize, key.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ChaCha20Poly1305 aead(ctx);  // owns ctx from here on
  if (ctx == nullptr || chacha20_poly1305_cipher() == nullptr ||
      EVP_CipherInit_ex2(ctx, chacha20_poly1305_cipher(), key.data(), nullptr, 1, nullptr) != 1)
    return fail("CRYPTO_FAILED", "cannot prepare the ChaCha20-Poly1305 key");
  return aead;
}

// EVP_CIPHER_CTX_free wipes the key schedule it held.
ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Result<void> ChaCha20Poly1305::run(int encrypt, Bytes nonce, Bytes aad,
                                   std::span<std::uint8_t> data, std::span<std::uint8_t> tag) {
  const auto refuse = [&](std::unexpected<std::string> error) {
    secure_zero(data);
    if (encrypt) secure_zero(tag);
    return error;
  };
  if (ctx_ == nullptr) return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 key was moved"));
  if (nonce.size() != kAeadNonceSize)
    return refuse(wrong_length("ChaCha20-Poly1305 nonce", kAeadNonceSize, nonce.size()));
  if (tag.size() != kAeadTagSize)
    return refuse(wrong_length("ChaCha20-Poly1305 tag", kAeadTagSize, tag.size()));

  int len = 0;
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt, nullptr) == 1;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1;
  for (std::size_t at = 0; ok && at < aad.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, aad.size() - at));
    ok = EVP_CipherUpdate(ctx_, nullptr, &len, aad.data() + at, n) == 1;
  }
  for (std::size_t at = 0; ok && at < data.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, data.size() - at));
    ok = EVP_CipherUpdate(ctx_, data.data() + at, &len, data.data() + at, n) == 1;
  }
  if (!ok) return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 could not run"));
  // A stream cipher has nothing left to write at the end; final makes or checks the tag.
  std::uint8_t rest[16];
  if (EVP_CipherFinal_ex(ctx_, rest, &len) != 1) {
    return refuse(encrypt ? fail("CRYPTO_FAILED", "ChaCha20-Poly1305 encryption failed")
                          : fail("CRYPTO_AUTH_FAILED", "ChaCha20-Poly1305 tag does not verify"));
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) != 1)
    return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 tag could not be read"));
  return {};
}

Result<void> ChaCha20Poly1305::seal_in_place(Bytes nonce, Bytes aad, std::span<std::uint8_t> data,
                                             std::span<std::uint8_t> tag) {
  return run(1, nonce, aad, data, tag);
}

Result<void> ChaCha20Poly1305::open_in_place(Bytes nonce, Bytes aad, std::span<std::uint8_t> data,
                                             Bytes tag) {
  // The tag is only read when opening; run() takes one span type for both directions.
  return run(0, nonce, aad, data,
             std::span<std::uint8_t>(const_cast<std::uint8_t*>(tag.data()), tag.size()));
}

Result<std::vector<std::uint8_t>> ChaCha20Poly1305::seal(Bytes nonce, Bytes aad,
                                                         Bytes plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  const std::span<std::uint8_t> all(out);
  TRY_VOID(seal_in_place(nonce, aad, all.first(plaintext.size()), all.last(kAeadTagSize)));
  return out;
}

Result<std::vector<std::uint8_t>> ChaCha20Poly1305::open(Bytes nonce, Bytes aad, Bytes sealed) {
  if (sealed.size() < kAeadTagSize)
    return fail("CRYPTO_INVALID_LENGTH", "ChaCha20-Poly1305 ciphertext of " +
                                             std::to_string(sealed.size()) +
                                             " bytes is shorter than its 16-byte tag");
  const std::size_t n = sealed.size() - kAeadTagSize;
  std::vector<std::uint8_t> out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  TRY_VOID(open_in_place(nonce, aad, out, sealed.last(kAeadTagSize)));
  return out;
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(Bytes key, Bytes nonce, Bytes aad,
                                                         Bytes plaintext) {
  TRY(auto aead, ChaCha20Poly1305::create(key));
  return aead.seal(nonce, aad, plaintext);
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_open(Bytes key, Bytes nonce, Bytes aad,
                                                         Bytes sealed) {
  TRY(auto aead, ChaCha20Poly1305::create(key));
  return aead.open(nonce, aad, sealed);
}

}  // namespace tavo
