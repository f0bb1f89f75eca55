#pragma once
// The reader of the one request a loopback MCP gateway connection carries: a small subset
// of HTTP/1.1 read with hard limits on every line, on the head and on the body, so that
// nothing a client sends makes it hold more than its limit. A push parser: feed it the
// bytes as they come, split anywhere, then tell it the input ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tavo::app::mcp {

inline constexpr std::size_t kMaxRequestLineBytes = 4096;
inline constexpr std::size_t kMaxHeadBytes = 16'384;
inline constexpr std::size_t kMaxHeaderLines = 64;
inline constexpr std::size_t kMaxBodyBytes = 524'288;
inline constexpr std::size_t kMaxChunkSizeLineBytes = 256;
inline constexpr std::size_t kMaxChunkEndLineBytes = 16;
inline constexpr std::size_t kMaxTrailerLineBytes = 256;
inline constexpr std::size_t kMaxTrailerLines = 32;
inline constexpr std::size_t kMaxSessionIdChars = 96;
/// What every MCP transport says of a message over kMaxBodyBytes (code MESSAGE_TOO_LARGE).
inline constexpr std::string_view kMessageTooLargeText = "MCP request exceeds 512 KiB hard limit";
static_assert(kMaxBodyBytes == 512 * 1024);

/// A complete request.
struct McpHttpRequest {
  std::string method;  // first token of the request line, case kept
  std::string path;    // second token; "/" when there is none
  std::optional<std::string> host, origin;
  std::optional<std::string> bearer_token;  // of the last "Authorization: Bearer ..." header
  std::optional<std::string> session_id;    // the last usable "Mcp-Session-Id", cleaned
  std::optional<std::string> health_nonce;  // the last "Tavo-Health-Nonce" of 32 hex digits
  std::optional<std::string> one_time_pin;  // the last "Tavo-One-Time-Pin" (a bridge's credential)
  std::string body;                         // POST only
  bool duplicate_host_or_origin = false;
};

/// The peer closed before sending a byte of a request line.
struct McpHttpClosed {};
/// A head that broke a rule with its own code: "EMPTY_REQUEST_LINE", "HEADERS_TOO_LARGE",
/// "INVALID_CONTENT_LENGTH", "DUPLICATE_AUTHORIZATION" (a second Authorization header,
/// which no reading can settle).
struct McpHttpMalformed {
  std::string_view code;
};
/// A body over 512 KiB (kMessageTooLargeText, as every transport says it), never read,
/// with the session id of the head.
struct McpHttpTooLarge {
  std::string message;
  std::optional<std::string> session_id;
};

using ParsedHttpIncoming = std::variant<McpHttpClosed, McpHttpMalformed, McpHttpTooLarge, McpHttpRequest>;

/// Errors (the reader's own; every one is answered alike): "HTTP line exceeds maximum byte
/// bound", "invalid UTF-8 in HTTP line", "invalid chunk size", "too many chunked trailer
/// lines", "HTTP body ended early".
class McpHttpRequestReader {
 public:
  McpHttpRequestReader();

  /// Takes the next bytes. Returns the outcome once there is one (later bytes are not
  /// looked at: one request per connection), and none while more are needed. The outcome
  /// is given once; calls after it fail.
  std::optional<Result<ParsedHttpIncoming>> feed(std::string_view bytes);

  /// The input ended: the outcome of what was fed.
  Result<ParsedHttpIncoming> finish();

  /// Of the bytes of the last feed, those the request took: the rest belong to whatever the
  /// peer sent after it.
  std::size_t consumed() const { return consumed_; }

 private:
  enum class Stage : std::uint8_t { request_line, headers, body, chunk_size, chunk_data, chunk_end, trailers, done };
  using Step = std::optional<Result<ParsedHttpIncoming>>;

  Step feed_bytes(std::string_view bytes, std::size_t& at);
  Step take_line(std::string_view line);
  Step request_line(std::string_view line);
  Step header_line(std::string_view line);
  Step head_ended();
  Step chunk_size_line(std::string_view line);
  Step trailer_line(std::string_view line);
  Step end_of_input();
  Step finished(Result<ParsedHttpIncoming> outcome);
  std::size_t line_bound() const;

  Stage stage_ = Stage::request_line;
  std::string line_;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  std::size_t trailer_lines_ = 0;
  std::size_t consumed_ = 0;
  bool authorization_seen_ = false;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // body or chunk bytes still to read
  McpHttpRequest request_;
};

}  // namespace tavo::app::mcp
