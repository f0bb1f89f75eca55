#pragma once
// The reader of the loopback gateway's answers, on the bridge's side: an HTTP/1.1 status
// line, at most 64 header lines in 16 KiB, and a body of exactly its Content-Length, no more
// than the caller allows. Until the listener has proved that it holds the token it may be
// anyone's, so nothing it sends makes the reader hold more than those bounds. A push
// parser: feed it the bytes as they come, split anywhere, then tell it the input ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tavo::app::mcp {

inline constexpr std::size_t kMaxReplyHeadBytes = 16'384;
inline constexpr std::size_t kMaxReplyHeaderLines = 64;

struct GatewayReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed
  std::string body;

  /// The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Errors: "malformed status line", "malformed header line", "reply head too large",
/// "invalid Content-Length", "reply without Content-Length", "chunked reply", "reply body
/// over {} bytes", "reply ended early". Bytes after the body are not looked at.
class GatewayReplyReader {
 public:
  explicit GatewayReplyReader(std::size_t max_body);

  /// Takes the next bytes; the reply once it is complete (given once), none while more
  /// are needed.
  std::optional<Result<GatewayReply>> feed(std::string_view bytes);
  /// The input ended: the reply, or why there is none.
  Result<GatewayReply> finish();

 private:
  std::optional<Result<GatewayReply>> take_line(std::string_view line);
  std::optional<Result<GatewayReply>> head_ended();
  std::optional<Result<GatewayReply>> done(Result<GatewayReply> outcome);

  const std::size_t max_body_;
  enum class Stage : std::uint8_t { status, headers, body, done } stage_ = Stage::status;
  std::string line_;
  std::size_t head_bytes_ = 0;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  GatewayReply reply_;
};

}  // namespace tavo::app::mcp
