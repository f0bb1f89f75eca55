#include "proto/cloud/relay_update_manifest.hpp"

#include <gtest/gtest.h>

#include "support/cloud_signing_keys.hpp"

namespace tavo::proto::cloud {
namespace {

namespace keys = tavo::test::cloud_keys;
using M = SignedRelayUpdateManifest;

M signed_relay_update() {
  M m{"tavo-relay", "linux-x64", "2.1.0", " " + std::string(64, 'B') + " ", 1'048'576, 1'000, 2'000, ""};
  EXPECT_TRUE(M::sign_with_secret_hex(m, keys::kAuthoritySeed));
  return m;
}

TEST(RelayUpdateManifest, SignsTrimmedTextsAndALowerCaseDigest) {
  EXPECT_EQ(M::canonical_payload(signed_relay_update()),
            "tavo-relay-update-v1:tavo-relay:linux-x64:2.1.0:" + std::string(64, 'b') + ":1048576:1000:2000");
}

TEST(RelayUpdateManifest, ReportsTheFirstFailingStep) {
  const auto good = signed_relay_update();
  auto with = [&](auto change) {
    auto m = good;
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    M manifest;
    std::string_view key;
    std::uint64_t now;
    std::string_view error;
  } cases[] = {
      {"issue instant", good, keys::kAuthorityKey, 1'000, ""},
      {"one before issue", good, keys::kAuthorityKey, 999, "relay update manifest expired or not yet valid"},
      {"expiry instant", good, keys::kAuthorityKey, 2'000, "relay update manifest expired or not yet valid"},
      {"expired, bad size", with([](M& m) { m.binary_size_bytes = 1; }), keys::kAuthorityKey, 2'000,
       "relay update manifest expired or not yet valid"},
      {"4,095 bytes", with([](M& m) { m.binary_size_bytes = 4'095; }), keys::kAuthorityKey, 1'500,
       "relay update binary size out of allowed bounds (4 KiB ..= 64 MiB)"},
      {"4,096 bytes", with([](M& m) { m.binary_size_bytes = 4'096; }), keys::kAuthorityKey, 1'500,
       "invalid relay update Ed25519 signature: "},
      {"64 MiB", with([](M& m) { m.binary_size_bytes = 67'108'864; }), keys::kAuthorityKey, 1'500,
       "invalid relay update Ed25519 signature: "},
      {"64 MiB + 1", with([](M& m) { m.binary_size_bytes = 67'108'865; }), keys::kAuthorityKey, 1'500,
       "relay update binary size out of allowed bounds (4 KiB ..= 64 MiB)"},
      {"63 digits", with([](M& m) { m.sha256_hex = std::string(63, 'b'); }), keys::kAuthorityKey, 1'500,
       "relay update sha256_hex must be 64 hex chars"},
      {"digest as trimmed lower case", with([](M& m) { m.sha256_hex = std::string(64, 'b'); }), keys::kAuthorityKey,
       1'500, ""},
      {"spaces around a text", with([](M& m) { m.version = "\t2.1.0 "; }), keys::kAuthorityKey, 1'500, ""},
      {"case of a text", with([](M& m) { m.product = "TaVo-relay"; }), keys::kAuthorityKey, 1'500,
       "invalid relay update Ed25519 signature: "},
      {"62 key digits", good, std::string_view(keys::kAuthorityKey).substr(2), 1'500, "expected 32-byte hex string"},
      {"identity key", with([](M& m) { m.signature_hex = keys::kIdentitySignature; }), keys::kIdentityKey, 1'500,
       "bad authority pubkey: "},
      {"another key", good, keys::kOtherKey, 1'500, "invalid relay update Ed25519 signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::expect_outcome(M::verify_with_authority_pubkey(c.manifest, c.key, c.now), c.error);
  }
  auto m = good;
  EXPECT_EQ(M::sign_with_secret_hex(m, "0x").error(), "invalid hex char 'x'");
  EXPECT_EQ(m, good);
}

}  // namespace
}  // namespace tavo::proto::cloud
