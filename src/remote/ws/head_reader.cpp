#include "remote/ws/head_reader.hpp"

#include "base/async.hpp"

namespace tavo::remote::ws {

asio::awaitable<net::IoResult<void>> read_http_head(net::WsStream& stream, WsReadBuffer& buffer,
                                               HttpHeadParser& parser,
                                               std::chrono::milliseconds line_limit,
                                               net::IoError first_timeout, net::IoError header_timeout) {
  auto line_start = std::chrono::steady_clock::now();
  std::size_t line_index = parser.lines();
  while (!parser.done()) {
    if (buffer.empty()) {
      auto room = buffer.prepare(kHeadReadBuffer);
      auto n = co_await with_deadline(stream.read_some(room.first(kHeadReadBuffer)),
                                      line_start + line_limit,
                                      line_index == 0 ? first_timeout : header_timeout);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return parser.finish();
      buffer.commit(*n);
    }
    auto used = parser.feed(buffer.data());
    if (!used) co_return std::unexpected(std::move(used.error()));
    buffer.consume(*used);
    if (parser.lines() != line_index) {
      line_index = parser.lines();
      line_start = std::chrono::steady_clock::now();
    }
  }
  co_return net::IoResult<void>{};
}

}  // namespace tavo::remote::ws
