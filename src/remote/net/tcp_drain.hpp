#pragma once
// What a connected TCP socket has drained: the bytes its peer acknowledged (TCP_INFO) and
// those still in its send queue, sent or not (SIOCOUTQ), and of them those not sent yet.

#include <optional>

#include "remote/net/drain.hpp"

namespace tavo::remote::net {

/// The reading of socket `fd`; nothing when the kernel does not tell (not a TCP socket,
/// a kernel without the counter).
std::optional<DrainReading> tcp_drain(int fd);

}  // namespace tavo::remote::net
