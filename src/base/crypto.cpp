#include "base/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/hex.hpp"

namespace tavo {
namespace {

// OpenSSL frees its global state at exit unless it is told not to, while threads of the
// program may still use it (a detached task's TLS client, a session's last seal): they would
// take freed locks. The process's end takes that state all the same. This runs before any
// initializer that could use OpenSSL first.
__attribute__((constructor(101))) void keep_openssl_state_to_the_end() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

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

// A fresh key of `type` from the secure random source.
Result<Pkey> keygen(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail("CRYPTO_FAILED", "key generation failed");
  return Pkey(raw);
}

Result<RawPair> generate_raw(int type) {
  TRY(const Pkey key, keygen(type));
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

Sha256Digest sha256(std::string_view data) { return sha256(byte_view(data)); }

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

void Sha256::update(std::string_view data) { update(byte_view(data)); }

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

namespace {

// One agreement of a prepared private key with a raw peer key.
Result<X25519SharedSecret> x25519_derive(EVP_PKEY* own, Bytes peer_public_key) {
  TRY(const Pkey peer, public_pkey(EVP_PKEY_X25519, peer_public_key, "X25519 peer public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return fail("CRYPTO_FAILED", "X25519 key agreement could not start");
  X25519SharedSecret secret;
  std::size_t len = secret.bytes.size();
  // OpenSSL itself refuses an all-zero result; the explicit check keeps that promise
  // whatever the provider does.
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  if (EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &len) != 1 || len != secret.bytes.size() ||
      constant_time_equal(secret.bytes, kZero)) {
    ERR_clear_error();
    return fail("CRYPTO_LOW_ORDER_KEY", "X25519 peer key gives an all-zero shared secret");
  }
  return secret;
}

}  // namespace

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
  return x25519_derive(own.get(), peer_public_key);
}

Result<X25519Ephemeral> X25519Ephemeral::generate() {
  TRY(Pkey key, keygen(EVP_PKEY_X25519));
  TRY(const auto pub, raw_public(key.get()));
  return X25519Ephemeral(key.release(), pub);
}

Result<X25519Ephemeral> X25519Ephemeral::from_private_key(Bytes private_key) {
  TRY(Pkey key, private_pkey(EVP_PKEY_X25519, private_key, "X25519 private key"));
  TRY(const auto pub, raw_public(key.get()));
  return X25519Ephemeral(key.release(), pub);
}

X25519Ephemeral::~X25519Ephemeral() { EVP_PKEY_free(key_); }

X25519Ephemeral::X25519Ephemeral(X25519Ephemeral&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

X25519Ephemeral& X25519Ephemeral::operator=(X25519Ephemeral&& other) noexcept {
  std::swap(key_, other.key_);
  std::swap(public_key_, other.public_key_);
  return *this;
}

Result<X25519SharedSecret> X25519Ephemeral::agree(Bytes peer_public_key) {
  const Pkey own(std::exchange(key_, nullptr));  // spent, whatever the outcome
  if (!own) return fail("CRYPTO_FAILED", "X25519 ephemeral key already used");
  return x25519_derive(own.get(), peer_public_key);
}

// ---- Ed25519 ----

Result<Ed25519KeyPair> ed25519_generate() {
  TRY(const auto raw, generate_raw(EVP_PKEY_ED25519));
  return Ed25519KeyPair{raw.secret, raw.public_key};
}

Result<Ed25519KeyPair> ed25519_from_seed(Bytes seed) {
  TRY(const auto key, Ed25519SigningKey::from_seed(seed));
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.bytes.begin());
  pair.public_key = key.public_key();
  return pair;
}

Result<Ed25519Signature> ed25519_sign(Bytes seed, Bytes message) {
  TRY(const auto key, Ed25519SigningKey::from_seed(seed));
  return key.sign(message);
}

Result<Ed25519SigningKey> Ed25519SigningKey::from_seed(Bytes seed) {
  TRY(Pkey key, private_pkey(EVP_PKEY_ED25519, seed, "Ed25519 seed"));
  TRY(const auto pub, raw_public(key.get()));
  return Ed25519SigningKey(key.release(), pub);
}

Ed25519SigningKey::~Ed25519SigningKey() { EVP_PKEY_free(key_); }

Ed25519SigningKey::Ed25519SigningKey(const Ed25519SigningKey& other) noexcept
    : key_(other.key_), public_key_(other.public_key_) {
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
}

Ed25519SigningKey& Ed25519SigningKey::operator=(const Ed25519SigningKey& other) noexcept {
  if (this != &other) {
    if (other.key_ != nullptr) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    public_key_ = other.public_key_;
  }
  return *this;
}

Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&& other) noexcept {
  std::swap(key_, other.key_);
  std::swap(public_key_, other.public_key_);
  return *this;
}

Result<Ed25519Signature> Ed25519SigningKey::sign(Bytes message) const {
  if (key_ == nullptr) return fail("CRYPTO_FAILED", "Ed25519 key was moved");
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_,
                                    nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, nonnull(message), message.size()) != 1 ||
      len != sig.size())
    return fail("CRYPTO_FAILED", "Ed25519 signing failed");
  return sig;
}

namespace {

// The canonical encodings of the eight points of order dividing 8 (the identity, the
// point of order 2, two of order 4 and four of order 8). With non-canonical encodings
// refused first, this list is complete.
constexpr std::array<std::array<std::uint8_t, 32>, 8> kSmallOrderPoints = [] {
  constexpr std::string_view hex[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  std::array<std::array<std::uint8_t, 32>, 8> out{};
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t i = 0; i < 32; ++i)
      out[k][i] = static_cast<std::uint8_t>(hex_digit_value(hex[k][2 * i]) * 16 + hex_digit_value(hex[k][2 * i + 1]));
  return out;
}();

// Whether the low 255 bits, y, are at least p = 2^255 - 19 (bytes are little-endian).
bool y_not_reduced(Bytes k) {
  if ((k[31] & 0x7f) != 0x7f) return false;
  for (std::size_t i = 1; i < 31; ++i)
    if (k[i] != 0xff) return false;
  return k[0] >= 0xed;
}

// Whether y is 1 or p - 1, the two values whose x is 0 (which has no negative form).
bool x_is_zero(Bytes k) {
  for (std::size_t i = 1; i < 31; ++i) {
    if (k[i] != (k[0] == 0x01 ? 0x00 : 0xff)) return false;
  }
  return (k[0] == 0x01 && (k[31] & 0x7f) == 0x00) || (k[0] == 0xec && (k[31] & 0x7f) == 0x7f);
}

struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Whether y (already reduced) has a curve point: x^2 = (y^2 - 1) / (d y^2 + 1) must be a
// square modulo p, with d = -121665 / 121666.
bool ed25519_y_on_curve(Bytes k) {
  std::array<std::uint8_t, 32> y_le{};
  std::copy(k.begin(), k.end(), y_le.begin());
  y_le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_lebin2bn(y_le.data(), 32, nullptr)), u(BN_new()),
      v(BN_new()), t(BN_new()), x(BN_new());
  if (!ctx || !p || !d || !y || !u || !v || !t || !x) return false;
  bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
            BN_set_word(t.get(), 121666) == 1 &&
            BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(d.get(), 121665) == 1 &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
            BN_sub(d.get(), p.get(), d.get()) == 1 &&                          // d
            BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) == 1 &&          // y^2
            BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
            BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) == 1 &&
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;   // x^2
  if (ok && !BN_is_zero(t.get())) ok = BN_mod_sqrt(x.get(), t.get(), p.get(), ctx.get()) != nullptr;
  ERR_clear_error();
  return ok;
}

}  // namespace

bool ed25519_public_key_is_strict(Bytes public_key) noexcept {
  if (public_key.size() != kEd25519KeySize) return false;
  if (y_not_reduced(public_key)) return false;
  if (x_is_zero(public_key) && (public_key[31] & 0x80) != 0) return false;
  for (const auto& point : kSmallOrderPoints)
    if (std::equal(point.begin(), point.end(), public_key.begin())) return false;
  return true;
}

bool ed25519_public_key_is_valid(Bytes public_key) {
  return ed25519_public_key_is_strict(public_key) && ed25519_y_on_curve(public_key);
}

Result<void> ed25519_verify(Bytes public_key, Bytes message, Bytes signature) {
  if (signature.size() != kEd25519SignatureSize)
    return wrong_length("Ed25519 signature", kEd25519SignatureSize, signature.size());
  if (public_key.size() != kEd25519KeySize)
    return wrong_length("Ed25519 public key", kEd25519KeySize, public_key.size());
  if (!ed25519_public_key_is_strict(public_key))
    return fail("CRYPTO_WEAK_KEY", "Ed25519 public key is not canonical or has small order");
  // A thread keeps the key object of the last key it checked with: callers check many
  // documents under one pinned key, and building the key object is most of the work
  // OpenSSL does besides the signature itself.
  // Its verification context keeps its key's set-up between checks (OpenSSL reuses it on
  // the next start), so it is emptied whenever the key changes or a check fails.
  struct LastKey {
    Ed25519PublicKey raw{};
    Pkey key;
    MdCtx ctx{EVP_MD_CTX_new()};
  };
  thread_local LastKey last;
  if (!last.key || !std::equal(public_key.begin(), public_key.end(), last.raw.begin())) {
    TRY(Pkey key, public_pkey(EVP_PKEY_ED25519, public_key, "Ed25519 public key"));
    if (last.ctx) EVP_MD_CTX_reset(last.ctx.get());
    std::copy(public_key.begin(), public_key.end(), last.raw.begin());
    last.key = std::move(key);
  }
  EVP_MD_CTX* const ctx = last.ctx.get();
  if (ctx == nullptr ||
      EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, last.key.get(), nullptr) != 1) {
    if (ctx != nullptr) EVP_MD_CTX_reset(ctx);
    return fail("CRYPTO_FAILED", "Ed25519 verification could not start");
  }
  // OpenSSL refuses S at or above the group order, and compares R with the canonical
  // encoding it recomputes, so a non-canonical R never verifies.
  if (EVP_DigestVerify(ctx, signature.data(), signature.size(), nonnull(message),
                       message.size()) != 1) {
    ERR_clear_error();
    EVP_MD_CTX_reset(ctx);
    return fail("CRYPTO_BAD_SIGNATURE", "Ed25519 signature does not verify");
  }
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

namespace {

// OpenSSL 3.0's vector Poly1305 runs a call at full speed only when its length leaves less
// than 64 bytes over whole 128-byte runs; any other call takes a slower path for its whole
// length (a third slower for a 1080p picture behind its 24-byte header). So the body goes in
// whole runs, and the bytes at part boundaries and the tail through a small staging block.
bool feed_in_runs(EVP_CIPHER_CTX* ctx, std::span<const Bytes> ins, std::span<std::uint8_t> out) {
  constexpr std::size_t kRun = 128;
  static_assert(kChunk % kRun == 0);
  std::array<std::uint8_t, kRun> stage;
  std::size_t staged = 0;   // bytes in `stage`, which belong at out[written]
  std::size_t written = 0;  // bytes of `out` done
  int len = 0;
  const auto update = [&](const std::uint8_t* from, std::size_t n) {
    for (std::size_t at = 0; at < n; at += kChunk) {
      const int step = static_cast<int>(std::min(kChunk, n - at));
      if (EVP_CipherUpdate(ctx, out.data() + written, &len, from + at, step) != 1) return false;
      written += static_cast<std::size_t>(step);
    }
    return true;
  };
  bool ok = true;
  for (const Bytes& in : ins) {
    if (in.empty()) continue;
    std::size_t at = 0;
    if (staged > 0) {
      at = std::min(kRun - staged, in.size());
      std::memcpy(stage.data() + staged, in.data(), at);
      staged += at;
      if (staged < kRun) continue;
      ok = update(stage.data(), kRun);
      staged = 0;
    }
    const std::size_t runs = (in.size() - at) / kRun * kRun;
    ok = ok && update(in.data() + at, runs);
    at += runs;
    // Read before `out` is written there: `in` may be `out` itself.
    staged = in.size() - at;
    if (staged > 0) std::memcpy(stage.data(), in.data() + at, staged);
    if (!ok) break;
  }
  if (ok && staged > 0) ok = update(stage.data(), staged);
  secure_zero(stage);  // it held plaintext
  return ok;
}

}  // namespace

Result<void> ChaCha20Poly1305::run(int encrypt, Bytes nonce, Bytes aad, Bytes in,
                                   std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  const Bytes one[] = {in};
  return run(encrypt, nonce, aad, one, out, tag);
}

Result<void> ChaCha20Poly1305::run(int encrypt, Bytes nonce, Bytes aad, std::span<const Bytes> ins,
                                   std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  std::size_t total = 0;
  for (const Bytes& in : ins) total += in.size();
  const auto refuse = [&](std::unexpected<std::string> error) {
    secure_zero(out);
    if (encrypt) secure_zero(tag);
    return error;
  };
  if (ctx_ == nullptr) return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 key was moved"));
  if (nonce.size() != kAeadNonceSize)
    return refuse(wrong_length("ChaCha20-Poly1305 nonce", kAeadNonceSize, nonce.size()));
  if (tag.size() != kAeadTagSize)
    return refuse(wrong_length("ChaCha20-Poly1305 tag", kAeadTagSize, tag.size()));
  if (out.size() != total)
    return refuse(wrong_length("ChaCha20-Poly1305 output", total, out.size()));

  int len = 0;
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt, nullptr) == 1;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1;
  for (std::size_t at = 0; ok && at < aad.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, aad.size() - at));
    ok = EVP_CipherUpdate(ctx_, nullptr, &len, aad.data() + at, n) == 1;
  }
  ok = ok && feed_in_runs(ctx_, ins, out);
  if (!ok) return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 could not run"));
  // A stream cipher has nothing left to write at the end; final makes or checks the tag.
  std::uint8_t rest[16];
  if (EVP_CipherFinal_ex(ctx_, rest, &len) != 1) {
    ERR_clear_error();
    return refuse(encrypt ? fail("CRYPTO_FAILED", "ChaCha20-Poly1305 encryption failed")
                          : fail("CRYPTO_AUTH_FAILED", "ChaCha20-Poly1305 tag does not verify"));
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) != 1)
    return refuse(fail("CRYPTO_FAILED", "ChaCha20-Poly1305 tag could not be read"));
  return {};
}

Result<void> ChaCha20Poly1305::seal_in_place(Bytes nonce, Bytes aad, std::span<std::uint8_t> data,
                                             std::span<std::uint8_t> tag) {
  return run(1, nonce, aad, data, data, tag);
}

Result<void> ChaCha20Poly1305::seal_to(Bytes nonce, Bytes aad, Bytes plaintext,
                                       std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  return run(1, nonce, aad, plaintext, out, tag);
}

Result<void> ChaCha20Poly1305::seal_parts_to(Bytes nonce, Bytes aad, std::span<const Bytes> parts,
                                             std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  return run(1, nonce, aad, parts, out, tag);
}

Result<void> ChaCha20Poly1305::open_in_place(Bytes nonce, Bytes aad, std::span<std::uint8_t> data,
                                             Bytes tag) {
  return open_to(nonce, aad, data, data, tag);
}

Result<void> ChaCha20Poly1305::open_to(Bytes nonce, Bytes aad, Bytes ciphertext,
                                       std::span<std::uint8_t> out, Bytes tag) {
  // The tag is only read when opening; run() takes one span type for both directions.
  return run(0, nonce, aad, ciphertext, out,
             std::span<std::uint8_t>(const_cast<std::uint8_t*>(tag.data()), tag.size()));
}

Result<std::vector<std::uint8_t>> ChaCha20Poly1305::seal(Bytes nonce, Bytes aad,
                                                         Bytes plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  const std::span<std::uint8_t> all(out);
  TRY_VOID(seal_to(nonce, aad, plaintext, all.first(plaintext.size()), all.last(kAeadTagSize)));
  return out;
}

Result<std::vector<std::uint8_t>> ChaCha20Poly1305::open(Bytes nonce, Bytes aad, Bytes sealed) {
  if (sealed.size() < kAeadTagSize)
    return fail("CRYPTO_INVALID_LENGTH", "ChaCha20-Poly1305 ciphertext of " +
                                             std::to_string(sealed.size()) +
                                             " bytes is shorter than its 16-byte tag");
  const std::size_t n = sealed.size() - kAeadTagSize;
  std::vector<std::uint8_t> out(n);
  TRY_VOID(open_to(nonce, aad, sealed.first(n), out, sealed.last(kAeadTagSize)));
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
