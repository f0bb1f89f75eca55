#pragma once
// How a device describes itself to the account mesh: the "registration" of the
// signalling message `register_device` and the body of POST "/v1/mesh/devices/register".
// It checks nothing about its contents and carries no signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::cloud {

// How this device names itself to the cloud: peers know a phone of this product as an
// Android device of the full flavour, and tell the platform only by the platform text.
inline constexpr std::string_view kOwnOsPlatform = "ios";
inline constexpr records::RemoteNodeKind kOwnNodeKind = records::RemoteNodeKind::AndroidDevice;
inline constexpr records::AndroidApkFlavor kOwnApkFlavor = records::AndroidApkFlavor::Full;

struct MeshDeviceRegistration {
  std::string device_id;
  std::string display_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;
  std::uint16_t trp_port = 0;  // 0 while no listener runs
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<records::RemoteTargetSummary> targets;

  friend bool operator==(const MeshDeviceRegistration&, const MeshDeviceRegistration&) = default;
};

/// Compact JSON, keys in declared order, `apk_flavor` only when present.
std::string write_mesh_device_registration(const MeshDeviceRegistration& registration);

/// From JSON text (with positions) and from a held-back value (without).
Result<MeshDeviceRegistration> read_mesh_device_registration_text(std::string_view text);
Result<MeshDeviceRegistration> read_mesh_device_registration_held(json::ValueRef value);

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::MeshDeviceRegistration> = FieldTable{
    required("device_id", &proto::cloud::MeshDeviceRegistration::device_id),
    required("display_name", &proto::cloud::MeshDeviceRegistration::display_name),
    required("os_platform", &proto::cloud::MeshDeviceRegistration::os_platform),
    required("node_kind", &proto::cloud::MeshDeviceRegistration::node_kind),
    defaulted("apk_flavor", &proto::cloud::MeshDeviceRegistration::apk_flavor),
    defaulted("public_key_hex", &proto::cloud::MeshDeviceRegistration::public_key_hex),
    required("trp_port", &proto::cloud::MeshDeviceRegistration::trp_port),
    defaulted("lan_addrs", &proto::cloud::MeshDeviceRegistration::lan_addrs),
    defaulted("wan_addrs", &proto::cloud::MeshDeviceRegistration::wan_addrs),
    required("requires_pin", &proto::cloud::MeshDeviceRegistration::requires_pin),
    defaulted("targets", &proto::cloud::MeshDeviceRegistration::targets),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::MeshDeviceRegistration> = "MeshDeviceRegistration";
TAVO_DECLARE_RECORD_READER(proto::cloud::MeshDeviceRegistration);

}  // namespace tavo::json
