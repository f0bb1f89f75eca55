#pragma once
// Internal to the reliable stream: the state its object, driver and receive task share,
// and the driver's start. Include from udp_stream .cpp files only (it pulls Asio channels).

#include <atomic>
#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "base/strand_check.hpp"
#include "base/waker.hpp"
#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::udp_stream {

/// Wakes whichever task waits on this side of a stream (the reader or the writer): the
/// waiting task registers a Waker of its own strand; a notification with nobody waiting
/// is kept for the next wait.
class Notify {
 public:
  /// On the waiting task: waits until notified (or `limit` passes; the caller looks again).
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit);
  /// Any thread.
  void notify();

 private:
  std::mutex lock_;
  std::shared_ptr<Waker> waker_;
  asio::any_io_executor waker_ex_;
  bool pending_ = false;
};

/// Bytes queued in order; cheap appends at the back and takes at the front.
class ByteQueue {
 public:
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(std::span<const std::uint8_t> bytes);
  /// Moves up to `out.size()` bytes into `out`; returns the count.
  std::size_t take(std::span<std::uint8_t> out);
  /// Moves up to `max` bytes into a new vector.
  std::vector<std::uint8_t> take_vector(std::size_t max);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

struct InboundPacket {
  UdpEndpoint source;
  InboundSegEvent event;
};

/// What the driver waits on: packets for it, and wake-ups (writes, shutdown, drop).
/// Bounded: packets beyond the capacity are dropped (the sender resends them).
class DriverInbox {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit DriverInbox(asio::any_io_executor strand)
      : strand_check_(strand, "a UDP stream's driver"), waker_(Waker::create(std::move(strand))) {}

  bool push(InboundPacket p) {
    {
      std::lock_guard g(lock_);
      if (closed_ || packets_.size() >= kCapacity) return false;
      packets_.push_back(std::move(p));
    }
    waker_->poke();
    return true;
  }
  void wake() { waker_->poke(); }
  void close() {
    {
      std::lock_guard g(lock_);
      closed_ = true;
      packets_.clear();
    }
    waker_->poke();
  }

  // For the driver, on its strand.
  std::deque<InboundPacket> take() {
    strand_check_.check();
    std::lock_guard g(lock_);
    return std::exchange(packets_, {});
  }
  bool closed() {
    std::lock_guard g(lock_);
    return closed_;
  }
  Waker& waker() { return *waker_; }

 private:
  StrandCheck strand_check_;
  std::shared_ptr<Waker> waker_;
  std::mutex lock_;
  std::deque<InboundPacket> packets_;
  bool closed_ = false;
};

/// What the stream object and the driver share under `lock`.
struct StreamIoShared {
  ByteQueue rx;
  ByteQueue tx;
  std::optional<std::string> error;
  bool read_closed = false;
  bool write_shutdown = false;
  bool dropped = false;
  bool aborted = false;
  bool driver_ended = false;
};

struct StreamState {
  StreamState(asio::any_io_executor ex, UdpEndpoint peer_addr)
      : strand(asio::make_strand(ex)), peer(peer_addr), inbox(strand) {}

  asio::strand<asio::any_io_executor> strand;  // the driver's; also the stream's executor
  UdpEndpoint peer;
  std::mutex lock;
  StreamIoShared io;
  Notify read_ready;
  Notify write_ready;
  DriverInbox inbox;
  std::atomic<bool> ended{false};  // the driver has ended (readable without the lock)
  // Bytes the peer acknowledged, and those sent and not acknowledged yet (the drain).
  std::atomic<std::uint64_t> tx_acked{0};
  std::atomic<std::uint64_t> tx_unacked{0};
  std::shared_ptr<SharedClientUdpTransport> transport;  // connecting side only
};

struct DriverConfig {
  std::uint64_t connection_id = 0;
  std::uint8_t direction = kDirConnecting;  // of our own packets
  bool connected = false;                   // the socket is connected to the peer
  SharedUdpSocket socket;
  StreamTimings timings;
  std::function<void()> on_close;           // run once when the driver ends
};

/// Starts the driver of `state` on its strand, detached.
void spawn_stream_driver(std::shared_ptr<StreamState> state, DriverConfig config);

}  // namespace tavo::remote::udp_stream
