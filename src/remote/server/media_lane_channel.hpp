#pragma once
// Internal to the session's .cpp files: the channel between a session's writer and its
// media lanes. Everything touching it runs on the session's strand.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote/server/backend.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::server {

struct MediaLaneItem {
  std::uint32_t frame_seq = 0;
  SharedBytes packet;
};

struct MediaLaneChannel {
  explicit MediaLaneChannel(const boost::asio::any_io_executor& strand, std::size_t capacity)
      : ch(strand, capacity) {}

  /// Waits for room; false when the channel is closed.
  boost::asio::awaitable<bool> send(MediaLaneItem item) {
    auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(item),
                                       use_nothrow);
    co_return !ec;
  }
  /// Queues the item if there is room now; false when full or closed.
  bool try_send(const MediaLaneItem& item) { return ch.try_send(boost::system::error_code{}, item); }
  /// The next item; none once the channel is closed (and empty).
  boost::asio::awaitable<std::optional<MediaLaneItem>> receive() {
    auto [ec, item] = co_await ch.async_receive(use_nothrow);
    if (ec) co_return std::nullopt;
    co_return std::move(item);
  }
  void close() { ch.close(); }

  boost::asio::experimental::channel<void(boost::system::error_code, MediaLaneItem)> ch;
};

}  // namespace tavo::remote::server
