#pragma once
// How far a connection has drained toward its peer: the write deadline and the pacing of
// live video read it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavo::remote::net {

/// `acked`: bytes the peer acknowledged (or the transport passed on toward it) since the
/// connection began; it only grows, so a change is progress. `queued`: bytes written to
/// the transport and not acknowledged yet; of them `in_flight` have left toward the peer,
/// the rest wait in the transport itself (a transport that cannot tell says 0).
/// `received`: bytes that came from the peer since the connection began, where the
/// transport tells. `round_trip` and `least_round_trip`: the transport's smoothed round
/// trip and the least it has seen, where it tells; the first above the second is a queue
/// on the way, beyond the host (a router's).
struct DrainReading {
  std::uint64_t acked = 0;
  std::uint64_t queued = 0;
  std::uint64_t in_flight = 0;
  std::optional<std::uint64_t> received;
  std::optional<std::chrono::microseconds> round_trip, least_round_trip;

  /// Bytes still waiting in the transport, not sent yet.
  std::uint64_t unsent() const { return queued - (in_flight < queued ? in_flight : queued); }
};

}  // namespace tavo::remote::net
