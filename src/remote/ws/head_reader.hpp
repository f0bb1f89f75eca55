#pragma once
// Internal to the upgrade code: reads an HTTP head from a stream into a parser, each line
// bounded in time from its start, through a read buffer of at most 8192 bytes. The bytes
// read past the head stay in the buffer for the caller.

#include <chrono>

#include "remote/ws/http_head.hpp"
#include "remote/ws/read_buffer.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::ws {

namespace asio = boost::asio;

inline constexpr std::size_t kHeadReadBuffer = 8192;

/// `first_timeout` is the error when the first line takes longer than `line_limit`,
/// `header_timeout` when a later line does.
asio::awaitable<net::IoResult<void>> read_http_head(net::WsStream& stream, WsReadBuffer& buffer,
                                               HttpHeadParser& parser,
                                               std::chrono::milliseconds line_limit,
                                               net::IoError first_timeout, net::IoError header_timeout);

}  // namespace tavo::remote::ws
