#pragma once
// Events that frame a session: welcome, auth_pending, action_ok, error, session_kicked.
// Each carries its wire tag (`event`) and its variant name (`variant_name`), which the
// text form and the readers' messages use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::messages::evt {

/// The host's answer that admits the controller into a session.
struct Welcome {
  static constexpr std::string_view event = "welcome";
  static constexpr std::string_view variant_name = "Welcome";
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::uint32_t protocol_version = 1;
  std::vector<records::RemoteTargetSummary> targets;
  std::optional<std::uint16_t> udp_port;    // present together with udp_key_hex
  std::optional<std::string> udp_key_hex;   // 32-byte fast-path key, secret
  std::optional<std::string> reconnect_ticket;  // secret
  std::optional<records::DynamicNetworkProfile> network_profile;
  std::optional<std::string> host_identity_pubkey_hex;
  std::optional<std::string> host_transcript_sig_hex;
  bool trusted_device_enrolled = false;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct AuthPending {
  static constexpr std::string_view event = "auth_pending";
  static constexpr std::string_view variant_name = "AuthPending";
  std::string host_id;
  std::string host_name;
  std::string request_id;
  std::uint16_t timeout_secs = 0;
  bool credential_accepted = false;
  bool manual_approval_active = false;
  friend bool operator==(const AuthPending&, const AuthPending&) = default;
};

struct ActionOk {
  static constexpr std::string_view event = "action_ok";
  static constexpr std::string_view variant_name = "ActionOk";
  std::string action;
  std::string detail;
  friend bool operator==(const ActionOk&, const ActionOk&) = default;
};

struct Error {
  static constexpr std::string_view event = "error";
  static constexpr std::string_view variant_name = "Error";
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

struct SessionKicked {
  static constexpr std::string_view event = "session_kicked";
  static constexpr std::string_view variant_name = "SessionKicked";
  std::string reason_code;
  std::string message;
  friend bool operator==(const SessionKicked&, const SessionKicked&) = default;
};

}  // namespace tavo::proto::messages::evt

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::evt::Welcome> = FieldTable{
    required("host_id", &proto::messages::evt::Welcome::host_id),
    required("host_name", &proto::messages::evt::Welcome::host_name),
    required("host_platform", &proto::messages::evt::Welcome::host_platform),
    required("protocol_version", &proto::messages::evt::Welcome::protocol_version),
    required("targets", &proto::messages::evt::Welcome::targets),
    optional("udp_port", &proto::messages::evt::Welcome::udp_port),
    optional("udp_key_hex", &proto::messages::evt::Welcome::udp_key_hex).masked_in_text_form(),
    optional("reconnect_ticket", &proto::messages::evt::Welcome::reconnect_ticket).masked_in_text_form(),
    optional("network_profile", &proto::messages::evt::Welcome::network_profile),
    optional("host_identity_pubkey_hex", &proto::messages::evt::Welcome::host_identity_pubkey_hex),
    optional("host_transcript_sig_hex", &proto::messages::evt::Welcome::host_transcript_sig_hex),
    defaulted("trusted_device_enrolled", &proto::messages::evt::Welcome::trusted_device_enrolled, false),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::AuthPending> = FieldTable{
    required("host_id", &proto::messages::evt::AuthPending::host_id),
    required("host_name", &proto::messages::evt::AuthPending::host_name),
    required("request_id", &proto::messages::evt::AuthPending::request_id),
    required("timeout_secs", &proto::messages::evt::AuthPending::timeout_secs),
    required("credential_accepted", &proto::messages::evt::AuthPending::credential_accepted),
    required("manual_approval_active", &proto::messages::evt::AuthPending::manual_approval_active),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::ActionOk> = FieldTable{
    required("action", &proto::messages::evt::ActionOk::action),
    required("detail", &proto::messages::evt::ActionOk::detail),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::Error> = FieldTable{
    required("code", &proto::messages::evt::Error::code),
    required("message", &proto::messages::evt::Error::message),
};

template <>
inline constexpr auto record_fields<proto::messages::evt::SessionKicked> = FieldTable{
    required("reason_code", &proto::messages::evt::SessionKicked::reason_code),
    required("message", &proto::messages::evt::SessionKicked::message),
};

}  // namespace tavo::json
