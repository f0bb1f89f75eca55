#pragma once
// What a relay announces for a session in the "x-tavo-relay-caps" header of its
// WebSocket upgrade answer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::proto::records {

struct RelayTransportCapabilities {
  std::uint32_t protocol_version = 0;
  std::uint8_t max_parallel_lanes = 0;
  bool supports_raw_stream = false;
  bool supports_udp_fast = false;
  bool supports_diag_speedtest = false;
  std::uint32_t socket_buf_mb = 0;
  std::optional<std::uint32_t> effective_session_kbps;

  friend bool operator==(const RelayTransportCapabilities&,
                         const RelayTransportCapabilities&) = default;
};

/// Reads the header value: one JSON object (or array form), then only white space.
Result<RelayTransportCapabilities> read_relay_transport_capabilities(std::string_view text);

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::RelayTransportCapabilities> = FieldTable{
    required("protocol_version", &proto::records::RelayTransportCapabilities::protocol_version),
    required("max_parallel_lanes", &proto::records::RelayTransportCapabilities::max_parallel_lanes),
    required("supports_raw_stream", &proto::records::RelayTransportCapabilities::supports_raw_stream),
    required("supports_udp_fast", &proto::records::RelayTransportCapabilities::supports_udp_fast),
    required("supports_diag_speedtest",
             &proto::records::RelayTransportCapabilities::supports_diag_speedtest),
    required("socket_buf_mb", &proto::records::RelayTransportCapabilities::socket_buf_mb),
    defaulted("effective_session_kbps",
             &proto::records::RelayTransportCapabilities::effective_session_kbps),
};
template <>
inline constexpr std::string_view record_name<proto::records::RelayTransportCapabilities> =
    "RelayTransportCapabilities";

}  // namespace tavo::json
