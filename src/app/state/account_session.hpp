#pragma once
// What every sign-in shares: the login the cloud hands over, the bounds of a temporary
// session's idle time-out, and which lease may bind this device's host. The account
// itself is kept by AccountStore (account_store.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "app/state/account.hpp"
#include "app/state/cloud_seams.hpp"
#include "proto/cloud/account_records.hpp"

namespace tavo::app {

/// A complete login as the cloud hands it over (sign-in, QR login, single sign-on).
using CloudLoginResponse = proto::cloud::CloudLoginResponse;

/// The idle time-out a temporary session may ask for, in minutes.
inline constexpr std::uint32_t kMinTempIdleTimeoutMins = 5;
inline constexpr std::uint32_t kMaxTempIdleTimeoutMins = 720;

/// Whether `lease` verifies under the key trusted for `cloud_url` at `now_ms` and names
/// this device (`device_id`) and its host key: the only lease a host may be bound by.
bool lease_binds_this_device(const std::optional<proto::records::DeviceMeshLease>& lease,
                             const std::optional<std::string>& cloud_url, std::string_view device_id,
                             std::string_view host_key_hex, std::uint64_t now_ms);

}  // namespace tavo::app
