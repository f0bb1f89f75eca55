/*
 * Describes two cloud replies as structs, each with a table that maps its JSON keys to members and
 * a reader declared for it. The refresh reply nests a whole DeviceMeshLease, whose description
 * comes from its own header, next to account details and a policy kept as raw JSON.
 */
#pragma once
// The replies of the policy refresh (a renewed lease) and of the device enrollment token
// request. Their `policy` is carried unread: the lease's signature does not cover it.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::proto::cloud {

// The account details and `policy` sit beside the lease, not inside it.
struct CloudPolicyRefreshResponse {
  std::string user_id;
  std::string display_name;
  std::string avatar;
  json::RawJson policy;
  records::DeviceMeshLease lease;

  friend bool operator==(const CloudPolicyRefreshResponse&, const CloudPolicyRefreshResponse&) = default;
};

// No `preset_name` means the key brought no value, which is distinct from an empty name;
// `allow_mcp` stays false unless the reply says otherwise.
struct CloudDeviceEnrollCreateResponse {
  std::string enroll_token;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> preset_name;
  bool allow_mcp = false;

  friend bool operator==(const CloudDeviceEnrollCreateResponse&, const CloudDeviceEnrollCreateResponse&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

// `policy` must be present even though its content is not interpreted here; only the display name
// and avatar may be missing.
template <>
inline constexpr auto record_fields<proto::cloud::CloudPolicyRefreshResponse> = std::tuple{
    required("user_id", &proto::cloud::CloudPolicyRefreshResponse::user_id),
    defaulted("display_name", &proto::cloud::CloudPolicyRefreshResponse::display_name),
    defaulted("avatar", &proto::cloud::CloudPolicyRefreshResponse::avatar),
    required("policy", &proto::cloud::CloudPolicyRefreshResponse::policy),
    required("lease", &proto::cloud::CloudPolicyRefreshResponse::lease),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudPolicyRefreshResponse> = "CloudPolicyRefreshResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudPolicyRefreshResponse);

// The enrollment token carries `masked_in_text_form`, the only key here so marked; keep the mark
// when editing the table, as the token is a credential.
template <>
inline constexpr auto record_fields<proto::cloud::CloudDeviceEnrollCreateResponse> = std::tuple{
    required("enroll_token", &proto::cloud::CloudDeviceEnrollCreateResponse::enroll_token).masked_in_text_form(),
    required("expires_at_ms", &proto::cloud::CloudDeviceEnrollCreateResponse::expires_at_ms),
    defaulted("preset_name", &proto::cloud::CloudDeviceEnrollCreateResponse::preset_name),
    defaulted("allow_mcp", &proto::cloud::CloudDeviceEnrollCreateResponse::allow_mcp),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudDeviceEnrollCreateResponse> =
    "CloudDeviceEnrollCreateResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudDeviceEnrollCreateResponse);

}  // namespace tavo::json
