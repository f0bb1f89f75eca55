#pragma once
// Hexadecimal, digest and version helpers shared by the signed documents and the cloud
// records: keys, signatures, digests and secrets travel as hexadecimal text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "proto/policy/version_quad.hpp"

namespace tavo::proto::cloud {

/// Lower-case hexadecimal, two digits per byte.
using tavo::hex_encode;

/// Trims Unicode white space; an odd byte count is "odd hex length"; the first byte in
/// text order that is no hex digit (either case) is "invalid hex char '<c>'" (<c> the
/// character whose code point is that byte's value). Blank text yields no bytes.
Result<std::vector<std::uint8_t>> hex_decode_vec(std::string_view text);

/// `hex_decode_vec`, then exactly 32 (64) bytes, else "expected 32-byte hex string"
/// ("expected 64-byte hex string").
Result<std::vector<std::uint8_t>> hex_decode_32(std::string_view text);
Result<std::vector<std::uint8_t>> hex_decode_64(std::string_view text);

/// The same rules and texts as `hex_decode_32`/`hex_decode_64`, into a fixed array
/// without allocating: for verifications that run per document.
Result<std::array<std::uint8_t, 32>> hex_decode_array_32(std::string_view text);
Result<std::array<std::uint8_t, 64>> hex_decode_array_64(std::string_view text);

/// SHA-256 of the text's bytes, 64 lower-case hex digits; no normalisation of the input.
std::string sha256_hex_str(std::string_view text);

/// HMAC-SHA-256 (RFC 2104) of `message` under `key`, 64 lower-case hex digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

/// The first 8 bytes of SHA-256 of `user_id` (a user id or a private-node scope id), as 16
/// lower-case hex digits; case and white space are kept.
std::string account_hint_for_user(std::string_view user_id);

/// Whether `text` trimmed is exactly 64 ASCII hex digits (either case).
bool is_sha256_hex(std::string_view text);

/// Version texts: see `policy::parse_version_quad`; none for a text that does not parse.
using policy::VersionQuad;
using policy::parse_version_quad;
using VersionTriple = std::array<std::uint32_t, 3>;
std::optional<VersionTriple> parse_semver_triple(std::string_view text);

/// Whether `candidate` is strictly newer than `baseline` (major, minor, patch, build in
/// that order); false when either is no version.
bool is_newer_semver(std::string_view candidate, std::string_view baseline);

/// Whether both parse and their major, minor and patch are equal (the build is ignored).
bool is_same_major_minor_patch(std::string_view a, std::string_view b);

}  // namespace tavo::proto::cloud
