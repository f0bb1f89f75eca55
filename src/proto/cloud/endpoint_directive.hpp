#pragma once
// The signed directive by which the cloud moves the program to other API base URLs,
// carried by the signalling message `cloud_endpoint_migrated`, and its verification
// under an Ed25519 authority key. Reading never checks a signature, a time or a URL; the
// caller verifies before it uses anything of it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/hex_digest.hpp"

namespace tavo::proto::cloud {

struct SignedCloudEndpointDirective {
  std::string primary_cloud_base_url;
  std::vector<std::string> fallback_cloud_base_urls;  // in order of preference
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;

  /// The signed text: "tavo-cloud-endpoint-v1:" then the primary URL, the fallback URLs
  /// joined by "," and both times, joined by ":". URLs are trimmed of white space and of
  /// every trailing "/"; fallbacks that become empty are dropped.
  static std::string canonical_payload(const SignedCloudEndpointDirective& d);

  /// Checks, in this order: `issued_at_ms` <= now < `expires_at_ms` ("cloud endpoint
  /// directive expired or not yet valid"); each URL (primary first), trimmed, 1..256 bytes
  /// ("cloud endpoint URL must be 1..=256 chars") and "https://" with a host (with
  /// `allow_loopback_http` also http to 127.0.0.1, localhost or [::1]; "cloud endpoint URL
  /// '{url}' must use https://"); the key and signature hex (32 and 64 bytes); the key
  /// ("bad authority pubkey: ..."); the signature over `canonical_payload` ("invalid cloud
  /// endpoint Ed25519 signature: ..."). Changes nothing.
  static Result<void> verify_with_authority_pubkey(const SignedCloudEndpointDirective& d,
                                                   std::string_view authority_pubkey_hex,
                                                   std::uint64_t now_ms, bool allow_loopback_http);

  /// Normalises the URLs in place (trimmed, trailing "/" removed, empty fallbacks dropped,
  /// at most six fallbacks kept), then signs with the Ed25519 seed `secret_hex`; a bad
  /// seed fails with the texts of `hex_decode_32` and leaves the URLs normalised.
  static Result<void> sign_with_secret_hex(SignedCloudEndpointDirective& d, std::string_view secret_hex);

  /// The normalised primary URL, and each non-empty normalised fallback, followed by
  /// "/v1/relay/heartbeat".
  static std::string primary_heartbeat_url(const SignedCloudEndpointDirective& d);
  static std::vector<std::string> fallback_heartbeat_urls(const SignedCloudEndpointDirective& d);

  friend bool operator==(const SignedCloudEndpointDirective&,
                         const SignedCloudEndpointDirective&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::SignedCloudEndpointDirective> = FieldTable{
    required("primary_cloud_base_url", &proto::cloud::SignedCloudEndpointDirective::primary_cloud_base_url),
    defaulted("fallback_cloud_base_urls", &proto::cloud::SignedCloudEndpointDirective::fallback_cloud_base_urls),
    required("issued_at_ms", &proto::cloud::SignedCloudEndpointDirective::issued_at_ms),
    required("expires_at_ms", &proto::cloud::SignedCloudEndpointDirective::expires_at_ms),
    required("signature_hex", &proto::cloud::SignedCloudEndpointDirective::signature_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SignedCloudEndpointDirective> =
    "SignedCloudEndpointDirective";

TAVO_DECLARE_RECORD_READER(proto::cloud::SignedCloudEndpointDirective);

}  // namespace tavo::json
