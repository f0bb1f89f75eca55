#pragma once
// The signed description of a relay binary update: what it is, its SHA-256 and size, and
// a validity window, under the cloud authority key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::proto::cloud {

struct SignedRelayUpdateManifest {
  std::string product;
  std::string platform;
  std::string version;
  std::string sha256_hex;
  std::uint64_t binary_size_bytes = 0;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;

  /// The signed text: the relay update label, then product, platform, version (trimmed),
  /// sha256_hex (trimmed, lower case), binary_size_bytes, issued_at_ms and expires_at_ms,
  /// joined by ":".
  static std::string canonical_payload(const SignedRelayUpdateManifest& m);

  /// Signs in place with the Ed25519 seed `secret_hex`; a bad seed fails with the texts
  /// of `hex_decode_32` and changes nothing.
  static Result<void> sign_with_secret_hex(SignedRelayUpdateManifest& m, std::string_view secret_hex);

  /// Checks with the key the caller trusts. In order: "relay update manifest expired or
  /// not yet valid" (no tolerance); "relay update binary size out of allowed bounds (4 KiB
  /// ..= 64 MiB)"; "relay update sha256_hex must be 64 hex chars"; the key's and
  /// signature's hex texts; "bad authority pubkey: <reason>"; "invalid relay update
  /// Ed25519 signature: <reason>". Changes nothing.
  static Result<void> verify_with_authority_pubkey(const SignedRelayUpdateManifest& m,
                                                   std::string_view authority_pubkey_hex,
                                                   std::uint64_t now_ms);

  friend bool operator==(const SignedRelayUpdateManifest&, const SignedRelayUpdateManifest&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::SignedRelayUpdateManifest> = FieldTable{
    required("product", &proto::cloud::SignedRelayUpdateManifest::product),
    required("platform", &proto::cloud::SignedRelayUpdateManifest::platform),
    required("version", &proto::cloud::SignedRelayUpdateManifest::version),
    required("sha256_hex", &proto::cloud::SignedRelayUpdateManifest::sha256_hex),
    required("binary_size_bytes", &proto::cloud::SignedRelayUpdateManifest::binary_size_bytes),
    required("issued_at_ms", &proto::cloud::SignedRelayUpdateManifest::issued_at_ms),
    required("expires_at_ms", &proto::cloud::SignedRelayUpdateManifest::expires_at_ms),
    required("signature_hex", &proto::cloud::SignedRelayUpdateManifest::signature_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SignedRelayUpdateManifest> =
    "SignedRelayUpdateManifest";
TAVO_DECLARE_RECORD_READER(proto::cloud::SignedRelayUpdateManifest);

}  // namespace tavo::json
