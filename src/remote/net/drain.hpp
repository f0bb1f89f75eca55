#pragma once
// How far a connection has drained toward its peer: the write deadline and the pacing of
// live video read it.

#include <cstdint>

namespace tavo::remote::net {

/// `acked`: bytes the peer acknowledged (or the transport passed on toward it) since the
/// connection began; it only grows, so a change is progress. `queued`: bytes written to
/// the transport and not acknowledged yet.
struct DrainReading {
  std::uint64_t acked = 0;
  std::uint64_t queued = 0;
};

}  // namespace tavo::remote::net
