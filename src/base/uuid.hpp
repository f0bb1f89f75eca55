#pragma once
// Random (version 4) UUIDs: for identifiers that must only differ from every other one
// (client ids, attempt ids, temporary file names, WebSocket keys).

#include <array>
#include <cstdint>
#include <string>

namespace tavo {

using UuidBytes = std::array<std::uint8_t, 16>;

/// A fresh version-4 UUID from the secure random source. Never fails: should the source
/// fail, a process counter mixed with the clock and the process id stands in, which keeps
/// the ids distinct though no longer unpredictable.
UuidBytes random_uuid_v4();

/// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case (36 characters).
std::string uuid_hyphenated(const UuidBytes& uuid);

/// The 32 lower-case hex digits without hyphens.
std::string uuid_simple(const UuidBytes& uuid);

}  // namespace tavo
