#include "app/mcp/gateway_reply.hpp"

#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"

namespace tavo::app::mcp {
namespace {

constexpr std::string_view kEndedEarly = "reply ended early";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN" and anything after it.
std::optional<unsigned> status_of(std::string_view line) {
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) return std::nullopt;
  const std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::ranges::all_of(code, is_digit)) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') return std::nullopt;
  return static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

}  // namespace

std::optional<std::string_view> GatewayReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

GatewayReplyReader::GatewayReplyReader(std::size_t max_body) : max_body_(max_body) {}

std::optional<Result<GatewayReply>> GatewayReplyReader::done(Result<GatewayReply> outcome) {
  stage_ = Stage::done;
  line_.clear();
  return outcome;
}

std::optional<Result<GatewayReply>> GatewayReplyReader::feed(std::string_view bytes) {
  if (stage_ == Stage::done) return fail(std::string("reply already read"));
  while (!bytes.empty()) {
    if (stage_ == Stage::body) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      reply_.body.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ == 0) return done(std::move(reply_));
      continue;
    }
    // The head's bound covers every line of it; a line never grows past what is left.
    const std::size_t room = kMaxReplyHeadBytes - head_bytes_;
    const std::string_view window = bytes.substr(0, room + 1 - line_.size());
    const std::size_t nl = window.find('\n');
    const std::size_t take = nl == std::string_view::npos ? window.size() : nl + 1;
    line_.append(window.substr(0, take));
    bytes.remove_prefix(take);
    if (line_.size() > room) return done(fail(std::string("reply head too large")));
    if (nl == std::string_view::npos) continue;
    head_bytes_ += line_.size();
    const std::string line = std::exchange(line_, {});
    if (auto outcome = take_line(line)) return outcome;
  }
  return std::nullopt;
}

Result<GatewayReply> GatewayReplyReader::finish() {
  if (stage_ == Stage::done) return fail(std::string("reply already read"));
  stage_ = Stage::done;
  return fail(std::string(kEndedEarly));
}

std::optional<Result<GatewayReply>> GatewayReplyReader::take_line(std::string_view line) {
  if (stage_ == Stage::status) {
    const auto status = status_of(line);
    if (!status) return done(fail(std::string("malformed status line")));
    reply_.status = *status;
    stage_ = Stage::headers;
    return std::nullopt;
  }
  if (line == "\r\n" || line == "\n") return head_ended();
  if (reply_.headers.size() >= kMaxReplyHeaderLines) return done(fail(std::string("reply head too large")));
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return done(fail(std::string("malformed header line")));
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_white_space(line.substr(colon + 1));
  if (trim_white_space(name).size() != name.size()) return done(fail(std::string("malformed header line")));
  if (ascii_iequals(name, "content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
        (content_length_ && *content_length_ != length)) {
      return done(fail(std::string("invalid Content-Length")));
    }
    content_length_ = length;
  } else if (ascii_iequals(name, "transfer-encoding")) {
    chunked_ = true;
  }
  reply_.headers.emplace_back(std::string(name), std::string(value));
  return std::nullopt;
}

std::optional<Result<GatewayReply>> GatewayReplyReader::head_ended() {
  // The gateway counts every body; a body the reader would have to find the end of is
  // not its answer.
  if (chunked_) return done(fail(std::string("chunked reply")));
  if (!content_length_) return done(fail(std::string("reply without Content-Length")));
  if (*content_length_ > max_body_) {
    return done(fail("reply body over " + std::to_string(max_body_) + " bytes"));
  }
  if (*content_length_ == 0) return done(std::move(reply_));
  reply_.body.reserve(static_cast<std::size_t>(*content_length_));
  remaining_ = *content_length_;
  stage_ = Stage::body;
  return std::nullopt;
}

}  // namespace tavo::app::mcp
