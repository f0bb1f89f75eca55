#pragma once
// What a caller hands to a connect: where to, who this controller is, the credential the
// user typed, and the limits of every wait (the protocol's values by default; tests
// shorten them).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/records/device_mesh_lease.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/ws/client_connect.hpp"

namespace tavo::remote::client {

struct ControllerContext;

/// A program fault, never a user's: no caller matches it.
inline constexpr std::string_view kNoControllerContext = "connect given no controller context";

struct ClientTimings {
  using ms = std::chrono::milliseconds;
  ms e2ee_reply_lan{4000};     // host's handshake reply: loopback and private IPv4, ::1
  ms e2ee_reply_other{8000};   // every other address
  ms e2ee_reply_relay{15000};  // relay entry points
  ms first_event{34000};       // host's first event after hello
  ms approval_floor{30000};    // the welcome wait lasts max(host's timeout, this) + grace
  ms approval_grace{3000};
  ms keepalive_interval{2000};  // the writer's Ping
  ms keepalive_gap{5500};       // nothing received for this long ends the session
  ms read_idle{6000};           // one read of the session's connection
  ms write_limit{30000};        // one write of the session's connection
  ms close_limit{2000};         // the closing Close frame of a local disconnect
  ms lane_dial{6000};           // media lane: dial and upgrade
  ms lane_proof{8000};          // media lane: the host's proof
  ms keyframe_tick{330};        // keyframe watchdog period
  ms system_telemetry{10000};   // the host's answer to a system telemetry request
};

struct ConnectRequest {
  /// The controller's pinned keys, reconnect tickets and waits for a PIN
  /// (controller_context.hpp). Required: a connect without one fails at once with
  /// kNoControllerContext.
  std::shared_ptr<ControllerContext> controller;
  /// "host:port", "[v6]:port", or the same behind "ws://", "wss://" or "udp://"; relay
  /// entry points take the relay's WebSocket URL.
  std::string address;
  std::string client_name;
  std::string client_platform;
  /// The PIN or token the user typed for this host; sent only as a channel binding and
  /// wiped once bound.
  std::optional<SecretText> secret;
  /// The account's user id as the caller knows it (may begin "private:").
  std::optional<std::string> account_user_id;
  /// The account lease in force; sent when valid now and of the same account.
  std::optional<proto::records::DeviceMeshLease> lease;
  /// Names this attempt for the pending-authentication registry; made when absent.
  std::optional<std::string> attempt_id;
  /// The host id the caller expects behind the address: a host stating another id is
  /// refused, and cached tickets and the pinned key are looked up under it.
  std::optional<std::string> expected_host_id;
  /// Asks the host to trust this controller from now on.
  bool trust_this_device = false;
  ws::WsClientOptions ws;
  ClientTimings timings;
  /// Called once the address has answered (its WebSocket is open), before the handshake:
  /// a race of several ways learns that this one got through.
  std::function<void()> on_reached;
};

}  // namespace tavo::remote::client
