#pragma once
// The check every lease this device receives for itself passes before it is stored, saved
// or made active: signed under the authority key configured for the cloud that issued it,
// within its validity window, and naming this device and its identity key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::remote::cloud {

/// This device as its leases must name it.
struct OwnDevice {
  std::string device_id;
  std::string public_key_hex;
};

enum class LeaseTrust : std::uint8_t {
  verified,    // signed under the configured key of its cloud
  unverified,  // no key is configured for its cloud: kept, but it vouches for nothing
};

/// Checks `lease` issued by the cloud at `base_url` against the key configured for that
/// cloud. Errors: "LEASE_INVALID: <text>", the verifier's text (window, content, key,
/// signature) or "lease names another device" / "lease names another device key".
Result<LeaseTrust> check_own_lease(const proto::records::DeviceMeshLease& lease, std::string_view base_url,
                                   const OwnDevice& own, std::uint64_t now_ms);

/// The same with the key given (none: no key is configured).
Result<LeaseTrust> check_own_lease_with_key(const proto::records::DeviceMeshLease& lease,
                                            std::optional<std::string_view> authority_pubkey_hex,
                                            const OwnDevice& own, std::uint64_t now_ms);

}  // namespace tavo::remote::cloud
