#pragma once
// The QR listener's side of HTTP/1.1: one request per connection, read into a fixed
// buffer, routed by its exact request line, answered with a small JSON reply. Pure code
// over bytes; the listener (desktop_qr_login.cpp) feeds it from the socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::app {

/// A request, head and body, must fit in this many bytes.
inline constexpr std::size_t kQrRequestBufferBytes = 32 * 1024;

enum class QrRoute : std::uint8_t { options, scan, confirm, not_found };

/// The route of an exact request line: "POST /qr/scan HTTP/1.1", "POST /qr/confirm
/// HTTP/1.1", or "OPTIONS <target> HTTP/1.1"; anything else (a query, another version,
/// extra spaces, a longer path) is not found.
QrRoute route_qr_request_line(std::string_view line);

/// The body length a head declares: the last "Content-Length" line (name compared
/// without case, value trimmed, decimal with an optional "+"); 0 without one, and for a
/// value that does not read or does not fit 64 bits.
std::uint64_t declared_qr_body_length(std::string_view head);

/// The reply bytes: status line, JSON content type, length, "Connection: close", body.
/// Reasons: "OK", "No Content", "Bad Request", "Unauthorized", "Not Found", else "Error".
std::string qr_http_json_reply(std::uint16_t status, std::string_view body);

/// Collects one request as its bytes arrive, split at any point.
class QrRequestReader {
 public:
  enum class Step : std::uint8_t {
    more,      // keep reading
    ready,     // the head and the declared body (or all that came before a close)
    too_long,  // the declared body cannot fit in the buffer: refuse at once
    drop,      // no head end before the buffer filled or the peer closed: no reply
  };

  QrRequestReader() : buffer_(kQrRequestBufferBytes) {}

  /// The unused rest of the buffer; write into it, then `commit` what was written.
  std::span<std::uint8_t> space() { return std::span(buffer_).subspan(filled_); }
  Step commit(std::size_t n);
  /// The peer closed its side: what has arrived is all there is.
  Step peer_closed() const { return head_length_ != 0 ? Step::ready : Step::drop; }

  /// Valid once `ready`: the head's first line without its line end, and the body bytes
  /// after the head, at most the declared length.
  std::string_view request_line() const;
  std::string_view body() const;

 private:
  std::string_view bytes(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(buffer_.data()) + from, to - from};
  }

  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  std::size_t head_length_ = 0;  // up to and including "\r\n\r\n"; 0 until seen
  std::uint64_t declared_ = 0;
};

}  // namespace tavo::app
