// ChaCha20-Poly1305 record sealing and opening: the wrapper's in-place API against raw
// OpenSSL EVP calls on the same buffers (the limit). Both prepare the key once and reuse
// their cipher context, as a session does; each iteration seals then opens one record.
// At the end the wrapper's throughput is printed as a share of the raw throughput.
// The goal: at least 95% of raw at 16 KiB.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "bench_support.hpp"

namespace {

// Sizes in bytes: 1 KiB, 16 KiB and 1 MiB. Registration and the final report both loop over this
// array and build names from it, so a size added here shows up in both.
constexpr std::size_t kSizes[] = {1024, 16 * 1024, 1024 * 1024};
constexpr int kRepetitions = 10;
// Associated data: authenticated by the tag but not encrypted. Sealing and opening must pass the
// same ten bytes, or the tag check fails.
constexpr std::uint8_t kAad[10] = {0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 1};

// State for one benchmark run. The buffer is sealed and opened in place, so after a good iteration
// it holds the 0x5a plaintext again and the next one starts from the same content.
struct Record {
  std::vector<std::uint8_t> data;
  std::uint8_t key[32];
  std::uint8_t nonce[12] = {};
  std::uint8_t tag[16] = {};
  std::uint64_t seq = 0;

  explicit Record(std::size_t size) : data(size, 0x5a) {
    // A fixed key pattern: key[0] is 1, key[1] is 8 and key[31] is 218, so no value overflows a
    // byte.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  // Must run before each seal, because the key stays the same and ChaCha20-Poly1305 needs a fresh
  // nonce per message under one key.
  void next_nonce() {
    ++seq;
    // The counter fills nonce bytes 4 to 11 in the machine's byte order; bytes 0 to 3 stay zero.
    // The first record uses seq 1, since the increment comes first.
    std::memcpy(nonce + 4, &seq, sizeof seq);
  }
};

void wrapper_seal_open(benchmark::State& state, std::size_t size) {
  Record r(size);
  auto aead = tavo::ChaCha20Poly1305::create(r.key);
  if (!aead) return state.SkipWithError(aead.error().c_str());
  for (auto _ : state) {
    r.next_nonce();
    // The tag from the seal is handed straight to the open. The short-circuit means a failed seal
    // is never followed by an open.
    if (!aead->seal_in_place(r.nonce, kAad, r.data, r.tag) ||
        !aead->open_in_place(r.nonce, kAad, r.data, r.tag))
      return state.SkipWithError("wrapper seal/open failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  // A record's bytes count once per iteration although they pass through the cipher twice. The raw
  // version counts the same way, so the ratio holds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void raw_seal_open(benchmark::State& state, std::size_t size) {
  Record r(size);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets cipher and key once, without a nonce. If setup fails, the skipped state makes the loop
  // below run zero times, and control still reaches the two free calls.
  if (!cipher || !ctx || EVP_CipherInit_ex2(ctx, cipher, r.key, nullptr, 1, nullptr) != 1)
    state.SkipWithError("raw EVP setup failed");
  const int n = static_cast<int>(size);
  std::uint8_t rest[16];
  int len = 0;
  for (auto _ : state) {
    r.next_nonce();
    // The null cipher and key arguments keep those already in the context and change just the
    // nonce. Order matters: associated data (null output) goes before the payload, the tag can be
    // read only after the encrypting final call, and it must be set before the decrypting one,
    // which checks it.
    const bool ok =
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, r.nonce, nullptr) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
        EVP_EncryptUpdate(ctx, r.data.data(), &len, r.data.data(), n) == 1 &&
        EVP_EncryptFinal_ex(ctx, rest, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.tag) == 1 &&
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, r.nonce, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, r.tag) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
        EVP_DecryptUpdate(ctx, r.data.data(), &len, r.data.data(), n) == 1 &&
        EVP_DecryptFinal_ex(ctx, rest, &len) == 1;
    if (!ok) {
      state.SkipWithError("raw EVP seal/open failed");
      // Leaves the loop instead of returning, so that the context and cipher are still freed.
      break;
    }
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// Builds the key shared by registration and report, for example "aead_seal_open/wrapper/16384".
// Both must use this function, or the lookup by name finds nothing.
std::string bench_name(std::string_view kind, std::size_t size) {
  std::string name = "aead_seal_open/";
  name.append(kind).append("/").append(std::to_string(size));
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t size : kSizes) {
    benchmark::RegisterBenchmark(bench_name("raw_evp", size).c_str(), raw_seal_open, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(bench_name("wrapper", size).c_str(), wrapper_seal_open, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const auto& r) {
    std::printf("\nChaCha20-Poly1305 seal+open, wrapper in place vs raw EVP (best of %d):\n",
                kRepetitions);
    for (std::size_t size : kSizes) {
      const double raw = r.best(bench_name("raw_evp", size), "bytes_per_second");
      const double ours = r.best(bench_name("wrapper", size), "bytes_per_second");
      // Without a positive raw figure there is no ratio to form, so the size is left out rather
      // than divided by zero.
      if (raw <= 0) continue;
      std::printf("  %8zu bytes: wrapper %8.1f MiB/s, raw %8.1f MiB/s, ratio %.3f\n", size,
                  ours / (1 << 20), raw / (1 << 20), ours / raw);
    }
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
