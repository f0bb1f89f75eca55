// The session cryptography against its limits, each measured in the same run:
//  - sealed records: seal then open one record with the record layer (reused buffers, as
//    a session's writer and reader keep theirs) against raw OpenSSL ChaCha20-Poly1305 on
//    the same buffers. Goal: at least 95% of raw throughput at 32 KiB and above, and no
//    heap allocation per record (C++ and OpenSSL allocations are both counted).
//  - full handshakes, both sides in one process (init, reply, both key schedules, both
//    transcript signatures made and checked) against the sum of their raw X25519, Ed25519
//    and HKDF operations in OpenSSL. Goal: at least 80%.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/e2ee/record.hpp"

namespace {

namespace e2ee = tavo::remote::e2ee;

// ---- allocation counting ----

std::atomic<std::uint64_t> g_allocations{0};

// OpenSSL's allocation hook; the unnamed parameters are the caller's source file and line. Relaxed
// order is enough because the counter is just a tally and guards no other data.
void* count_malloc(std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Counts one allocation per call, even when the block could grow where it is.
void* count_realloc(void* p, std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
// Frees are not counted. The block came from std::malloc or std::realloc above, so std::free is
// its match.
void count_free(void* p, const char*, int) { std::free(p); }

// Set once at the start of main and read by the final report, which states what the allocation
// figures cover.
bool g_openssl_counted = false;

constexpr std::size_t kSizes[] = {64, 1024, 32 * 1024, 1024 * 1024};
constexpr int kRepetitions = 10;

// Size zero means no size part: "record/ours/1024" with one, "handshake/raw" without. Registration
// and report both build their names here, so they stay equal.
std::string name_of(const char* what, const char* kind, std::size_t size = 0) {
  std::string s(what);
  s.append("/").append(kind);
  if (size) s.append("/").append(std::to_string(size));
  return s;
}

// ---- sealed records ----

const std::vector<std::uint8_t> kKey(32, 0x42);

// Two cipher objects share one key, one to seal and one to open. Each record is opened right after
// it is sealed, so the opener meets the records in the order they were made.
void ours_record(benchmark::State& state, std::size_t size) {
  auto sealer = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey);
  auto opener = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey);
  if (!sealer || !opener) return state.SkipWithError("key");
  const std::vector<std::uint8_t> payload(size, 0x5a);
  std::vector<std::uint8_t> record, out;
  // Buffers grow once, before the measured loop.
  if (!sealer->seal_into(e2ee::kRecordKindBinary, payload, record) ||
      !opener->open_into(record, out))
    return state.SkipWithError("warm-up");
  for (auto _ : state) {
    if (!sealer->seal_into(e2ee::kRecordKindBinary, payload, record) ||
        !opener->open_into(record, out)) {
      state.SkipWithError("seal/open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes, not the header or tag, as raw_record does, which keeps the two rates
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Counted apart from the timed loop, so that the harness's own allocations stay out.
  constexpr int kCounted = 64;
  // The buffers already have their size by now, so the difference taken after the 64 rounds shows
  // the steady cost of a record and not the first growth.
  const std::uint64_t before = g_allocations.load();
  for (int i = 0; i < kCounted; ++i) {
    (void)sealer->seal_into(e2ee::kRecordKindBinary, payload, record);
    (void)opener->open_into(record, out);
  }
  // The average over 64 seal and open pairs: 64 allocations give 1.0, 16 give 0.25, none gives 0.
  // The counter is shared by the whole process, so an allocation on another thread in this span
  // would be included.
  state.counters["allocs_per_record"] =
      static_cast<double>(g_allocations.load() - before) / kCounted;
}

// The same work with direct EVP calls: seal from payload into record, then open from record into
// out. The buffers, the context and the key are set up before the loop, so the loop pays for none
// of them.
void raw_record(benchmark::State& state, std::size_t size) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // An error set here makes the measured loop run no iterations, while the free calls at the end
  // still run.
  if (!cipher || !ctx || EVP_CipherInit_ex2(ctx, cipher, kKey.data(), nullptr, 1, nullptr) != 1)
    state.SkipWithError("raw EVP setup failed");
  const std::vector<std::uint8_t> payload(size, 0x5a);
  // The 26 extra bytes are a 10-byte header before the body and a 16-byte tag after it. A 64-byte
  // payload takes 90 bytes: header 0 to 9, body 10 to 73, tag 74 to 89.
  std::vector<std::uint8_t> record(size + 26), out(size);
  const int n = static_cast<int>(size);
  std::uint64_t seq = 0;
  std::uint8_t nonce[12] = {}, rest[16];
  int len = 0;
  for (auto _ : state) {
    // The sequence number fills the last eight nonce bytes and the first four stay zero. It grows
    // after each good record, so no nonce repeats under the key within a run.
    std::memcpy(nonce + 4, &seq, 8);
    record[0] = 0x7f;
    // The header carries the same sequence number as the nonce, in bytes 1 to 8. The whole header
    // must be written before sealing, because it is authenticated as associated data.
    std::memcpy(record.data() + 1, &seq, 8);
    record[9] = 2;
    std::uint8_t* body = record.data() + 10;
    std::uint8_t* tag = body + size;
    // The key stays in the context and only the nonce is set anew for each direction. The tag is
    // written into the record after the encrypting final call, then given back before the
    // decrypting one, whose result tells whether header and body are authentic.
    const bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, record.data(), 10) == 1 &&
                    EVP_EncryptUpdate(ctx, body, &len, payload.data(), n) == 1 &&
                    EVP_EncryptFinal_ex(ctx, rest, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1 &&
                    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, record.data(), 10) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &len, body, n) == 1 &&
                    EVP_DecryptFinal_ex(ctx, rest, &len) == 1;
    if (!ok) {
      state.SkipWithError("raw EVP seal/open failed");
      // Breaks instead of returning, so the context and cipher below are released.
      break;
    }
    ++seq;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// ---- full handshakes ----

constexpr std::string_view kClientId = "0b7c1d52-3f4e-4a6b-9c8d-7e6f5a4b3c2d";

// The long-term identities are made once, outside the loop, so their generation is not timed. Each
// iteration runs a complete exchange from a newly started client.
void ours_handshake(benchmark::State& state) {
  auto host_identity = e2ee::HostIdentityKeypair::generate_ephemeral();
  auto controller_identity = e2ee::ControllerIdentityKeypair::generate_ephemeral();
  if (!host_identity || !controller_identity) return state.SkipWithError("identities");
  const std::string host_pub = host_identity->pubkey_hex();
  const std::string controller_pub = controller_identity->pubkey_hex();
  for (auto _ : state) {
    auto client = e2ee::E2eeClientHandshake::start();
    // Errors travel down the chain: if the start fails, neither the accept nor the finish is
    // called, and the first error ends up in keys, where one check reports it.
    auto accepted = client ? e2ee::accept_client_e2ee_init(client->init_frame())
                           : std::unexpected(client.error());
    // The client handshake is given up as an rvalue, so it must not be used after this call. The
    // host's keys remain in accepted and are needed below.
    auto keys = accepted ? std::move(*client).finish(accepted->reply)
                         : std::unexpected(accepted.error());
    if (!keys) {
      state.SkipWithError(keys.error().c_str());
      break;
    }
    // The transcript id as the client side derived it. Both verifications below use this one.
    const auto& t = keys->transcript_id;
    const auto controller_sig = controller_identity->sign_transcript(t, kClientId);
    const bool host_ok = e2ee::verify_controller_transcript_signature(controller_pub, t, kClientId,
                                                                      *controller_sig);
    // The host signs the id it derived itself, while the check uses the client's. It passes only
    // if both sides arrived at the same transcript, so this also tests that the exchange agreed.
    const auto host_sig = host_identity->sign_transcript(accepted->keys.transcript_id);
    const bool controller_ok = e2ee::verify_host_transcript_signature(host_pub, t, *host_sig);
    if (!host_ok || !controller_ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Owns one OpenSSL key and frees it at scope end; a key that was never set is null, which
// EVP_PKEY_free accepts. Pass it by reference, since a copy would free the same key twice.
struct RawPkey {
  EVP_PKEY* p = nullptr;
  ~RawPkey() { EVP_PKEY_free(p); }
};

// Expects an empty key: with a null pointer, keygen allocates the object, which then belongs to
// the RawPkey. On success pub holds the 32-byte public half.
bool raw_x25519_pair(RawPkey& key, std::uint8_t pub[32]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  // In and out value: the room in pub on entry, the bytes written on return.
  std::size_t len = 32;
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key.p) == 1 &&
                  EVP_PKEY_get_raw_public_key(key.p, pub, &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Combines our private key with the peer's public bytes. Called with the two halves swapped, it
// gives both sides the same 32-byte secret. Rebuilding the peer key from raw bytes is part of the
// measured cost, as the peer arrives in that form.
bool raw_x25519_derive(EVP_PKEY* own, const std::uint8_t peer_pub[32], std::uint8_t out[32]) {
  RawPkey peer;
  peer.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  std::size_t len = 32;
  const bool ok = peer.p && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer.p) == 1 &&
                  EVP_PKEY_derive(ctx, out, &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// One HKDF step with SHA-256. The salt pointer selects the parameter: non-null passes a salt, for
// extract, and null passes info, for expand. With a null salt, info must be a valid string, since
// its length is taken.
bool raw_hkdf(EVP_KDF* kdf, int mode, const std::uint8_t* key, std::size_t key_len,
              const std::uint8_t* salt, std::size_t salt_len, const char* info,
              std::uint8_t out[32]) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The array stores pointers, not copies, so mode, key, salt and info must stay alive until the
  // derive call returns. The digest length of 0 asks OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key), key_len),
      salt ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), salt_len)
           : OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
      OSSL_PARAM_construct_end(),
  };
  // 32 bytes is the SHA-256 output size, which extract mode requires; expand could give other
  // lengths.
  const bool ok = ctx && EVP_KDF_derive(ctx, out, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// One side's key schedule: extract, then three expands.
bool raw_schedule(EVP_KDF* kdf, const std::uint8_t shared[32], const std::uint8_t salt[86]) {
  // The extracted prk feeds all three expands. They overwrite the same out buffer, because here
  // the work counts and not the derived values.
  std::uint8_t prk[32], out[32];
  return raw_hkdf(kdf, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared, 32, salt, 86, nullptr, prk) &&
         raw_hkdf(kdf, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, 32, nullptr, 0, "c2h-label-xxxxxxxxxx", out) &&
         raw_hkdf(kdf, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, 32, nullptr, 0, "h2c-label-xxxxxxxxxx", out) &&
         raw_hkdf(kdf, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, 32, nullptr, 0, "transcript-label-xxxxxxxxxx", out);
}

// Ed25519 hashes internally, so no digest name is given, and it signs the message in one call,
// with no separate update steps.
bool raw_sign(EVP_PKEY* key, const std::uint8_t* msg, std::size_t n, std::uint8_t sig[64]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Starts as the room in sig; an Ed25519 signature fills all 64 bytes.
  std::size_t len = 64;
  const bool ok = ctx && EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, msg, n) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Loads the public key from raw bytes on each call, so that cost is included. Only a result of
// exactly 1 counts as valid: both a mismatch (0) and a negative error code give false.
bool raw_verify(const std::uint8_t pub[32], const std::uint8_t* msg, std::size_t n,
                const std::uint8_t sig[64]) {
  RawPkey key;
  key.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key.p && ctx &&
                  EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key.p, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, sig, 64, msg, n) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Performs the primitive operations of both sides: per iteration two key pairs, two shared
// secrets, two key schedules of four HKDF steps, two signatures and two checks. The KDF is fetched
// once and the Ed25519 identities are made once, outside the loop.
void raw_handshake(benchmark::State& state) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  RawPkey host_id, controller_id;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &host_id.p) != 1 ||
        EVP_PKEY_keygen(ctx, &controller_id.p) != 1)
      state.SkipWithError("raw identities");
    EVP_PKEY_CTX_free(ctx);
  }
  std::uint8_t host_pub[32], controller_pub[32];
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(host_id.p, host_pub, &len);
  // The previous call may have changed len, so the capacity is set again before the second export.
  len = 32;
  EVP_PKEY_get_raw_public_key(controller_id.p, controller_pub, &len);
  for (auto _ : state) {
    // Declared inside the loop, so these key pairs are new in each iteration and freed at its end.
    RawPkey client, host;
    std::uint8_t cpub[32], hpub[32], s1[32], s2[32], salt[86] = {}, sig[64];
    bool ok = raw_x25519_pair(client, cpub) && raw_x25519_pair(host, hpub) &&
              raw_x25519_derive(host.p, cpub, s1) && raw_x25519_derive(client.p, hpub, s2);
    // The salt is 86 bytes: 22 zero bytes, the client's public key at 22 to 53 and the host's at
    // 54 to 85. Both schedules get the same salt.
    std::memcpy(salt + 22, cpub, 32);
    std::memcpy(salt + 54, hpub, 32);
    // The schedule runs twice, once for each side's secret, because a real handshake does that
    // work on both ends.
    ok = ok && raw_schedule(kdf, s1, salt) && raw_schedule(kdf, s2, salt);
    // 18 + 32 + 1 + 36 = 87 zero bytes. The controller's signature covers all of them and the
    // host's the first 48; the content does not matter for the timing, the length does.
    std::uint8_t message[18 + 32 + 1 + 36] = {};
    // One sig buffer serves both signatures, because each is verified before the next is written.
    ok = ok && raw_sign(controller_id.p, message, sizeof message, sig) &&
         raw_verify(controller_pub, message, sizeof message, sig) &&
         raw_sign(host_id.p, message, 48, sig) && raw_verify(host_pub, message, 48, sig);
    if (!ok) {
      state.SkipWithError("raw operations failed");
      break;
    }
  }
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_KDF_free(kdf);
}

}  // namespace

// Counted as well: every allocation through the C++ runtime.
void* operator new(std::size_t n) {
  // Replacing this operator affects the whole program, the benchmark library's own allocations
  // included. The default array form calls it too and is therefore counted.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must give a non-null pointer even for size zero,
  // so one byte is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must use std::free, because the memory comes from std::malloc in the operator
// above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, or it refuses.
  g_openssl_counted = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;
  // Registration builds strings and so allocates, but this does not reach allocs_per_record, which
  // is a difference taken inside ours_record.
  for (std::size_t size : kSizes) {
    benchmark::RegisterBenchmark(name_of("record", "raw", size).c_str(), raw_record, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(name_of("record", "ours", size).c_str(), ours_record, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  benchmark::RegisterBenchmark(name_of("handshake", "raw").c_str(), raw_handshake)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark(name_of("handshake", "ours").c_str(), ours_handshake)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;

  // The callback looks results up by the same names that were registered above.
  tavo::bench::BestRunReporter reporter([](const auto& r) {
    std::printf("\nSealed record seal+open, record layer vs raw OpenSSL (best of %d):\n",
                kRepetitions);
    for (std::size_t size : kSizes) {
      const double raw = r.best(name_of("record", "raw", size), "bytes_per_second");
      const double ours = r.best(name_of("record", "ours", size), "bytes_per_second");
      const double allocs = r.best(name_of("record", "ours", size), "allocs_per_record");
      // Guards the division: with no positive raw figure the line for this size is not printed.
      if (raw > 0)
        std::printf("  %8zu bytes: ours %8.1f MiB/s, raw %8.1f MiB/s, ratio %.3f, "
                    "allocations per record at most %.3f\n",
                    size, ours / (1 << 20), raw / (1 << 20), ours / raw, allocs);
    }
    const double raw = r.best(name_of("handshake", "raw"), "handshakes_per_second");
    const double ours = r.best(name_of("handshake", "ours"), "handshakes_per_second");
    // The ratio is ours over raw: 1,700 handshakes per second against 2,000 prints 0.850.
    if (raw > 0)
      std::printf("Full handshakes: ours %.0f/s, raw operations %.0f/s, ratio %.3f\n", ours, raw,
                  ours / raw);
    // Tells the reader how far to trust a zero: if OpenSSL refused the hooks, its own allocations
    // are absent from the figures above.
    std::printf("Allocations counted: %s.\n",
                g_openssl_counted ? "C++ and OpenSSL"
                                  : "C++ only (OpenSSL had allocated before counting began)");
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
