#pragma once
// Checking a device's signed mesh lease against the cloud authority key: the validity
// window, then the Ed25519 signature over the lease's canonical text. Nothing else of the
// lease (user, device, key) is compared here; callers decide what the lease may vouch for.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::proto::cloud {

/// The signed text: "TAVO_LEASE_V1:" then lease_id, user_id, email, device_id, node_kind
/// (its declaration name, "LinuxDesktop"), apk_flavor ("None" or "Some(Agent)"),
/// public_key_hex, issued_at_ms and expires_at_ms, joined by ":".
std::string device_mesh_lease_signing_payload(const records::DeviceMeshLease& lease);

/// Errors, in the order checked: "device mesh lease expired or not yet valid" (now outside
/// [issued_at_ms, expires_at_ms)), the key or signature hex errors ("... must be 32 bytes
/// of hex", "... must be 64 bytes of hex"), "bad authority pubkey: {}", "invalid device
/// mesh lease Ed25519 signature: {}".
Result<void> verify_device_mesh_lease(const records::DeviceMeshLease& lease,
                                      std::string_view authority_pubkey_hex, std::uint64_t now_ms);

}  // namespace tavo::proto::cloud
