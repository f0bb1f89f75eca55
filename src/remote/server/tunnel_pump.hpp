#pragma once
// The controller-to-target half of a host TCP tunnel: what the controller sends (data,
// a close of its sending side, an abort) goes into the target socket, answered with one
// flow-control acknowledgement per batch (at most 128 KiB of writes) and with the credit
// given back per batch, each chunk counted as at least 256 bytes so that tiny chunks
// cannot use up the window for free. A failed write sends one close (never two: the
// close-sent flag is shared with the other half).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/server/outbound.hpp"
#include "remote/server/wake.hpp"

namespace tavo::remote::server {

struct HostTunnelInbound {
  enum class Kind : std::uint8_t { data, close, abort };
  Kind kind = Kind::data;
  std::vector<std::uint8_t> bytes;
};
using TunnelInboundQueue = WakeQueue<HostTunnelInbound>;

/// A tunnel's shared credit: bytes queued toward the target, a closed flag and the
/// waiters of the other half.
struct HostTunnelCredit {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<bool> closed{false};
  Notifier waiters;

  /// Lowers the count by `n`, never below 0.
  void release(std::uint64_t n);
};

inline constexpr std::uint32_t kTunnelAckBatch = 131'072;
inline constexpr std::uint32_t kTunnelMinChunkCredit = 256;
inline constexpr std::uint8_t kTunnelCloseReasonWriteFailed = 2;

struct TunnelInboundPump {
  std::uint32_t tunnel_id = 0;
  std::shared_ptr<TunnelInboundQueue> inbound;
  std::shared_ptr<Waker> waker;  // woken when the inbound queue has something
  std::shared_ptr<boost::asio::ip::tcp::socket> target;
  std::shared_ptr<HostTunnelCredit> credit;
  std::shared_ptr<std::atomic<bool>> close_sent;
  std::shared_ptr<ControlQueue> control;
};

/// Runs until the queue closes, a close or abort arrives, a write fails or the session
/// is gone. On the strand of the tunnel's bridge.
boost::asio::awaitable<void> run_host_tcp_tunnel_inbound_pump(TunnelInboundPump pump);

}  // namespace tavo::remote::server
