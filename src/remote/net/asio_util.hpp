#pragma once
// Internal to the transport's .cpp files: Asio completion without exceptions (use_nothrow),
// and the mapping of system errors to transport errors.

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/use_nothrow.hpp"
#include "remote/net/io_error.hpp"

namespace tavo::remote::net {

namespace asio = boost::asio;

/// The kind of a system error, and its text as the message.
IoError io_error_from(const boost::system::error_code& ec);

inline std::unexpected<IoError> io_fail(const boost::system::error_code& ec) {
  return std::unexpected<IoError>(io_error_from(ec));
}

}  // namespace tavo::remote::net

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavo::remote::net {

/// Runs `op` and turns an exception escaping it (Asio throws "operation aborted" when a
/// cancelled task awaits again) into an error value, so none crosses a public function.
template <class T>
asio::awaitable<IoResult<T>> no_throw(asio::awaitable<IoResult<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    co_return io_fail(e.code());
  } catch (const std::exception& e) {
    co_return net::io_fail(IoErrorKind::other, e.what());
  }
}

}  // namespace tavo::remote::net

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "base/run_on.hpp"

namespace tavo::remote::net {

/// Runs `op` on a new strand of the caller's executor (the races keep their children
/// there) and resumes the caller with its result. Cancelling the caller cancels `op`.
template <class T>
asio::awaitable<IoResult<T>> run_on_new_strand(asio::awaitable<IoResult<T>> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto out = co_await run_on(
      strand, [](asio::awaitable<IoResult<T>> o) -> asio::awaitable<std::optional<IoResult<T>>> {
        co_return co_await no_throw(std::move(o));
      }(std::move(op)));
  if (!out) co_return net::io_fail(IoErrorKind::other, "operation cancelled");
  co_return std::move(*out);
}

}  // namespace tavo::remote::net

#include <array>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace tavo::remote::net {

/// One read of an Asio stream: the byte count, 0 when the peer finished (end of file, or
/// an error that `is_end` calls an end), or the error.
template <class Stream, class IsEnd>
asio::awaitable<IoResult<std::size_t>> read_some_of(Stream& s, std::span<std::uint8_t> buffer,
                                                    IsEnd is_end) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_nothrow);
  if (ec == asio::error::eof || is_end(ec)) co_return std::size_t{0};
  if (ec) co_return io_fail(ec);
  co_return n;
}

/// Writes both buffers completely with one gather write.
template <class Stream>
asio::awaitable<IoResult<void>> write_all_of(Stream& s, std::span<const std::uint8_t> first,
                                             std::span<const std::uint8_t> second) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(first.data(), first.size()),
                                               asio::buffer(second.data(), second.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, use_nothrow);
  if (ec) co_return io_fail(ec);
  co_return IoResult<void>{};
}

}  // namespace tavo::remote::net
