#pragma once
// The Sec-WebSocket-Accept value of the opening handshake, and the SHA-1 it needs. SHA-1
// serves only this fixed handshake transform; it protects nothing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo::remote::ws {

/// SHA-1 (FIPS 180-4) of `data`.
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);

/// base64(SHA-1(trimmed key + the RFC 6455 GUID)): 28 characters.
std::string compute_ws_accept_key(std::string_view client_key);

/// A second name for compute_ws_accept_key, kept for callers that use it.
inline std::string compute_ws_accept_key_compat(std::string_view client_key) {
  return compute_ws_accept_key(client_key);
}

/// A fresh client key: 16 random bytes of a version-4 UUID, base64 (24 characters).
std::string generate_ws_client_key();

}  // namespace tavo::remote::ws
