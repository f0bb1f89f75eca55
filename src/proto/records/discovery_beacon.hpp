#pragma once
// The JSON reply of a host to a LAN discovery probe: one UDP datagram holding the
// beacon's compact JSON text and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.hpp"

namespace tavo::proto::records {

/// The most bytes a scanner reads of one reply; a longer beacon cannot be read.
inline constexpr std::size_t kMaxBeaconBytes = 2048;

/// The beacon version the hosts of this system send.
inline constexpr std::uint32_t kBeaconProtocolVersion = 1;

struct LanDiscoveryBeacon {
  std::uint32_t protocol_version = kBeaconProtocolVersion;
  std::string host_id;
  std::string host_name;
  std::string platform;  // "ios", "macos", "windows" or "linux"
  std::uint16_t trp_port = 0;
  bool requires_pin = false;  // a static PIN is set or the dynamic token is on
  std::uint64_t target_count = 0;
  std::uint64_t running_count = 0;
  /// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the bound account's user
  /// id; none when the host is bound to no account.
  std::optional<std::string> account_id_hint;

  friend bool operator==(const LanDiscoveryBeacon&, const LanDiscoveryBeacon&) = default;
};

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::LanDiscoveryBeacon> = FieldTable{
    required("protocol_version", &proto::records::LanDiscoveryBeacon::protocol_version),
    required("host_id", &proto::records::LanDiscoveryBeacon::host_id),
    required("host_name", &proto::records::LanDiscoveryBeacon::host_name),
    required("platform", &proto::records::LanDiscoveryBeacon::platform),
    required("trp_port", &proto::records::LanDiscoveryBeacon::trp_port),
    required("requires_pin", &proto::records::LanDiscoveryBeacon::requires_pin),
    required("target_count", &proto::records::LanDiscoveryBeacon::target_count).named_in_errors("usize"),
    required("running_count", &proto::records::LanDiscoveryBeacon::running_count).named_in_errors("usize"),
    defaulted("account_id_hint", &proto::records::LanDiscoveryBeacon::account_id_hint),
};
template <>
inline constexpr std::string_view record_name<proto::records::LanDiscoveryBeacon> = "LanDiscoveryBeacon";

TAVO_DECLARE_RECORD_READER(proto::records::LanDiscoveryBeacon);

}  // namespace tavo::json
