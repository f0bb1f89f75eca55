#pragma once
// A bounded queue of datagrams between two tasks (a receive loop and the session that
// consumes what it sorted out). When the consumer does not keep up, newer datagrams are
// dropped, as the network would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavo::remote::udp {

class DatagramQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit DatagramQueue(boost::asio::any_io_executor ex, std::size_t capacity = kCapacity);
  ~DatagramQueue();
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  /// The next datagram; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive();
  /// The next datagram if one is ready now.
  std::optional<std::vector<std::uint8_t>> try_receive();

  /// False when full or closed (the datagram is dropped).
  bool push(std::vector<std::uint8_t> datagram);
  void close();

 private:
  struct Channel;
  std::unique_ptr<Channel> ch_;
};

}  // namespace tavo::remote::udp
