#pragma once
// Peer-to-peer session telemetry: a direct session reports "start", a "heartbeat" every
// 30 s and "end" to the account cloud's session log, with the devices, the kind of path
// and the session's age. Relay sessions are not reported here (relay receipts count them).
// Fire and forget: failures are neither logged nor retried.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/mesh_node.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

/// "lan", "wan_p2p", "sdwan" or "ipv6" for the endpoint a session was connected to.
std::string_view p2p_peer_kind(std::string_view endpoint);

/// The task's timing, shortened by tests.
struct TelemetryTimings {
  std::chrono::milliseconds heartbeat{30000};
  /// The clock "durationSecs" is read from (the steady clock when empty); heartbeats keep
  /// to the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// Starts one reporting task for a `DirectP2p` session with a cloud client and a non-blank
/// token; does nothing otherwise. Returns at once; never fails. "end" is sent when the
/// session's disconnect is seen (also one that happened before this call) and carries the
/// real elapsed whole seconds.
void maybe_spawn_p2p_session_telemetry(const std::optional<CloudClient>& cloud_client,
                                       const std::optional<std::string>& access_token,
                                       std::string_view controller_device_id,
                                       std::string_view controller_device_name, std::string_view controller_os,
                                       std::string_view target_device_id,
                                       const std::shared_ptr<client::TrpRemoteClient>& client,
                                       proto::cloud::TransportPathKind path_kind, TelemetryTimings timings = {});

}  // namespace tavo::remote::cloud
