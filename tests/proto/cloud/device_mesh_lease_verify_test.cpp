#include "proto/cloud/device_mesh_lease_verify.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "support/cloud_signing_keys.hpp"
#include "support/host_signed_lease.hpp"

namespace tavo::proto::cloud {
namespace {

namespace keys = tavo::test::cloud_keys;

TEST(DeviceMeshLease, VerifiesItsWindowKeyAndSignature) {
  const tavo::test::TestAuthority authority;
  const tavo::test::TestAuthority other;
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
      {"signature not hex", unsigned_copy, authority.pubkey_hex(), 1'500, "invalid hex char 'z'"},
      {"authority not hex", good, "xyz", 1'500, "odd hex length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::expect_outcome(verify_device_mesh_lease(c.lease, c.authority_key, c.now), c.error_prefix);
  }
}

TEST(DeviceMeshLease, SigningPayloadNamesEveryCoveredField) {
  const tavo::test::TestAuthority authority;
  auto l = authority.lease("u", "k", 5, 6);
  l.apk_flavor = records::AndroidApkFlavor::Agent;
  EXPECT_EQ(device_mesh_lease_signing_payload(l),
            "TAVO_LEASE_V1:lease-1:u:user@example.com:device-1:AndroidDevice:Some(Agent):k:5:6");
  l.apk_flavor.reset();
  l.display_name = "not signed";
  EXPECT_EQ(device_mesh_lease_signing_payload(l),
            "TAVO_LEASE_V1:lease-1:u:user@example.com:device-1:AndroidDevice:None:k:5:6");
}

records::DeviceMeshLease signed_lease() {
  records::DeviceMeshLease l;
  l.lease_id = "lease-7";
  l.user_id = "user-7";
  l.email = "Someone@Example.com";
  l.device_id = "device-7";
  l.node_kind = records::RemoteNodeKind::LinuxDesktop;
  l.display_name = "Desk";
  l.os_platform = "linux";
  l.public_key_hex = std::string(64, 'b');
  l.policy = *json::RawJson::parse(R"({"allow":true})");
  l.issued_at_ms = 1'000;
  l.expires_at_ms = 2'000;
  EXPECT_TRUE(sign_device_mesh_lease(l, keys::kAuthoritySeed));
  return l;
}

// The first failing step decides: window, content, key hex, signature hex, key point,
// signature.
TEST(DeviceMeshLease, ReportsTheFirstFailingStep) {
  const auto good = signed_lease();
  auto with = [&](auto change) {
    auto l = good;
    change(l);
    return l;
  };
  const auto upper = with([](auto& l) {
    for (auto& ch : l.signature_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  const auto colon = with([](auto& l) { l.email = "a:b@example.com"; });
  const auto bad_sig = with([](auto& l) { l.signature_hex = std::string(127, 'a'); });
  const auto identity = with([](auto& l) { l.signature_hex = keys::kIdentitySignature; });
  struct Case {
    const char* what;
    records::DeviceMeshLease lease;
    std::string_view key;
    std::uint64_t now;
    std::string_view error;  // "" for success; a prefix otherwise
  } cases[] = {
      {"issue instant", good, keys::kAuthorityKey, 1'000, ""},
      {"expiry instant", good, keys::kAuthorityKey, 2'000, "device mesh lease expired or not yet valid"},
      {"expired, malformed key", good, "xyz", 2'500, "device mesh lease expired or not yet valid"},
      {"expired, colon", colon, keys::kAuthorityKey, 2'500, "device mesh lease expired or not yet valid"},
      {"colon before a malformed key", colon, "xyz", 1'500, "signed field email contains ':'"},
      {"63 digits", good, std::string_view(keys::kAuthorityKey).substr(1), 1'500, "odd hex length"},
      {"62 digits", good, std::string_view(keys::kAuthorityKey).substr(2), 1'500, "expected 32-byte hex string"},
      {"key hex before signature hex", bad_sig, "xy", 1'500, "invalid hex char 'x'"},
      {"signature hex", bad_sig, keys::kAuthorityKey, 1'500, "odd hex length"},
      {"upper-case signature", upper, keys::kAuthorityKey, 1'500, ""},
      {"identity key", identity, keys::kIdentityKey, 1'500, "bad authority pubkey: "},
      {"non-canonical key", good, keys::kNonCanonicalKey, 1'500, "bad authority pubkey: "},
      {"key off the curve", good, keys::kOffCurveKey, 1'500, "bad authority pubkey: not a point of the curve"},
      {"another key", good, keys::kOtherKey, 1'500, "invalid device mesh lease Ed25519 signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::expect_outcome(verify_device_mesh_lease(c.lease, c.key, c.now), c.error);
  }
  auto never = good;
  never.issued_at_ms = never.expires_at_ms = 1'500;
  EXPECT_FALSE(verify_device_mesh_lease(never, keys::kAuthorityKey, 1'500));
}

TEST(DeviceMeshLease, SignerRefusesColonsAndBadSeeds) {
  auto l = signed_lease();
  const std::string before = l.signature_hex;
  for (auto field : {&records::DeviceMeshLease::lease_id, &records::DeviceMeshLease::user_id,
                     &records::DeviceMeshLease::email, &records::DeviceMeshLease::device_id}) {
    auto c = l;
    c.*field += ":x";
    const auto r = sign_device_mesh_lease(c, keys::kAuthoritySeed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("signed field ")) << r.error();
    EXPECT_EQ(c.signature_hex, before);
  }
  // ":" stays allowed where the signed text does not join it between fields it could shift.
  l.public_key_hex = "k:1";
  l.display_name = "a:b";
  EXPECT_TRUE(sign_device_mesh_lease(l, keys::kAuthoritySeed));
  auto seedless = l;
  EXPECT_EQ(sign_device_mesh_lease(seedless, std::string(63, 'a')).error(), "odd hex length");
  EXPECT_EQ(seedless.signature_hex, l.signature_hex);
}

// Signed fields break the signature when changed, unsigned ones never do; the policy is
// among the unsigned ones, so nothing may take a right from it.
TEST(DeviceMeshLease, OnlySignedFieldsBreakTheSignature) {
  const auto good = signed_lease();
  using L = records::DeviceMeshLease;
  struct Case {
    const char* what;
    void (*change)(L&);
    bool breaks;
  } cases[] = {
      {"lease_id", [](L& l) { l.lease_id += "x"; }, true},
      {"user_id", [](L& l) { l.user_id += "x"; }, true},
      {"email case", [](L& l) { l.email[0] = 's'; }, true},
      {"device_id", [](L& l) { l.device_id += "x"; }, true},
      {"node_kind", [](L& l) { l.node_kind = records::RemoteNodeKind::LinuxServer; }, true},
      {"apk_flavor", [](L& l) { l.apk_flavor = records::AndroidApkFlavor::Full; }, true},
      {"public_key_hex", [](L& l) { l.public_key_hex[0] = 'c'; }, true},
      {"issued_at_ms", [](L& l) { l.issued_at_ms -= 1; }, true},
      {"expires_at_ms", [](L& l) { l.expires_at_ms += 1; }, true},
      {"display_name", [](L& l) { l.display_name = "Other"; }, false},
      {"os_platform", [](L& l) { l.os_platform = "ios"; }, false},
      {"policy", [](L& l) { l.policy = *json::RawJson::parse(R"({"allow":false,"admin":true})"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = good;
    c.change(l);
    EXPECT_EQ(!verify_device_mesh_lease(l, keys::kAuthorityKey, 1'500), c.breaks);
  }
}

TEST(DeviceMeshLease, UnknownKeysKeepTheSignatureAndVanishOnWriting) {
  const auto good = signed_lease();
  std::string text;
  json::write_record_text(text, good);
  text.insert(1, R"("extra":{"deep":[1,2]},)");
  const auto read = json::read_json<records::DeviceMeshLease>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, good);
  EXPECT_TRUE(verify_device_mesh_lease(*read, keys::kAuthorityKey, 1'500));
  std::string again;
  json::write_record_text(again, *read);
  EXPECT_EQ(again.find("extra"), std::string::npos);
}

}  // namespace
}  // namespace tavo::proto::cloud
