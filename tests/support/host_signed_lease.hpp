#pragma once
// Device mesh leases signed by a test authority key, for the host's lease checks.

#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"

namespace tavo::test {

struct TestAuthority {
  Ed25519KeyPair key = *ed25519_generate();
  std::string pubkey_hex() const { return hex_encode(key.public_key); }

  /// A lease for `user_id` naming `device_key_hex`, valid from `from_ms` to `until_ms`.
  proto::records::DeviceMeshLease lease(std::string user_id, std::string device_key_hex, std::uint64_t from_ms,
                                        std::uint64_t until_ms) const {
    proto::records::DeviceMeshLease l;
    l.lease_id = "lease-1";
    l.user_id = std::move(user_id);
    l.email = "user@example.com";
    l.device_id = "device-1";
    l.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
    l.display_name = "Phone";
    l.os_platform = "ios";
    l.public_key_hex = std::move(device_key_hex);
    l.policy = *tavo::json::RawJson::parse("{}");
    l.issued_at_ms = from_ms;
    l.expires_at_ms = until_ms;
    sign(l);
    return l;
  }
  void sign(proto::records::DeviceMeshLease& l) const {
    const std::string payload = proto::cloud::device_mesh_lease_signing_payload(l);
    l.signature_hex = hex_encode(*ed25519_sign(key.seed.bytes, byte_view(payload)));
  }
};

}  // namespace tavo::test
