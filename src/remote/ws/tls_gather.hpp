#pragma once
// Internal to the .cpp files that carry bulk data over Asio's TLS stream (ours, and the
// tests' relay): the layer under the TLS stream that lets one system call carry many TLS
// records. Asio seals and opens one record (16 KiB) per call to the layer below; here
// writes are sealed synchronously into one buffer and sent with one write, and the
// ciphertext is read in large chunks and opened record by record from memory.
//
// The records on the wire are the same; only the system calls change. Use from the
// connection's strand only: one gathered read and one gathered write may run at the
// same time (a reader and a writer), as on the stream itself. The TLS handshake and
// shutdown use Asio's own (asynchronous) path, which passes straight through.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/use_nothrow.hpp"

namespace tavo::remote::ws {

namespace asio = boost::asio;

/// Ciphertext read per system call, and sealed records gathered before one is sent.
inline constexpr std::size_t kTlsReadChunk = 256 * 1024;
inline constexpr std::size_t kTlsGather = 256 * 1024;

// The socket under `Next` (Beast's TCP stream hides its `lowest_layer`).
template <class Next>
auto& socket_under(Next& next) {
  if constexpr (requires { next.socket(); }) {
    return next.socket();
  } else {
    return next.lowest_layer();
  }
}

/// The layer between Asio's TLS stream and `Next` (a TCP socket or a Beast TCP stream).
template <class Next>
class TlsGatherLayer {
 public:
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = std::remove_reference_t<decltype(socket_under(std::declval<Next&>()))>;

  explicit TlsGatherLayer(Next next)
      : next_(std::move(next)), idle_(next_.get_executor()) {
    idle_.expires_at(asio::steady_timer::time_point::max());
  }
  TlsGatherLayer(TlsGatherLayer&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_under(next_); }

  // The synchronous side, used only by the gathered read and write below: a read takes
  // ciphertext already read ("would block" when there is none, the end once the peer
  // finished); a write stages sealed records for the next flush.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (in_pos_ == in_len_) {
      ec = in_end_ ? boost::system::error_code(asio::error::eof) : asio::error::would_block;
      return 0;
    }
    ec = {};
    return take(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    // Appended without zeroing first: sealed records are most of what a stream copies.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b = *it;
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      staged_.insert(staged_.end(), p, p + b.size());
      n += b.size();
    }
    return n;
  }

  // Asio's asynchronous side (handshake, shutdown, and the HTTP exchange before a relay
  // leg's pump): ciphertext already read is served first; otherwise straight through.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (in_pos_ == in_len_) return next_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t n = take(b);
          asio::post(next_.get_executor(), [h = std::move(handler), n]() mutable { std::move(h)({}, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  bool staged() const { return !staged_.empty(); }
  std::size_t staged_bytes() const { return staged_.size(); }
  bool has_input() const { return in_pos_ < in_len_; }

  /// Reads one chunk of ciphertext (at most kTlsReadChunk). Call only when has_input() is
  /// false. An end of the peer is kept and shown to the TLS stream as the end of input.
  asio::awaitable<boost::system::error_code> fill() {
    // Taken at the first read of data: a connection that only shakes hands needs none.
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsReadChunk);
    in_pos_ = 0;
    auto [ec, n] = co_await next_.async_read_some(asio::buffer(in_.get(), kTlsReadChunk), use_nothrow);
    in_len_ = n;
    if (ec == asio::error::eof) {
      in_end_ = true;
      co_return boost::system::error_code{};
    }
    co_return ec;
  }

  /// Sends every staged record with as few writes as the socket takes. One flush at a time:
  /// a reader that staged an answer (a key update) waits for the writer's flush, and the
  /// other way round.
  asio::awaitable<boost::system::error_code> flush() {
    while (flushing_) co_await idle_.async_wait(use_nothrow);
    flushing_ = true;
    boost::system::error_code ec;
    while (!staged_.empty() && !ec) {
      std::swap(staged_, sending_);
      staged_.clear();
      auto [wec, n] = co_await asio::async_write(next_, asio::buffer(sending_), use_nothrow);
      ec = wec;
    }
    sending_.clear();
    flushing_ = false;
    idle_.cancel();
    co_return ec;
  }

 private:
  template <class Buffers>
  std::size_t take(const Buffers& buffers) {
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(in_.get() + in_pos_, in_len_ - in_pos_));
    in_pos_ += n;
    return n;
  }

  Next next_;
  std::unique_ptr<std::uint8_t[]> in_;  // ciphertext read, [in_pos_, in_len_) not yet opened
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool in_end_ = false;
  std::vector<std::uint8_t> staged_;   // sealed records not yet sent
  std::vector<std::uint8_t> sending_;  // the ones a flush is sending
  bool flushing_ = false;
  asio::steady_timer idle_;  // cancelled when a flush ends
};

/// Opens what the peer sent into `out`: every whole record already read, reading once from
/// the socket when none is. Returns the bytes (at least one), 0 with eof at the peer's end,
/// or the error; errors are Asio's TLS stream's own (stream_truncated for an end without a
/// close notification).
template <class Ssl, class Layer>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> gathered_read(Ssl& ssl, Layer& layer,
                                                                                 std::span<std::uint8_t> out) {
  std::size_t got = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = ssl.read_some(asio::buffer(out.data() + got, out.size() - got), ec);
    got += n;
    // Opening may have sealed an answer (a key update): it goes out now.
    if (layer.staged()) {
      if (auto fec = co_await layer.flush(); fec && !ec) ec = fec;
    }
    if (!ec && got < out.size()) continue;
    // An error after some bytes comes again on the next read.
    if (got > 0) co_return std::pair{boost::system::error_code{}, got};
    if (ec != asio::error::would_block) co_return std::pair{ec, got};
    if (auto fec = co_await layer.fill()) co_return std::pair{fec, std::size_t{0}};
  }
}

/// Seals all of `parts` into records and sends them, kTlsGather bytes of records per write.
template <class Ssl, class Layer, class Parts>
asio::awaitable<boost::system::error_code> gathered_write(Ssl& ssl, Layer& layer, const Parts& parts) {
  for (std::span<const std::uint8_t> part : parts) {
    while (!part.empty()) {
      boost::system::error_code ec;
      const std::size_t n = ssl.write_some(asio::buffer(part.data(), part.size()), ec);
      // "Would block": sealing needs the peer's input (a renegotiation under way).
      if (ec) co_return ec;
      part = part.subspan(n);
      if (layer.staged_bytes() >= kTlsGather) {
        if (auto fec = co_await layer.flush()) co_return fec;
      }
    }
  }
  co_return co_await layer.flush();
}

}  // namespace tavo::remote::ws
