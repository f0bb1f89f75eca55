#pragma once
// The signed lease of a device in the account mesh, as a controller presents it in its
// hello. Signing and verification belong to the cloud records; this is the record.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "proto/records/enums.hpp"

namespace tavo::proto::records {

struct DeviceMeshLease {
  std::string lease_id;
  std::string user_id;
  std::string email;
  std::string device_id;
  RemoteNodeKind node_kind{};
  std::optional<AndroidApkFlavor> apk_flavor;
  std::string display_name;
  std::string os_platform;
  std::string public_key_hex;
  json::RawJson policy;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::string signature_hex;

  friend bool operator==(const DeviceMeshLease&, const DeviceMeshLease&) = default;
};

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::DeviceMeshLease> = FieldTable{
    required("lease_id", &proto::records::DeviceMeshLease::lease_id),
    required("user_id", &proto::records::DeviceMeshLease::user_id),
    required("email", &proto::records::DeviceMeshLease::email),
    required("device_id", &proto::records::DeviceMeshLease::device_id),
    required("node_kind", &proto::records::DeviceMeshLease::node_kind),
    defaulted("apk_flavor", &proto::records::DeviceMeshLease::apk_flavor),
    required("display_name", &proto::records::DeviceMeshLease::display_name),
    required("os_platform", &proto::records::DeviceMeshLease::os_platform),
    required("public_key_hex", &proto::records::DeviceMeshLease::public_key_hex),
    required("policy", &proto::records::DeviceMeshLease::policy),
    required("issued_at_ms", &proto::records::DeviceMeshLease::issued_at_ms),
    required("expires_at_ms", &proto::records::DeviceMeshLease::expires_at_ms),
    required("signature_hex", &proto::records::DeviceMeshLease::signature_hex),
};
template <>
inline constexpr std::string_view record_name<proto::records::DeviceMeshLease> = "DeviceMeshLease";

}  // namespace tavo::json
