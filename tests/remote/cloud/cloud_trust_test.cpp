/*
 * Checks which authority key belongs to a cloud base URL, and whether a device lease is accepted
 * under that key. The key lookup and the lease check receive settings, profile, key and time as
 * arguments, so their cases are plain tables. The check of a key sent by a cloud reads the shared
 * trust settings instead, so its test installs its own and puts the old ones back. Leases are
 * really signed by test authorities, so a wrong signature here is a genuine one made with another
 * key.
 */
#include "remote/cloud/cloud_trust.hpp"

#include <gtest/gtest.h>

#include "remote/cloud/lease_check.hpp"
#include "support/host_signed_lease.hpp"

namespace tavo::remote::cloud {
namespace {

// Both have the length of a 32-byte key in hex. They are only compared as text here, and the
// different letters show which cloud's key was returned.
const std::string kOfficialKey(64, 'a');
const std::string kOtherCloudKey(64, 'b');

CloudTrustSettings trust() {
  CloudTrustSettings t;
  t.official_api_url = "https://api.tavo.example";
  t.official_cloud_url = "https://cloud.tavo.example";
  t.official_rc_centre_url = "https://rc.tavo.example";
  t.authority_pubkey_hex = kOfficialKey;
  // The first entry has capitals, a port and a trailing slash, so a lookup succeeds only if both
  // sides are normalised. The second is a known cloud with an empty key.
  t.clouds = {{"https://Cloud.Other.example:8443/", kOtherCloudKey}, {"https://keyless.example", ""}};
  return t;
}

// The official key also covers the https addresses named by the profile. Hosts are matched whole,
// so a name that merely begins like the official one gets no key, and an empty configured key
// comes back as no key.
TEST(CloudTrust, KeyOfEachCloudIsTheConfiguredOne) {
  proto::records::DynamicNetworkProfile profile;
  profile.preferred_cloud_base_url = "https://edge.tavo.example/";
  profile.fallback_cloud_base_urls = {"http://plain.tavo.example", "https://fallback.tavo.example"};
  struct Case {
    const char* base;
    std::optional<std::string> key;
  } cases[] = {
      {" HTTPS://API.tavo.example// ", kOfficialKey},
      {"https://rc.tavo.example", kOfficialKey},
      {"https://edge.tavo.example", kOfficialKey},       // the profile's preferred address
      {"https://fallback.tavo.example", kOfficialKey},   // and its https fallback
      {"http://plain.tavo.example", std::nullopt},       // a fallback that is not https
      {"https://cloud.other.example:8443", kOtherCloudKey},
      {"https://cloud.other.example", std::nullopt},     // another port is another cloud
      {"https://keyless.example", std::nullopt},
      {"https://api.tavo.example.evil.net", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(configured_authority_key_for(c.base, trust(), profile), c.key);
  }
}

TEST(CloudTrust, NoOfficialKeyMeansTheOfficialCloudIsUntrusted) {
  auto t = trust();
  // The address is still official; only its key is gone, and nothing else is used in its place.
  t.authority_pubkey_hex.clear();
  EXPECT_EQ(configured_authority_key_for("https://api.tavo.example", t, {}), std::nullopt);
  // Empty official URLs never match.
  EXPECT_FALSE(is_official_cloud_base("https://x.example", CloudTrustSettings{}, {}));
}

TEST(CloudTrust, UnknownAuthorityTextRedactsTheBase) {
  EXPECT_EQ(cloud_authority_unknown_text(" https://c.example "),
            "CLOUD_AUTHORITY_UNKNOWN: no authority key is configured for https://c.example");
  // The text is meant for people and logs, so neither the password nor the query value may survive
  // in it.
  const auto text = cloud_authority_unknown_text("https://user:pw@c.example/?token=abc");
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

TEST(CloudTrust, AKeySentByTheCloudMustBeTheConfiguredOne) {
  const auto saved = cloud_trust_settings();
  set_cloud_trust_settings(trust());
  // The key is hex, so capitals are the same key; only a different value counts as a mismatch.
  EXPECT_TRUE(check_cloud_sent_authority_key("https://api.tavo.example", std::string(64, 'A')).has_value());
  const auto other = check_cloud_sent_authority_key("https://api.tavo.example/", kOtherCloudKey);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "cloud authority key mismatch for https://api.tavo.example");
  // A cloud with no key configured trusts none it sends.
  EXPECT_FALSE(check_cloud_sent_authority_key("https://keyless.example", kOfficialKey).has_value());
  set_cloud_trust_settings(saved);
}

TEST(LeaseCheck, OnlyALeaseForThisDeviceUnderTheCloudsKeyPasses) {
  const test::TestAuthority authority;
  const test::TestAuthority other_authority;
  const std::string device_key(64, 'c');
  const OwnDevice own{"device-1", device_key};
  const auto good = authority.lease("user-1", device_key, 1'000, 2'000);
  auto other_device = good;
  other_device.device_id = "device-2";
  // Signed again after the change. With the old signature the lease could be refused for that
  // reason, and the device id check would not be what is tested.
  authority.sign(other_device);
  const auto other_key = authority.lease("user-1", std::string(64, 'd'), 1'000, 2'000);
  auto upper_key = authority.lease("user-1", std::string(64, 'C'), 1'000, 2'000);
  // Same user, device key and times as the good lease, so the signer is the only difference.
  const auto foreign = other_authority.lease("user-1", device_key, 1'000, 2'000);
  const std::string key = authority.pubkey_hex();
  struct Case {
    const char* what;
    proto::records::DeviceMeshLease lease;
    std::optional<std::string> key;
    // The leases run from 1000 to 2000: 1500 is inside, while 2000 itself already counts as
    // expired.
    std::uint64_t now;
    std::string error_prefix;  // "" for success
    // Compared on success only. Without a configured key a lease can pass as unverified, but it
    // must still name this device.
    LeaseTrust trust = LeaseTrust::verified;
  } cases[] = {
      {"good", good, key, 1'500, ""},
      {"device key in capitals", upper_key, key, 1'500, ""},
      {"another device id", other_device, key, 1'500, "LEASE_INVALID: lease names another device"},
      {"another device key", other_key, key, 1'500, "LEASE_INVALID: lease names another device key"},
      {"another authority", foreign, key, 1'500, "LEASE_INVALID: invalid device mesh lease Ed25519 signature"},
      {"expired", good, key, 2'000, "LEASE_INVALID: device mesh lease expired or not yet valid"},
      {"no key configured", good, std::nullopt, 1'500, "", LeaseTrust::unverified},
      {"no key, another device", other_device, std::nullopt, 1'500, "LEASE_INVALID: lease names another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The view points into the table row, which outlives the call.
    const auto r = check_own_lease_with_key(
        c.lease, c.key ? std::optional<std::string_view>(*c.key) : std::nullopt, own, c.now);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.trust);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
  }
}

}  // namespace
}  // namespace tavo::remote::cloud
