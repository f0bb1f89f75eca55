#include "remote/udp/datagram_queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/use_nothrow.hpp"

namespace tavo::remote::udp {
namespace asio = boost::asio;

struct DatagramQueue::Channel {
  Channel(asio::any_io_executor ex, std::size_t capacity) : ch(ex, capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)> ch;
};

DatagramQueue::DatagramQueue(asio::any_io_executor ex, std::size_t capacity)
    : ch_(std::make_unique<Channel>(ex, capacity)) {}
DatagramQueue::~DatagramQueue() = default;

asio::awaitable<std::optional<std::vector<std::uint8_t>>> DatagramQueue::receive() {
  auto [ec, v] = co_await ch_->ch.async_receive(use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(v);
}

std::optional<std::vector<std::uint8_t>> DatagramQueue::try_receive() {
  std::optional<std::vector<std::uint8_t>> out;
  (void)ch_->ch.try_receive([&](boost::system::error_code ec, std::vector<std::uint8_t> v) {
    if (!ec) out = std::move(v);
  });
  return out;
}

bool DatagramQueue::push(std::vector<std::uint8_t> datagram) {
  return ch_->ch.try_send(boost::system::error_code{}, std::move(datagram));
}

void DatagramQueue::close() { ch_->ch.close(); }

}  // namespace tavo::remote::udp
