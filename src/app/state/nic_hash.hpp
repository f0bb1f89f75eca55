#pragma once
// The fingerprint of this device's LAN addresses: one 64-bit word that changes when the
// device moves to another network, so callers can notice a change cheaply.

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::app {

/// SipHash-1-3 under the all-zero key of: the address count (64-bit little-endian), then
/// each address's text followed by the byte 0xFF, addresses in ascending byte order. The
/// order given does not matter; 0 becomes 1, so a fingerprint is never 0.
std::uint64_t local_nic_hash_of(std::vector<std::string> addresses);

/// The fingerprint of the addresses the device has now, computed afresh.
std::uint64_t compute_local_nic_hash_uncached();

}  // namespace tavo::app
