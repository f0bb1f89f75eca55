#include "proto/cloud/endpoint_directive.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "support/cloud_signing_keys.hpp"
#include "support/directive_signer.hpp"

namespace tavo::proto::cloud {
namespace {

constexpr std::uint64_t kIssued = 1'700'000'000'000;
constexpr std::uint64_t kExpires = kIssued + 3'600'000;

TEST(EndpointDirective, CanonicalPayloadAndJson) {
  const SignedCloudEndpointDirective d{" https://a.example/// ", {"https://b.example/", "  ", "https://c.example"},
                                       kIssued, kExpires, "ab"};
  EXPECT_EQ(SignedCloudEndpointDirective::canonical_payload(d),
            "tavo-cloud-endpoint-v1:https://a.example:https://b.example,https://c.example:1700000000000:"
            "1700003600000");
  std::string text;
  json::write_record_text(text, SignedCloudEndpointDirective{"https://a", {}, 1, 2, "s"});
  EXPECT_EQ(text, R"({"primary_cloud_base_url":"https://a","fallback_cloud_base_urls":[],"issued_at_ms":1,)"
                  R"("expires_at_ms":2,"signature_hex":"s"})");
  const auto back = json::read_json<SignedCloudEndpointDirective>(
      R"({"signature_hex":"s","issued_at_ms":1,"expires_at_ms":2,"primary_cloud_base_url":"https://a"})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->fallback_cloud_base_urls.empty());
  EXPECT_TRUE(json::read_json<SignedCloudEndpointDirective>(R"({"issued_at_ms":1})")
                  .error()
                  .starts_with("missing field `primary_cloud_base_url`"));
}

TEST(EndpointDirective, Verification) {
  const test::DirectiveSigner signer;
  const std::string key = signer.public_key_hex();
  const auto good = signer.sign("https://api.example", {"https://b.example"}, kIssued, kExpires);
  EXPECT_TRUE(SignedCloudEndpointDirective::verify_with_authority_pubkey(good, key, kIssued, false));
  EXPECT_TRUE(SignedCloudEndpointDirective::verify_with_authority_pubkey(good, " " + key + " ", kExpires - 1, false));

  auto tampered = good;
  tampered.fallback_cloud_base_urls.push_back("https://evil.example");
  auto flipped = good;
  flipped.signature_hex[0] = flipped.signature_hex[0] == '0' ? '1' : '0';
  const std::string long_url = "https://" + std::string(249, 'a');
  struct Case {
    std::string name;
    SignedCloudEndpointDirective d;
    std::string key;
    std::uint64_t now;
    bool loopback;
    std::string error;  // a prefix
  };
  const Case kCases[] = {
      {"expired", good, key, kExpires, false, "cloud endpoint directive expired or not yet valid"},
      {"not yet valid", good, key, kIssued - 1, false, "cloud endpoint directive expired or not yet valid"},
      {"long url", signer.sign(long_url, {}, kIssued, kExpires), key, kIssued, false,
       "cloud endpoint URL must be 1..=256 chars"},
      {"blank fallback", signer.sign("https://a", {" "}, kIssued, kExpires), key, kIssued, false,
       "cloud endpoint URL must be 1..=256 chars"},
      {"http", signer.sign("http://api.example", {}, kIssued, kExpires), key, kIssued, false,
       "cloud endpoint URL 'http://api.example' must use https://"},
      {"loopback without the flag", signer.sign("http://127.0.0.1:8080", {}, kIssued, kExpires), key, kIssued, false,
       "cloud endpoint URL 'http://127.0.0.1:8080' must use https://"},
      {"loopback name as a prefix", signer.sign("http://localhost.evil.example", {}, kIssued, kExpires), key, kIssued,
       true, "cloud endpoint URL 'http://localhost.evil.example' must use https://"},
      {"odd key", good, key.substr(1), kIssued, false, "odd hex length"},
      {"short key", good, key.substr(2), kIssued, false, "expected 32-byte hex string"},
      {"bad key char", good, "zz" + key.substr(2), kIssued, false, "invalid hex char 'z'"},
      {"tampered", tampered, key, kIssued, false, "invalid cloud endpoint Ed25519 signature: "},
      {"flipped signature", flipped, key, kIssued, false, "invalid cloud endpoint Ed25519 signature: "},
      {"other key", good, test::DirectiveSigner().public_key_hex(), kIssued, false,
       "invalid cloud endpoint Ed25519 signature: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = SignedCloudEndpointDirective::verify_with_authority_pubkey(c.d, c.key, c.now, c.loopback);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  for (std::string url : {"http://127.0.0.1:8080", "http://localhost", "http://[::1]:9"}) {
    EXPECT_TRUE(SignedCloudEndpointDirective::verify_with_authority_pubkey(signer.sign(url, {}, kIssued, kExpires),
                                                                           key, kIssued, true))
        << url;
  }
}

TEST(EndpointDirective, SigningNormalisesTheUrlsFirst) {
  namespace keys = tavo::test::cloud_keys;
  using D = SignedCloudEndpointDirective;
  D d{" https://a.example.net/// ", {"https://f1/", "", "  ", "https://f2", "https://f3", "https://f4",
                                      "https://f5", "https://f6", "https://f7"}, 10, 20, ""};
  ASSERT_TRUE(D::sign_with_secret_hex(d, keys::kAuthoritySeed));
  EXPECT_EQ(d.primary_cloud_base_url, "https://a.example.net");
  EXPECT_EQ(d.fallback_cloud_base_urls,
            (std::vector<std::string>{"https://f1", "https://f2", "https://f3", "https://f4", "https://f5", "https://f6"}));
  EXPECT_TRUE(D::verify_with_authority_pubkey(d, keys::kAuthorityKey, 10, false));

  D bad_seed{"https://b/ ", {"https://c//"}, 10, 20, "unchanged"};
  EXPECT_EQ(D::sign_with_secret_hex(bad_seed, std::string(64, 'z')).error(), "invalid hex char 'z'");
  EXPECT_EQ(bad_seed.primary_cloud_base_url, "https://b");
  EXPECT_EQ(bad_seed.fallback_cloud_base_urls, std::vector<std::string>{"https://c"});
  EXPECT_EQ(bad_seed.signature_hex, "unchanged");

  D identity = d;
  identity.signature_hex = keys::kIdentitySignature;
  keys::expect_outcome(D::verify_with_authority_pubkey(identity, keys::kIdentityKey, 10, false), "bad authority pubkey: ");
}

TEST(EndpointDirective, HeartbeatUrls) {
  using D = SignedCloudEndpointDirective;
  const D d{"https://a.example.net/", {"https://b.example.net/", " "}, 1, 2, ""};
  EXPECT_EQ(D::primary_heartbeat_url(d), "https://a.example.net/v1/relay/heartbeat");
  EXPECT_EQ(D::fallback_heartbeat_urls(d), std::vector<std::string>{"https://b.example.net/v1/relay/heartbeat"});
}

}  // namespace
}  // namespace tavo::proto::cloud
