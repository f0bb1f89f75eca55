#include "remote/ws/connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "proto/wire/be.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {

namespace be = proto::wire::be;
namespace {

constexpr std::size_t kReadChunk = 131'072;
// A frame this small ends a run of large ones: the write scratch they grew is let go.
constexpr std::size_t kWsSmallFrame = 65'536;

asio::awaitable<net::IoResult<void>> write_frame_with(net::WsStream& s, std::uint8_t op,
                                                 std::span<const std::uint8_t> payload, bool mask,
                                                 std::string& scratch) {
  std::optional<std::array<std::uint8_t, 4>> key;
  if (mask) {
    auto k = random_array<4>();
    if (!k) co_return net::io_fail(net::IoErrorKind::other, k.error());
    key = *k;
  }
  net::IoResult<void> written;
  if (payload.size() > kWsSingleWriteMax) {
    std::array<std::uint8_t, kMaxWsHeader> head{};
    const std::size_t hn = encode_ws_frame_header(op, payload.size(), key, head);
    std::span<const std::uint8_t> first = std::span(head).first(hn);
    if (!key) {
      written = co_await s.write_all(first, payload);
    } else {
      // Masked a slice at a time in a scratch of bounded size: no copy of the whole frame.
      scratch.resize(kWsSingleWriteMax);
      auto* slice = reinterpret_cast<std::uint8_t*>(scratch.data());
      for (std::size_t off = 0; off < payload.size() && written;) {
        const std::size_t n = std::min(kWsSingleWriteMax, payload.size() - off);
        ws_mask_copy(slice, payload.data() + off, n, *key, off);
        written = co_await s.write_all(first, std::span<const std::uint8_t>(slice, n));
        first = {};
        off += n;
      }
    }
  } else {
    encode_ws_frame_into(scratch, op, payload, key);
    written = co_await s.write_all(net::as_bytes_span(scratch));
    // Large frames come in runs (a bulk transfer): the scratch they grew is kept for the
    // next, as fresh megabytes cost a page fault every few kilobytes; a small frame lets it go.
    if (scratch.capacity() > kWsSingleWriteMax + kMaxWsHeader || payload.size() < kWsSmallFrame) {
      if (scratch.capacity() > kWsSmallFrame) std::string().swap(scratch);
    }
  }
  if (!written) co_return written;
  co_return co_await s.flush();
}

}  // namespace

asio::awaitable<net::IoResult<void>> write_ws_frame(net::WsStream& writer, std::uint8_t opcode,
                                               std::span<const std::uint8_t> payload, bool mask) {
  std::string scratch;
  co_return co_await write_frame_with(writer, opcode, payload, mask, scratch);
}

WsConnection::WsConnection(net::WsStream stream, bool mask, WsLimits limits,
                           std::span<const std::uint8_t> leftover)
    : stream_(std::move(stream)), mask_(mask), limits_(limits) {
  buffer_.append(leftover);
}

asio::awaitable<net::IoResult<WsFrame>> WsConnection::read_frame() {
  for (;;) {
    auto parsed = try_pop_frame();
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (*parsed) co_return std::move(**parsed);
    auto n = co_await read_more();
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net::io_fail(net::IoErrorKind::unexpected_eof, "WebSocket connection closed");
  }
}

#ifdef TAVO_STRAND_CHECKS
asio::awaitable<void> WsConnection::enter() {
  if (!strand_check_.bound()) strand_check_.bind(co_await asio::this_coro::executor);
  strand_check_.check();
}
#endif

net::IoResult<std::optional<WsFrame>> WsConnection::try_pop_frame() {
  strand_check_.check();
  release_viewed();
  return try_pop_ws_frame_stateful(buffer_, state_, limits_);
}

std::optional<std::span<std::uint8_t>> WsConnection::try_pop_binary_in_place() {
  strand_check_.check();
  release_viewed();
  const auto at = find_whole_binary_frame(buffer_.data(), state_, limits_);
  if (!at) return std::nullopt;
  const auto payload = buffer_.mutable_data().subspan(at->offset, at->length);
  if (at->mask_key) ws_mask_copy(payload.data(), payload.data(), payload.size(), *at->mask_key);
  viewed_ = at->total;
  return payload;
}

asio::awaitable<net::IoResult<std::size_t>> WsConnection::read_more() {
  // All the room the buffer has, at least kReadChunk: a bulk stream is read in a few large
  // reads rather than many small ones. A large frame whose header is in gets room for all
  // of it at once, rather than a buffer doubled and copied step by step.
#ifdef TAVO_STRAND_CHECKS
  co_await enter();
#endif
  release_viewed();
  std::size_t want = kReadChunk;
  if (const auto span = ws_frame_span_at_front(buffer_.data(), limits_); span && *span > buffer_.size())
    want = std::max(want, *span - buffer_.size());
  auto room = buffer_.prepare(want);
  auto n = co_await stream_.read_some(room);
  if (n && *n > 0) buffer_.commit(*n);
  co_return n;
}

asio::awaitable<net::IoResult<void>> WsConnection::write_frame(std::uint8_t opcode,
                                                          std::span<const std::uint8_t> payload) {
#ifdef TAVO_STRAND_CHECKS
  co_await enter();
#endif
  co_return co_await write_frame_with(stream_, opcode, payload, mask_, scratch_);
}

asio::awaitable<net::IoResult<void>> WsConnection::write_text(std::string_view text) {
  co_return co_await write_frame(opcode::text, net::as_bytes_span(text));
}

asio::awaitable<net::IoResult<void>> WsConnection::write_binary(std::span<const std::uint8_t> bytes) {
  co_return co_await write_frame(opcode::binary, bytes);
}

asio::awaitable<net::IoResult<void>> WsConnection::close(std::optional<std::uint16_t> code) {
  std::array<std::uint8_t, 2> body{};
  std::span<const std::uint8_t> payload;
  if (code) {
    be::put16(body.data(), *code);
    payload = body;
  }
  co_return co_await write_frame(opcode::close, payload);
}

}  // namespace tavo::remote::ws
