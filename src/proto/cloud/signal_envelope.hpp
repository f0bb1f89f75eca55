#pragma once
// The one message type of the signalling socket ("/v1/signal") between a device and the
// account cloud: a text holding {"type": tag, "payload": {...}}. The writer gives exactly
// these two keys, payload fields in declared order; the reader takes the two keys in either
// order (a payload before its tag is held as a buffered value until the tag is known),
// skips other keys and accepts the array form [tag, payload].
//
// Nothing here is trusted: relay certificates, directives and node lists are read as they
// came and are checked (or not used) by whoever acts on them. Lists of directory entries
// ("nodes", "relay_nodes") are read entry by entry, so one entry this build cannot read
// leaves out that entry only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "json/raw_json.hpp"
#include "json/value_tree.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::cloud {

namespace sig {

struct AuthenticateSession {
  static constexpr std::string_view tag = "authenticate_session";
  static constexpr std::string_view variant_name = "AuthenticateSession";
  std::string access_token;
  std::string controller_device_id;
  friend bool operator==(const AuthenticateSession&, const AuthenticateSession&) = default;
};

struct RegisterDevice {
  static constexpr std::string_view tag = "register_device";
  static constexpr std::string_view variant_name = "RegisterDevice";
  std::string access_token;
  MeshDeviceRegistration registration;
  friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default;
};

struct Registered {
  static constexpr std::string_view tag = "registered";
  static constexpr std::string_view variant_name = "Registered";
  std::string device_id;
  json::RawJson policy;  // the account's policy, stored and handed on unread
  MeshNodeList nodes;
  std::optional<records::DynamicNetworkProfile> network_profile;
  EntryList<OfficialRelayNodeCert> relay_nodes;  // unverified as received
  std::string display_name;
  std::string avatar;
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct Heartbeat {
  static constexpr std::string_view tag = "heartbeat";
  static constexpr std::string_view variant_name = "Heartbeat";
  std::string device_id;
  std::vector<records::RemoteTargetSummary> targets;
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct HeartbeatAck {
  static constexpr std::string_view tag = "heartbeat_ack";
  static constexpr std::string_view variant_name = "HeartbeatAck";
  std::uint64_t server_time_ms = 0;
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

struct DirectorySnapshot {
  static constexpr std::string_view tag = "directory_snapshot";
  static constexpr std::string_view variant_name = "DirectorySnapshot";
  MeshNodeList nodes;
  friend bool operator==(const DirectorySnapshot&, const DirectorySnapshot&) = default;
};

struct RelayOpen {
  static constexpr std::string_view tag = "relay_open";
  static constexpr std::string_view variant_name = "RelayOpen";
  std::string session_id;
  std::string host_device_id;
  std::string relay_ws_url;
  std::string host_token;
  json::RawJson policy;
  bool is_self_hosted = false;  // the cloud's word only: admission never takes it as trust
  std::optional<OfficialRelayNodeCert> relay_cert;  // unverified as received
  friend bool operator==(const RelayOpen&, const RelayOpen&) = default;
};

struct EphemeralSelfHostedBridge {
  static constexpr std::string_view tag = "ephemeral_self_hosted_bridge";
  static constexpr std::string_view variant_name = "EphemeralSelfHostedBridge";
  std::string target_device_id;
  std::string session_id;
  std::string relay_ws_url;
  std::string host_token;
  friend bool operator==(const EphemeralSelfHostedBridge&, const EphemeralSelfHostedBridge&) = default;
};

struct PunchHoleRequest {
  static constexpr std::string_view tag = "punch_hole_request";
  static constexpr std::string_view variant_name = "PunchHoleRequest";
  std::string target_device_id;
  std::string session_id;
  std::vector<std::string> controller_addrs;
  friend bool operator==(const PunchHoleRequest&, const PunchHoleRequest&) = default;
};

struct PunchHoleOffer {
  static constexpr std::string_view tag = "punch_hole_offer";
  static constexpr std::string_view variant_name = "PunchHoleOffer";
  std::string session_id;
  std::string controller_device_id;
  std::vector<std::string> peer_addrs;
  friend bool operator==(const PunchHoleOffer&, const PunchHoleOffer&) = default;
};

struct PunchHoleReady {
  static constexpr std::string_view tag = "punch_hole_ready";
  static constexpr std::string_view variant_name = "PunchHoleReady";
  std::string target_device_id;
  std::string session_id;
  std::vector<std::string> host_addrs;
  friend bool operator==(const PunchHoleReady&, const PunchHoleReady&) = default;
};

struct PolicyUpdated {
  static constexpr std::string_view tag = "policy_updated";
  static constexpr std::string_view variant_name = "PolicyUpdated";
  json::RawJson policy;
  friend bool operator==(const PolicyUpdated&, const PolicyUpdated&) = default;
};

struct ProfileUpdated {
  static constexpr std::string_view tag = "profile_updated";
  static constexpr std::string_view variant_name = "ProfileUpdated";
  std::string display_name;
  std::string avatar;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
};

struct NetworkProfileUpdated {
  static constexpr std::string_view tag = "network_profile_updated";
  static constexpr std::string_view variant_name = "NetworkProfileUpdated";
  records::DynamicNetworkProfile network_profile;
  friend bool operator==(const NetworkProfileUpdated&, const NetworkProfileUpdated&) = default;
};

struct CloudEndpointMigrated {
  static constexpr std::string_view tag = "cloud_endpoint_migrated";
  static constexpr std::string_view variant_name = "CloudEndpointMigrated";
  SignedCloudEndpointDirective directive;  // takes effect only once verified
  friend bool operator==(const CloudEndpointMigrated&, const CloudEndpointMigrated&) = default;
};

struct RemoteAccountSignOut {
  static constexpr std::string_view tag = "remote_account_sign_out";
  static constexpr std::string_view variant_name = "RemoteAccountSignOut";
  std::string target_device_id;
  std::string reason;
  friend bool operator==(const RemoteAccountSignOut&, const RemoteAccountSignOut&) = default;
};

struct RelayTrafficReceipt {
  static constexpr std::string_view tag = "relay_traffic_receipt";
  static constexpr std::string_view variant_name = "RelayTrafficReceipt";
  std::string session_id;
  std::string role;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  bool closed = false;
  friend bool operator==(const RelayTrafficReceipt&, const RelayTrafficReceipt&) = default;
};

struct Error {
  static constexpr std::string_view tag = "error";
  static constexpr std::string_view variant_name = "Error";
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace sig

using SignalMessage =
    std::variant<sig::AuthenticateSession, sig::RegisterDevice, sig::Registered, sig::Heartbeat,
                 sig::HeartbeatAck, sig::DirectorySnapshot, sig::RelayOpen, sig::EphemeralSelfHostedBridge,
                 sig::PunchHoleRequest, sig::PunchHoleOffer, sig::PunchHoleReady, sig::PolicyUpdated,
                 sig::ProfileUpdated, sig::NetworkProfileUpdated, sig::CloudEndpointMigrated,
                 sig::RemoteAccountSignOut, sig::RelayTrafficReceipt, sig::Error>;

inline constexpr std::size_t kSignalVariantCount = std::variant_size_v<SignalMessage>;
static_assert(kSignalVariantCount == 18);

/// The tags ("type") by variant index: the order in which an unknown tag's error lists them.
inline constexpr auto kSignalTags = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, SignalMessage>::tag...};
}(std::make_index_sequence<kSignalVariantCount>{});

struct SignalEnvelope {
  SignalMessage message;

  /// The compact text: {"type":tag,"payload":{fields in declared order}}, leaving out only
  /// an absent network profile or relay certificate and an empty relay certificate list.
  /// Fails only when the JSON writer does (a caller then sends nothing).
  static Result<std::string> serialize(const SignalEnvelope& envelope);
  /// The same, appended to `out`.
  static void write(const SignalEnvelope& envelope, std::string& out);

  /// Reads one whole text: one envelope, white space around it. The error text carries
  /// the line and column where reading stopped.
  static Result<SignalEnvelope> deserialize(std::string_view text);

  /// Reads the payload of variant `index` (into kSignalTags) from a value buffered before
  /// its tag was known; the error carries no position.
  static Result<SignalEnvelope> read_buffered_payload(std::size_t index, json::ValueRef payload);

  std::string_view tag() const { return kSignalTags[message.index()]; }

  friend bool operator==(const SignalEnvelope&, const SignalEnvelope&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::sig::AuthenticateSession> = FieldTable{
    required("access_token", &proto::cloud::sig::AuthenticateSession::access_token).masked_in_text_form(),
    defaulted("controller_device_id", &proto::cloud::sig::AuthenticateSession::controller_device_id),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::RegisterDevice> = FieldTable{
    required("access_token", &proto::cloud::sig::RegisterDevice::access_token).masked_in_text_form(),
    required("registration", &proto::cloud::sig::RegisterDevice::registration),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::Registered> = FieldTable{
    required("device_id", &proto::cloud::sig::Registered::device_id),
    required("policy", &proto::cloud::sig::Registered::policy),
    required("nodes", &proto::cloud::sig::Registered::nodes),
    optional("network_profile", &proto::cloud::sig::Registered::network_profile),
    defaulted("relay_nodes", &proto::cloud::sig::Registered::relay_nodes).omitted_when_empty(),
    defaulted("display_name", &proto::cloud::sig::Registered::display_name),
    defaulted("avatar", &proto::cloud::sig::Registered::avatar),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::Heartbeat> = FieldTable{
    required("device_id", &proto::cloud::sig::Heartbeat::device_id),
    required("targets", &proto::cloud::sig::Heartbeat::targets),
    defaulted("lan_addrs", &proto::cloud::sig::Heartbeat::lan_addrs),
    defaulted("wan_addrs", &proto::cloud::sig::Heartbeat::wan_addrs),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::HeartbeatAck> = FieldTable{
    defaulted("server_time_ms", &proto::cloud::sig::HeartbeatAck::server_time_ms),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::DirectorySnapshot> = FieldTable{
    required("nodes", &proto::cloud::sig::DirectorySnapshot::nodes),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::RelayOpen> = FieldTable{
    required("session_id", &proto::cloud::sig::RelayOpen::session_id),
    required("host_device_id", &proto::cloud::sig::RelayOpen::host_device_id),
    required("relay_ws_url", &proto::cloud::sig::RelayOpen::relay_ws_url),
    required("host_token", &proto::cloud::sig::RelayOpen::host_token).masked_in_text_form(),
    required("policy", &proto::cloud::sig::RelayOpen::policy),
    defaulted("is_self_hosted", &proto::cloud::sig::RelayOpen::is_self_hosted),
    optional("relay_cert", &proto::cloud::sig::RelayOpen::relay_cert),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::EphemeralSelfHostedBridge> = FieldTable{
    required("target_device_id", &proto::cloud::sig::EphemeralSelfHostedBridge::target_device_id),
    required("session_id", &proto::cloud::sig::EphemeralSelfHostedBridge::session_id),
    required("relay_ws_url", &proto::cloud::sig::EphemeralSelfHostedBridge::relay_ws_url),
    required("host_token", &proto::cloud::sig::EphemeralSelfHostedBridge::host_token).masked_in_text_form(),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::PunchHoleRequest> = FieldTable{
    required("target_device_id", &proto::cloud::sig::PunchHoleRequest::target_device_id),
    required("session_id", &proto::cloud::sig::PunchHoleRequest::session_id),
    required("controller_addrs", &proto::cloud::sig::PunchHoleRequest::controller_addrs),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::PunchHoleOffer> = FieldTable{
    required("session_id", &proto::cloud::sig::PunchHoleOffer::session_id),
    required("controller_device_id", &proto::cloud::sig::PunchHoleOffer::controller_device_id),
    required("peer_addrs", &proto::cloud::sig::PunchHoleOffer::peer_addrs),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::PunchHoleReady> = FieldTable{
    required("target_device_id", &proto::cloud::sig::PunchHoleReady::target_device_id),
    required("session_id", &proto::cloud::sig::PunchHoleReady::session_id),
    required("host_addrs", &proto::cloud::sig::PunchHoleReady::host_addrs),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::PolicyUpdated> = FieldTable{
    required("policy", &proto::cloud::sig::PolicyUpdated::policy),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::ProfileUpdated> = FieldTable{
    required("display_name", &proto::cloud::sig::ProfileUpdated::display_name),
    defaulted("avatar", &proto::cloud::sig::ProfileUpdated::avatar),
    defaulted("updated_at_ms", &proto::cloud::sig::ProfileUpdated::updated_at_ms),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::NetworkProfileUpdated> = FieldTable{
    required("network_profile", &proto::cloud::sig::NetworkProfileUpdated::network_profile),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::CloudEndpointMigrated> = FieldTable{
    required("directive", &proto::cloud::sig::CloudEndpointMigrated::directive),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::RemoteAccountSignOut> = FieldTable{
    required("target_device_id", &proto::cloud::sig::RemoteAccountSignOut::target_device_id),
    defaulted("reason", &proto::cloud::sig::RemoteAccountSignOut::reason),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::RelayTrafficReceipt> = FieldTable{
    required("session_id", &proto::cloud::sig::RelayTrafficReceipt::session_id),
    required("role", &proto::cloud::sig::RelayTrafficReceipt::role),
    required("tx_bytes", &proto::cloud::sig::RelayTrafficReceipt::tx_bytes),
    required("rx_bytes", &proto::cloud::sig::RelayTrafficReceipt::rx_bytes),
    defaulted("closed", &proto::cloud::sig::RelayTrafficReceipt::closed),
};
template <>
inline constexpr auto record_fields<proto::cloud::sig::Error> = FieldTable{
    required("code", &proto::cloud::sig::Error::code),
    required("message", &proto::cloud::sig::Error::message),
};

}  // namespace tavo::json
