#include "proto/cloud/device_mesh_lease_verify.hpp"

#include <gtest/gtest.h>

#include "support/host_signed_lease.hpp"

namespace tavo::proto::cloud {
namespace {

TEST(DeviceMeshLease, VerifiesItsWindowKeyAndSignature) {
  const test::TestAuthority authority;
  const test::TestAuthority other;
  const std::string key(64, 'a');
  const auto good = authority.lease("user-1", key, 1'000, 2'000);
  auto tampered = good;
  tampered.user_id = "user-2";
  auto unsigned_copy = good;
  unsigned_copy.signature_hex = "zz";
  struct Case {
    const char* what;
    records::DeviceMeshLease lease;
    std::string authority_key;
    std::uint64_t now;
    std::string error_prefix;  // "" for success
  } cases[] = {
      {"inside the window", good, authority.pubkey_hex(), 1'000, ""},
      {"last millisecond", good, authority.pubkey_hex(), 1'999, ""},
      {"expired", good, authority.pubkey_hex(), 2'000, "device mesh lease expired or not yet valid"},
      {"not yet valid", good, authority.pubkey_hex(), 999, "device mesh lease expired or not yet valid"},
      {"another authority", good, other.pubkey_hex(), 1'500, "invalid device mesh lease Ed25519 signature: "},
      {"changed user", tampered, authority.pubkey_hex(), 1'500, "invalid device mesh lease Ed25519 signature: "},
      {"signature not hex", unsigned_copy, authority.pubkey_hex(), 1'500, "lease signature must be 64 bytes"},
      {"authority not hex", good, "xyz", 1'500, "authority pubkey must be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = verify_device_mesh_lease(c.lease, c.authority_key, c.now);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
  }
}

TEST(DeviceMeshLease, SigningPayloadNamesEveryCoveredField) {
  const test::TestAuthority authority;
  auto l = authority.lease("u", "k", 5, 6);
  l.apk_flavor = records::AndroidApkFlavor::Agent;
  EXPECT_EQ(device_mesh_lease_signing_payload(l),
            "TAVO_LEASE_V1:lease-1:u:user@example.com:device-1:AndroidDevice:Some(Agent):k:5:6");
  l.apk_flavor.reset();
  l.display_name = "not signed";
  EXPECT_EQ(device_mesh_lease_signing_payload(l),
            "TAVO_LEASE_V1:lease-1:u:user@example.com:device-1:AndroidDevice:None:k:5:6");
}

}  // namespace
}  // namespace tavo::proto::cloud
