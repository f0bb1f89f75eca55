#pragma once
// What a controller sends a host session as packets: video acknowledgements, terminal
// input, tunnel data and desktop input, each checked against the controller's scopes and
// the host's switches before it reaches the device. Touched on the session's strand only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "remote/server/wake.hpp"
#include "proto/wire/input.hpp"
#include "remote/server/session_state.hpp"

namespace tavo::remote::server {

class MediaPump;

class SessionInput {
 public:
  /// One packet of an authenticated session; `pump` is the session's video, if any.
  /// `via_fast_path`: it came over the fast path, which carries acknowledgements and input
  /// only.
  void handle_packet(HostSessionState& state, MediaPump* pump, std::span<const std::uint8_t> packet,
                     bool via_fast_path, bool escalate, SteadyTime now);

 private:
  void handle_terminal_packet(HostSessionState& state, std::span<const std::uint8_t> packet, SteadyTime now);
  static void handle_tunnel_packet(HostSessionState& state, std::span<const std::uint8_t> packet);
  void handle_input(HostSessionState& state, MediaPump* pump, std::span<const std::uint8_t> bytes, SteadyTime now);
  void ack_input(HostSessionState& state, proto::wire::InputAckStatus status, std::uint16_t latency);

  std::uint32_t ack_counter_ = 0;
  std::optional<std::string> last_activity_label_;
  SteadyTime last_activity_at_{};
  // The host's lock state, asked at most every half second while terminal input comes.
  struct LockCache {
    SteadyTime at{};
    std::optional<HostLockState> state;
    bool valid = false;
  } lock_cache_;
};

}  // namespace tavo::remote::server
