/*
 * Builds a fixed, fully filled account view and the lease inside it, so that tests can store an
 * account and compare what comes back field by field. Both functions return new objects, which a
 * test may alter freely.
 */
#pragma once
// A signed-in account with a lease, as the account file tests build it.

#include "app/state/account.hpp"
#include "json/raw_json.hpp"

namespace tavo::test {

inline proto::records::DeviceMeshLease sample_mesh_lease() {
  proto::records::DeviceMeshLease lease;
  lease.lease_id = "lease-1";
  lease.user_id = "u-1";
  lease.email = "ana@example.com";
  lease.device_id = "tcremote-0123456789ab";
  lease.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  lease.display_name = "Ana's PC";
  lease.os_platform = "linux";
  lease.public_key_hex = "ab12";
  // The parse result is dereferenced unchecked, so this literal must stay valid JSON.
  lease.policy = *json::RawJson::parse(R"({"max_sessions":2,"relay":{"official":true}})");
  lease.issued_at_ms = 1700000000000;
  // One day after the issue time: 86,400,000 ms.
  lease.expires_at_ms = 1700086400000;
  lease.signature_hex = "cd34";
  return lease;
}

inline app::AccountSessionView signed_in_account() {
  app::AccountSessionView a;
  a.signed_in = true;
  a.email = "ana@example.com";
  // The quotes and the non-ASCII letter make the account file writer deal with escaping and UTF-8.
  a.display_name = "Ana \"Ñ\"";
  a.cloud_url = "https://cloud.example.com";
  a.device_id = "tcremote-0123456789ab";
  a.access_token = "access-secret";
  a.refresh_token = "refresh-secret";
  a.lease = sample_mesh_lease();
  a.cloud_online = true;
  return a;
}

}  // namespace tavo::test
