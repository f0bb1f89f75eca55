#pragma once
// A 64-bit value that names the set of local addresses: equal sets give equal values,
// whatever their order, ports or "udp://" prefixes; a changed network gives another.

#include <cstdint>
#include <span>
#include <string>

namespace tavo::remote::discovery {

inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ULL;

/// FNV-1a over the distinct IPs (standard text form, sorted by bytes), each followed by
/// "|". Texts that read as neither a socket address nor an IP are skipped.
std::uint64_t compute_local_nic_fingerprint(std::span<const std::string> addresses);

}  // namespace tavo::remote::discovery
