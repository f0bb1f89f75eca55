#pragma once
// The cloud's signed statement that a relay node is one of its official relays, binding
// the node's id, name, region, WebSocket URL and key to a validity window, and the
// official relay list that carries such certificates.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::proto::cloud {

struct OfficialRelayNodeCert {
  std::string node_id;
  std::string display_name;
  std::string region;
  std::string ws_url;
  std::string node_pubkey_hex;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;

  /// The signed text: the relay certificate label, then the seven fields before
  /// `signature_hex` as stored (times in decimal), joined by ":".
  static std::string canonical_payload(const OfficialRelayNodeCert& cert);

  /// Signs in place with the Ed25519 seed `secret_hex` (64 hex digits). Refuses, leaving
  /// the certificate as it was, a ":" in node_id, display_name or region ("signed field
  /// <name> contains ':'") and a bad seed (the texts of `hex_decode_32`).
  static Result<void> sign_with_secret_hex(OfficialRelayNodeCert& cert, std::string_view secret_hex);

  /// Checks with the key the caller trusts (never the `authority_pubkey_hex` of the reply
  /// that carried the certificate). In order: "official relay certificate expired or not
  /// yet valid" (now outside [issued_at_ms, expires_at_ms)); "signed field <name>
  /// contains ':'"; the key's and the signature's hex texts; "bad authority pubkey:
  /// <reason>"; "invalid official relay Ed25519 signature: <reason>". Changes nothing.
  static Result<void> verify_with_authority_pubkey(const OfficialRelayNodeCert& cert,
                                                   std::string_view authority_pubkey_hex,
                                                   std::uint64_t now_ms);

  friend bool operator==(const OfficialRelayNodeCert&, const OfficialRelayNodeCert&) = default;
};

/// The official relay list (GET "/v1/mesh/relay/nodes"). `authority_pubkey_hex` is read
/// for display and comparison only: certificates are checked with the caller's key.
struct RelayNodesBody {
  std::string authority_pubkey_hex;
  EntryList<OfficialRelayNodeCert> nodes;

  friend bool operator==(const RelayNodesBody&, const RelayNodesBody&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::OfficialRelayNodeCert> = FieldTable{
    required("node_id", &proto::cloud::OfficialRelayNodeCert::node_id),
    required("display_name", &proto::cloud::OfficialRelayNodeCert::display_name),
    required("region", &proto::cloud::OfficialRelayNodeCert::region),
    required("ws_url", &proto::cloud::OfficialRelayNodeCert::ws_url),
    required("node_pubkey_hex", &proto::cloud::OfficialRelayNodeCert::node_pubkey_hex),
    required("issued_at_ms", &proto::cloud::OfficialRelayNodeCert::issued_at_ms),
    required("expires_at_ms", &proto::cloud::OfficialRelayNodeCert::expires_at_ms),
    required("signature_hex", &proto::cloud::OfficialRelayNodeCert::signature_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::OfficialRelayNodeCert> = "OfficialRelayNodeCert";
TAVO_DECLARE_RECORD_READER(proto::cloud::OfficialRelayNodeCert);

template <>
inline constexpr auto record_fields<proto::cloud::RelayNodesBody> = FieldTable{
    required("authority_pubkey_hex", &proto::cloud::RelayNodesBody::authority_pubkey_hex),
    required("nodes", &proto::cloud::RelayNodesBody::nodes),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::RelayNodesBody> = "RelayNodesBody";
TAVO_DECLARE_RECORD_READER(proto::cloud::RelayNodesBody);

}  // namespace tavo::json
