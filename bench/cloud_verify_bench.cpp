// Checking the cloud's signed documents against their limit: a device mesh lease and an
// official relay certificate checked with the verifier (window, content, both hex decodes,
// the key step, the signed text built anew, the signature) against raw OpenSSL Ed25519
// verification of the same signed bytes with a key object built once. Goal: at least 90%
// of the raw rate, and no allocation per check beyond the signed text (allocations of the
// C++ runtime and of OpenSSL are counted apart, raw beside ours).

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/hex.hpp"
#include "bench_support.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/cloud/official_relay_cert.hpp"

namespace {

namespace cloud = tavo::proto::cloud;

// The allocation hooks below raise these two totals and nothing resets them, so a reader takes the
// total before and after a stretch of work and subtracts.
std::atomic<std::uint64_t> g_cpp_allocations{0};
std::atomic<std::uint64_t> g_openssl_allocations{0};

// OpenSSL calls this for its own memory once main has installed it. It goes to malloc directly and
// not through operator new, so an OpenSSL allocation never shows up in the C++ count as well.
void* count_malloc(std::size_t n, const char*, int) {
  g_openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// A resize counts as one allocation, whether the block moves or grows in place.
void* count_realloc(void* p, std::size_t n, const char*, int) {
  g_openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
// Must stay std::free, because the two hooks above hand out blocks from malloc and realloc.
void count_free(void* p, const char*, int) { std::free(p); }

// kSeed signs both documents and kKey checks them. The two must stay a matching pair, or the first
// check in run fails and nothing is timed.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Milliseconds. Both documents are issued at kNow - 500 = 1,700,000,000,000 and expire 86,400,000
// ms (24 hours) after kNow, so a check made at kNow falls inside the window.
constexpr std::uint64_t kNow = 1'700'000'000'500;
constexpr int kRepetitions = 10;

// The signature goes in last, once every field has its value: a field changed after signing would
// no longer match the signed text. The benchmarks for ours and raw each call this, so both work on
// the same content.
tavo::proto::records::DeviceMeshLease make_lease() {
  tavo::proto::records::DeviceMeshLease l;
  l.lease_id = "lease-0d8f2c1e-6b1a-4f55-9d0e-3c6e2a7b9f41";
  l.user_id = "user-5b9a7c3e-2d41-4e8f-a6b0-1c9d8e7f6a5b";
  l.email = "someone@example.com";
  l.device_id = "device-7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928";
  l.node_kind = tavo::proto::records::RemoteNodeKind::LinuxDesktop;
  l.display_name = "Desk";
  l.os_platform = "linux";
  l.public_key_hex = std::string(64, 'a');
  l.policy = *tavo::json::RawJson::parse("{}");
  l.issued_at_ms = kNow - 500;
  l.expires_at_ms = kNow + 86'400'000;
  (void)cloud::sign_device_mesh_lease(l, kSeed);
  return l;
}

// The relay certificate's counterpart of make_lease, with the same key and the same time window.
cloud::OfficialRelayNodeCert make_cert() {
  cloud::OfficialRelayNodeCert c{"relay-eu-west-1", "EU West 1", "eu-west", "wss://relay-eu-west-1.example.net",
                                 std::string(64, 'b'), kNow - 500, kNow + 86'400'000, ""};
  (void)cloud::OfficialRelayNodeCert::sign_with_secret_hex(c, kSeed);
  return c;
}

struct Counts {
  std::uint64_t cpp, openssl;
};
// The two loads are separate, so the pair is exact only while no other thread allocates.
Counts counts() { return {g_cpp_allocations.load(), g_openssl_allocations.load()}; }

// Runs after the timed loop on a fixed number of checks, so the figures don't depend on how many
// iterations the library chose. One allocation in each check gives 64 / 64 = 1.00, while a single
// stray one in the whole stretch adds only 1 / 64, about 0.02.
template <class Check>
void count_allocations(benchmark::State& state, Check check) {
  constexpr int kCounted = 64;
  const Counts before = counts();
  for (int i = 0; i < kCounted; ++i) (void)check();
  const Counts after = counts();
  state.counters["cpp_allocs_per_verify"] = static_cast<double>(after.cpp - before.cpp) / kCounted;
  state.counters["openssl_allocs_per_verify"] = static_cast<double>(after.openssl - before.openssl) / kCounted;
}

// Shared by ours and raw, so that both are timed and counted the same way. Check takes no
// arguments and returns true when the signature holds.
template <class Check>
void run(benchmark::State& state, Check check) {
  // An untimed check first: a document that does not verify is reported at once, and work done
  // only on the first call stays out of the timing.
  if (!check()) return state.SkipWithError("does not verify");
  for (auto _ : state) {
    if (!check()) {
      state.SkipWithError("verification failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
  }
  state.counters["verifies_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  count_allocations(state, check);
}

// Signing happens before run, so only the check is timed. The lambda borrows the lease, which
// outlives the call.
void ours_lease(benchmark::State& state) {
  const auto lease = make_lease();
  run(state, [&] { return cloud::verify_device_mesh_lease(lease, kKey, kNow).has_value(); });
}

void ours_cert(benchmark::State& state) {
  const auto cert = make_cert();
  run(state, [&] { return cloud::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, kKey, kNow).has_value(); });
}

// The limit: the key object built once, one reused digest context, the signed bytes made
// once.
void raw(benchmark::State& state, const std::string& payload, const std::string& signature_hex) {
  // Both hex decodes are done here once, so the raw loop pays for neither; ours decodes inside
  // each check.
  const auto key_bytes = *tavo::hex_decode(kKey);
  const auto signature = *tavo::hex_decode(signature_hex);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  run(state, [&] {
    // The context has to be initialised again before each one-shot verify. No digest is named
    // because Ed25519 does its own hashing. Only a return of 1 means the signature matched.
    return EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
           EVP_DigestVerify(ctx, signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  });
  // run has finished by now, so its lambda no longer uses the context or the key.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

// The signed text is rebuilt here once, outside the loop, and is the text the lease's signature
// covers.
void raw_lease(benchmark::State& state) {
  const auto lease = make_lease();
  raw(state, cloud::device_mesh_lease_signing_payload(lease), lease.signature_hex);
}

void raw_cert(benchmark::State& state) {
  const auto cert = make_cert();
  raw(state, cloud::OfficialRelayNodeCert::canonical_payload(cert), cert.signature_hex);
}

}  // namespace

// Replaces the global operator new for the whole program and counts calls, not bytes. A request
// for 0 bytes asks malloc for 1, since malloc(0) may return null and that would be taken for a
// lack of memory.
void* operator new(std::size_t n) {
  g_cpp_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, or it refuses.
  const bool openssl_counted = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;
  // The reporter below looks results up by these names, built as "lease" or "relay_cert" plus
  // "/raw" or "/ours", so a rename has to be made in both places.
  benchmark::RegisterBenchmark("lease/raw", raw_lease)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("lease/ours", ours_lease)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("relay_cert/raw", raw_cert)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("relay_cert/ours", ours_cert)->Repetitions(tavo::bench::repetitions(kRepetitions));
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([&](const tavo::bench::BestRunReporter& r) {
    for (const char* what : {"lease", "relay_cert"}) {
      const std::string raw_name = std::string(what) + "/raw";
      const std::string ours_name = std::string(what) + "/ours";
      const double raw_rate = r.best(raw_name, "verifies_per_second");
      const double ours_rate = r.best(ours_name, "verifies_per_second");
      // The percentage is ours over raw: 9,000 against 10,000 verifies/s prints 90.0%. A raw rate
      // of 0, as when that row did not run, prints 0.0 instead of dividing by zero.
      std::printf("%s: %.0f verifies/s against raw %.0f: %.1f%% (goal >= 90%%); allocations per verify: "
                  "C++ %.2f (raw %.2f), OpenSSL %.2f (raw %.2f)%s\n",
                  what, ours_rate, raw_rate, raw_rate > 0 ? 100.0 * ours_rate / raw_rate : 0.0,
                  r.best(ours_name, "cpp_allocs_per_verify"), r.best(raw_name, "cpp_allocs_per_verify"),
                  r.best(ours_name, "openssl_allocs_per_verify"), r.best(raw_name, "openssl_allocs_per_verify"),
                  openssl_counted ? "" : " (OpenSSL allocations not counted)");
    }
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
