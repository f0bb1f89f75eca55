#pragma once
// Official relay certificates for tests, signed now with the fixed test keys, and the
// clouds they belong to put into the trust settings for the length of a test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/cloud/official_relay_cert.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "support/cloud_signing_keys.hpp"

namespace tavo::remote::cloud::cloud_test {

// RFC 8032 section 7.1, test 2: the seed of cloud_keys::kOtherKey.
inline constexpr std::string_view kOtherSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

enum class Validity { now, expired, not_yet };

/// A certificate for `ws_url` signed with `seed`, valid for an hour around now (or the
/// hour before, or the hour after).
inline proto::cloud::OfficialRelayNodeCert signed_relay_cert(std::string id, std::string ws_url,
                                                             std::string_view seed = test::cloud_keys::kAuthoritySeed,
                                                             Validity validity = Validity::now) {
  const std::uint64_t now = now_epoch_ms();
  const std::uint64_t hour = 3'600'000;
  std::uint64_t from = now - hour, to = now + hour;
  if (validity == Validity::expired) from = now - 2 * hour, to = now - hour;
  if (validity == Validity::not_yet) from = now + hour, to = now + 2 * hour;
  proto::cloud::OfficialRelayNodeCert c{std::move(id), "Relay", "eu", std::move(ws_url), std::string(64, 'a'),
                                        from, to, ""};
  EXPECT_TRUE(proto::cloud::OfficialRelayNodeCert::sign_with_secret_hex(c, seed));
  return c;
}

/// Trust settings that know exactly `clouds` for the guard's lifetime.
class ScopedTrustedClouds {
 public:
  explicit ScopedTrustedClouds(std::vector<TrustedCloud> clouds) : saved_(cloud_trust_settings()) {
    CloudTrustSettings t;
    t.clouds = std::move(clouds);
    set_cloud_trust_settings(std::move(t));
  }
  ~ScopedTrustedClouds() { set_cloud_trust_settings(saved_); }
  ScopedTrustedClouds(const ScopedTrustedClouds&) = delete;
  ScopedTrustedClouds& operator=(const ScopedTrustedClouds&) = delete;

 private:
  CloudTrustSettings saved_;
};

}  // namespace tavo::remote::cloud::cloud_test
