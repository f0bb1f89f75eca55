#pragma once
// Signing and checking a device's mesh lease under the cloud authority key: the validity
// window, the fields its signed text joins, then the Ed25519 signature over that text.
// Nothing else of the lease (user, device, key) is compared here, and its `policy` is
// outside the signature: callers decide what the lease may vouch for, and no right is
// ever taken from its policy.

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

/// Signs `lease` in place with the Ed25519 seed `secret_hex` (64 hex digits). Refuses,
/// leaving the lease as it was, a ":" in lease_id, user_id, email or device_id ("signed
/// field <name> contains ':'") and a bad seed (the texts of `hex_decode_32`).
Result<void> sign_device_mesh_lease(records::DeviceMeshLease& lease, std::string_view secret_hex);

/// Checks with the key the caller trusts, never one the lease or its reply carries.
/// Errors, in the order checked: "device mesh lease expired or not yet valid" (now outside
/// [issued_at_ms, expires_at_ms)); "signed field <name> contains ':'"; the key's and then
/// the signature's hex texts ("odd hex length", "invalid hex char '<c>'", "expected
/// 32-byte hex string", "expected 64-byte hex string"); "bad authority pubkey: <reason>"
/// (small-order and non-canonical keys included); "invalid device mesh lease Ed25519
/// signature: <reason>". Changes nothing.
Result<void> verify_device_mesh_lease(const records::DeviceMeshLease& lease,
                                      std::string_view authority_pubkey_hex, std::uint64_t now_ms);

}  // namespace tavo::proto::cloud
