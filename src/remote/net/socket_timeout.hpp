#pragma once
// Time limits on the blocking calls of a plain socket (the short probes that run on the
// blocking pool, not on the runtime).

#include <chrono>

namespace tavo::remote::net {

/// Bounds each blocking receive (`option` SO_RCVTIMEO) or send (SO_SNDTIMEO) on `fd` to
/// `limit`, kept to the microsecond; zero means no bound. A refusal is ignored: it leaves
/// the call unbounded, as it was.
void set_socket_timeout(int fd, int option, std::chrono::microseconds limit);

}  // namespace tavo::remote::net
