#pragma once
// What the front-end is told when a connect waits for a PIN, a token or the host user's
// approval: the payload of the event "remote-auth-pending".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::remote::client {

struct AuthPendingNotice {
  std::string attempt_id;
  std::string host_id;
  std::string host_name;
  std::string request_id;
  std::uint16_t timeout_secs = 0;  // at least 1
  bool credential_accepted = false;
  bool manual_approval_active = false;

  friend bool operator==(const AuthPendingNotice&, const AuthPendingNotice&) = default;
};

/// The compact JSON object, keys in declared order.
std::string write_auth_pending_notice(const AuthPendingNotice& notice);
/// Reads the JSON object (or its array form); read errors carry their position.
Result<AuthPendingNotice> read_auth_pending_notice(std::string_view text);

}  // namespace tavo::remote::client

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::client::AuthPendingNotice> = FieldTable{
    required("attempt_id", &remote::client::AuthPendingNotice::attempt_id),
    required("host_id", &remote::client::AuthPendingNotice::host_id),
    required("host_name", &remote::client::AuthPendingNotice::host_name),
    required("request_id", &remote::client::AuthPendingNotice::request_id),
    required("timeout_secs", &remote::client::AuthPendingNotice::timeout_secs),
    required("credential_accepted", &remote::client::AuthPendingNotice::credential_accepted),
    required("manual_approval_active",
             &remote::client::AuthPendingNotice::manual_approval_active),
};
template <>
inline constexpr std::string_view record_name<remote::client::AuthPendingNotice> =
    "AuthPendingNotice";

}  // namespace tavo::json
