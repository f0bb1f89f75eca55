#pragma once
// The records of a relay session: the controller's request, the cloud's ticket with the
// relay URL and one token per role, and the traffic receipt. Tokens go into the join URLs
// percent-encoded, so a token holding "&", "#", "+" or "%" can neither break nor extend
// the URL; `redacted_url` gives the form for logs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/official_relay_cert.hpp"

namespace tavo::proto::cloud {

/// One measured round trip to an official relay node (written only).
struct RelayNodeRttProbe {
  std::string node_id;
  std::uint32_t rtt_ms = 0;

  friend bool operator==(const RelayNodeRttProbe&, const RelayNodeRttProbe&) = default;
};

/// The body of POST "/v1/mesh/relay/session" (written only): absent optional texts and
/// empty lists are left out.
struct RelaySessionRequest {
  std::string target_device_id;
  std::optional<std::string> controller_device_id;
  std::optional<std::string> controller_device_name;
  std::optional<std::string> controller_os;
  std::optional<std::string> preferred_relay_node_id;
  std::vector<RelayNodeRttProbe> node_rtts;
  std::vector<std::string> exclude_node_ids;
  bool official_only = false;
  bool require_wss = false;

  friend bool operator==(const RelaySessionRequest&, const RelaySessionRequest&) = default;
};

/// The cloud's grant of a relay session (read only). `policy` is carried unread and
/// grants nothing; `standby_candidates` are read entry by entry and must still be
/// verified before use.
struct RelaySessionTicket {
  std::string session_id;
  std::string target_device_id;
  std::string relay_ws_url;
  std::string controller_token;
  std::string host_token;
  json::RawJson policy;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> relay_node_id;
  bool official_verified = false;
  EntryList<OfficialRelayNodeCert> standby_candidates;

  /// `relay_ws_url` unchanged, then "?" (or "&" when it already holds a "?"), then
  /// "role=controller&token=" (or "role=host&token=") and the percent-encoded token. The
  /// result carries a secret: log only `redacted_url` of it.
  static std::string controller_ws_url(const RelaySessionTicket& ticket);
  static std::string host_ws_url(const RelaySessionTicket& ticket);

  friend bool operator==(const RelaySessionTicket&, const RelaySessionTicket&) = default;
};

/// The body of POST "/v1/relay/client-receipt" (written only).
struct RelayTrafficReceiptRequest {
  std::string session_id;
  std::string role;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  bool closed = false;

  friend bool operator==(const RelayTrafficReceiptRequest&, const RelayTrafficReceiptRequest&) = default;
};

/// A relay join URL: `relay_ws_url`, the separator, "role=<role>&token=" and the
/// percent-encoded token. Used by both sides, so host and controller encode alike.
std::string relay_join_url(std::string_view relay_ws_url, std::string_view role, std::string_view token);

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::RelayNodeRttProbe> = FieldTable{
    required("node_id", &proto::cloud::RelayNodeRttProbe::node_id),
    required("rtt_ms", &proto::cloud::RelayNodeRttProbe::rtt_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::RelayNodeRttProbe> = "RelayNodeRttProbe";

template <>
inline constexpr auto record_fields<proto::cloud::RelaySessionRequest> = FieldTable{
    required("target_device_id", &proto::cloud::RelaySessionRequest::target_device_id),
    optional("controller_device_id", &proto::cloud::RelaySessionRequest::controller_device_id),
    optional("controller_device_name", &proto::cloud::RelaySessionRequest::controller_device_name),
    optional("controller_os", &proto::cloud::RelaySessionRequest::controller_os),
    optional("preferred_relay_node_id", &proto::cloud::RelaySessionRequest::preferred_relay_node_id),
    defaulted("node_rtts", &proto::cloud::RelaySessionRequest::node_rtts).omitted_when_empty(),
    defaulted("exclude_node_ids", &proto::cloud::RelaySessionRequest::exclude_node_ids).omitted_when_empty(),
    required("official_only", &proto::cloud::RelaySessionRequest::official_only),
    required("require_wss", &proto::cloud::RelaySessionRequest::require_wss),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::RelaySessionRequest> = "RelaySessionRequest";

template <>
inline constexpr auto record_fields<proto::cloud::RelaySessionTicket> = FieldTable{
    required("session_id", &proto::cloud::RelaySessionTicket::session_id),
    required("target_device_id", &proto::cloud::RelaySessionTicket::target_device_id),
    required("relay_ws_url", &proto::cloud::RelaySessionTicket::relay_ws_url),
    required("controller_token", &proto::cloud::RelaySessionTicket::controller_token).masked_in_text_form(),
    required("host_token", &proto::cloud::RelaySessionTicket::host_token).masked_in_text_form(),
    required("policy", &proto::cloud::RelaySessionTicket::policy),
    required("created_at_ms", &proto::cloud::RelaySessionTicket::created_at_ms),
    defaulted("relay_node_id", &proto::cloud::RelaySessionTicket::relay_node_id),
    defaulted("official_verified", &proto::cloud::RelaySessionTicket::official_verified),
    defaulted("standby_candidates", &proto::cloud::RelaySessionTicket::standby_candidates),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::RelaySessionTicket> = "RelaySessionTicket";
TAVO_DECLARE_RECORD_READER(proto::cloud::RelaySessionTicket);

template <>
inline constexpr auto record_fields<proto::cloud::RelayTrafficReceiptRequest> = FieldTable{
    required("session_id", &proto::cloud::RelayTrafficReceiptRequest::session_id),
    required("role", &proto::cloud::RelayTrafficReceiptRequest::role),
    required("tx_bytes", &proto::cloud::RelayTrafficReceiptRequest::tx_bytes),
    required("rx_bytes", &proto::cloud::RelayTrafficReceiptRequest::rx_bytes),
    required("closed", &proto::cloud::RelayTrafficReceiptRequest::closed),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::RelayTrafficReceiptRequest> =
    "RelayTrafficReceiptRequest";

}  // namespace tavo::json
