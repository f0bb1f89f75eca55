#pragma once
// Internal to the reliable stream: the state its object, driver and receive task share,
// and the driver's start. Include from udp_stream .cpp files only (it pulls Asio channels).

#include <atomic>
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
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "remote/udp_stream/packets.hpp"
#include "remote/udp_stream/stream.hpp"

namespace tavo::remote::udp_stream {

/// A wake-up for one waiting task: a notification given while nobody waits is kept (one),
/// so a waiter that checks its condition and then waits never misses it.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(ex, 1) {}
  void notify() { (void)ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait();
  void close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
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

/// What the driver waits on: packets for it, and wake-ups (writes, shutdown, drop, its own
/// tick). Bounded: packets beyond the capacity are dropped (the sender resends them);
/// wake-ups coalesce into one.
class DriverInbox {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit DriverInbox(asio::any_io_executor ex) : ch_(ex, kCapacity) {}

  bool push(InboundPacket p) {
    return ch_.try_send(boost::system::error_code{}, std::optional<InboundPacket>(std::move(p)));
  }
  void wake() {
    if (wake_pending_.exchange(true)) return;
    if (!ch_.try_send(boost::system::error_code{}, std::optional<InboundPacket>())) wake_pending_ = false;
  }
  void close() { ch_.close(); }

  /// Nothing for a wake-up; an error when the inbox was closed.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::optional<InboundPacket>)>;
  Channel& channel() { return ch_; }
  void wake_taken() { wake_pending_ = false; }

 private:
  Channel ch_;
  std::atomic<bool> wake_pending_{false};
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
      : strand(asio::make_strand(ex)), peer(peer_addr), read_ready(strand), write_ready(strand),
        inbox(strand) {}

  asio::strand<asio::any_io_executor> strand;  // the driver's; also the stream's executor
  UdpEndpoint peer;
  std::mutex lock;
  StreamIoShared io;
  Notify read_ready;
  Notify write_ready;
  DriverInbox inbox;
  std::atomic<bool> ended{false};  // the driver has ended (readable without the lock)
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
