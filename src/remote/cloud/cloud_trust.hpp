#pragma once
// Which authority key a cloud's signed documents are checked with: the key configured for
// that cloud, never one the cloud itself sends. The official URLs (and the addresses the
// network profile in force points them to) take the official key; any other cloud the key
// of its entry in the configured list, matched by its normalised base URL.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

/// A base URL as trust compares it: white space and trailing "/" removed, ASCII letters
/// lower-cased.
std::string normalize_cloud_base(std::string_view base_url);

/// Whether `base_url` is one of the official URLs, or an https address that the network
/// profile in force names as the preferred or a fallback cloud URL.
bool is_official_cloud_base(std::string_view base_url, const CloudTrustSettings& trust,
                            const proto::records::DynamicNetworkProfile& profile);

/// The authority key configured for the cloud at `base_url` (64 hex digits as configured);
/// none when no key is configured for it.
std::optional<std::string> configured_authority_key_for(std::string_view base_url, const CloudTrustSettings& trust,
                                                        const proto::records::DynamicNetworkProfile& profile);
/// The same with the trust settings and the network profile in force.
std::optional<std::string> configured_authority_key_for(std::string_view base_url);

/// Compares an authority key the cloud at `base_url` sent (its key route, a relay list)
/// with the configured one. A different key, or any key from a cloud with none
/// configured, is refused with "cloud authority key mismatch for <base>" (base redacted),
/// also written as a diagnostic line; the configured key stays in force.
Result<void> check_cloud_sent_authority_key(std::string_view base_url, std::string_view sent_pubkey_hex);
/// The same against the key given as configured (none: every sent key is refused).
Result<void> check_cloud_sent_authority_key(std::string_view base_url, const std::optional<std::string>& configured,
                                            std::string_view sent_pubkey_hex);

/// "CLOUD_AUTHORITY_UNKNOWN: no authority key is configured for <base>" (base redacted).
std::string cloud_authority_unknown_text(std::string_view base_url);

}  // namespace tavo::remote::cloud
