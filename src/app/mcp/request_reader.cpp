#include "app/mcp/request_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/utf8.hpp"

namespace tavo::app::mcp {
namespace {

constexpr std::string_view kLineTooLong = "HTTP line exceeds maximum byte bound";
constexpr std::string_view kNotUtf8 = "invalid UTF-8 in HTTP line";
constexpr std::string_view kBadChunkSize = "invalid chunk size";
constexpr std::string_view kTooManyTrailers = "too many chunked trailer lines";
constexpr std::string_view kBodyEndedEarly = "HTTP body ended early";
constexpr std::string_view kAlreadyRead = "HTTP request already read";

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two white-space separated tokens of `line`.
std::pair<std::string_view, std::string_view> two_tokens(std::string_view line) {
  std::string_view tokens[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    tokens[found++] = line.substr(start, i - start);
  }
  return {tokens[0], tokens[1]};
}

// An unsigned number in `base` that may start with one "+"; none for anything else,
// an overflow included.
std::optional<std::uint64_t> unsigned_number(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> cleaned_session_id(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (out.size() == kMaxSessionIdChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

McpHttpRequestReader::McpHttpRequestReader() { line_.reserve(512); }

std::size_t McpHttpRequestReader::line_bound() const {
  switch (stage_) {
    case Stage::request_line: return kMaxRequestLineBytes;
    case Stage::headers: return kMaxHeadBytes - head_bytes_;
    case Stage::chunk_size: return kMaxChunkSizeLineBytes;
    case Stage::chunk_end: return kMaxChunkEndLineBytes;
    case Stage::trailers: return kMaxTrailerLineBytes;
    default: return 0;
  }
}

McpHttpRequestReader::Step McpHttpRequestReader::finished(Result<ParsedHttpIncoming> outcome) {
  stage_ = Stage::done;
  return outcome;
}

std::optional<Result<ParsedHttpIncoming>> McpHttpRequestReader::feed(std::string_view bytes) {
  if (stage_ == Stage::done) return fail(std::string(kAlreadyRead));
  std::size_t at = 0;
  auto step = feed_bytes(bytes, at);
  consumed_ = at;
  return step;
}

McpHttpRequestReader::Step McpHttpRequestReader::feed_bytes(std::string_view bytes, std::size_t& at) {
  while (at < bytes.size()) {
    if (stage_ == Stage::body || stage_ == Stage::chunk_data) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
      request_.body.append(bytes.substr(at, take));
      at += take;
      remaining_ -= take;
      if (remaining_ == 0) {
        if (stage_ == Stage::body) return finished(std::move(request_));
        stage_ = Stage::chunk_end;
      }
      continue;
    }
    // A line is never held beyond its bound plus the byte that proves it too long.
    const std::size_t bound = line_bound();
    const std::string_view window = bytes.substr(at, bound + 1 - line_.size());
    const std::size_t nl = window.find('\n');
    const std::size_t take = nl == std::string_view::npos ? window.size() : nl + 1;
    line_.append(window.substr(0, take));
    at += take;
    if (line_.size() > bound) return finished(fail(std::string(kLineTooLong)));
    if (nl == std::string_view::npos) continue;
    std::string line = std::move(line_);
    line_.clear();
    if (auto step = take_line(line)) return step;
  }
  return std::nullopt;
}

Result<ParsedHttpIncoming> McpHttpRequestReader::finish() {
  if (auto step = end_of_input()) return std::move(*step);
  return fail(std::string(kAlreadyRead));
}

McpHttpRequestReader::Step McpHttpRequestReader::end_of_input() {
  // A last line without its line feed is still a line.
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (auto step = take_line(line)) return step;
  }
  switch (stage_) {
    case Stage::request_line: return finished(ParsedHttpIncoming{McpHttpClosed{}});
    case Stage::headers: {
      if (auto step = head_ended()) return step;
      return finished(fail(std::string(kBodyEndedEarly)));
    }
    case Stage::body:
    case Stage::chunk_data: return finished(fail(std::string(kBodyEndedEarly)));
    case Stage::chunk_size:
    case Stage::chunk_end:
    case Stage::trailers: return finished(std::move(request_));
    case Stage::done: return std::nullopt;
  }
  return std::nullopt;
}

McpHttpRequestReader::Step McpHttpRequestReader::take_line(std::string_view line) {
  if (!is_valid_utf8(line)) return finished(fail(std::string(kNotUtf8)));
  switch (stage_) {
    case Stage::request_line: return request_line(line);
    case Stage::headers: return header_line(line);
    case Stage::chunk_size: return chunk_size_line(line);
    case Stage::chunk_end: stage_ = Stage::chunk_size; return std::nullopt;
    case Stage::trailers: return trailer_line(line);
    default: return std::nullopt;
  }
}

McpHttpRequestReader::Step McpHttpRequestReader::request_line(std::string_view line) {
  const auto [method, path] = two_tokens(line);
  if (method.empty()) return finished(ParsedHttpIncoming{McpHttpMalformed{"EMPTY_REQUEST_LINE"}});
  request_.method = method;
  request_.path = path.empty() ? "/" : std::string(path);
  head_bytes_ = line.size();
  stage_ = Stage::headers;
  return std::nullopt;
}

McpHttpRequestReader::Step McpHttpRequestReader::header_line(std::string_view line) {
  if (is_blank_line(line)) return head_ended();
  ++header_lines_;
  head_bytes_ += line.size();
  if (header_lines_ > kMaxHeaderLines || head_bytes_ > kMaxHeadBytes) {
    return finished(ParsedHttpIncoming{McpHttpMalformed{"HEADERS_TOO_LARGE"}});
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trim_white_space(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (ascii_iequals(name, "host") || ascii_iequals(name, "origin")) {
      auto& slot = ascii_iequals(name, "host") ? request_.host : request_.origin;
      if (slot) request_.duplicate_host_or_origin = true;
      slot = std::string(value);
    } else if (ascii_iequals(name, "authorization")) {
      if (std::exchange(authorization_seen_, true)) {
        return finished(ParsedHttpIncoming{McpHttpMalformed{"DUPLICATE_AUTHORIZATION"}});
      }
      if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer "))) {
        request_.bearer_token = std::string(trim_white_space(value.substr(7)));
      }
    } else if (ascii_iequals(name, "transfer-encoding")) {
      if (ascii_lower(value).find("chunked") != std::string::npos) chunked_ = true;
    } else if (ascii_iequals(name, "content-length")) {
      const auto length = unsigned_number(value, 10);
      if (!length) return finished(ParsedHttpIncoming{McpHttpMalformed{"INVALID_CONTENT_LENGTH"}});
      content_length_ = *length;
    } else if (ascii_iequals(name, "mcp-session-id")) {
      if (auto id = cleaned_session_id(value)) request_.session_id = std::move(id);
    } else if (ascii_iequals(name, "tavo-health-nonce")) {
      if (value.size() == 32 && std::ranges::all_of(value, is_hex)) request_.health_nonce = std::string(value);
    } else if (ascii_iequals(name, "tavo-one-time-pin")) {
      request_.one_time_pin = std::string(value);
    }
  }
  if (head_bytes_ >= kMaxHeadBytes) return finished(ParsedHttpIncoming{McpHttpMalformed{"HEADERS_TOO_LARGE"}});
  return std::nullopt;
}

McpHttpRequestReader::Step McpHttpRequestReader::head_ended() {
  if (request_.method != "POST") return finished(std::move(request_));
  if (chunked_) {
    stage_ = Stage::chunk_size;
    return std::nullopt;
  }
  const std::uint64_t length = content_length_.value_or(0);
  if (length > kMaxBodyBytes) {
    return finished(ParsedHttpIncoming{McpHttpTooLarge{std::string(kMessageTooLargeText), request_.session_id}});
  }
  if (length == 0) return finished(std::move(request_));
  request_.body.reserve(static_cast<std::size_t>(length));
  remaining_ = length;
  stage_ = Stage::body;
  return std::nullopt;
}

McpHttpRequestReader::Step McpHttpRequestReader::chunk_size_line(std::string_view line) {
  std::string_view size_text = line.substr(0, line.find(';'));
  size_text = trim_white_space(size_text);
  if (size_text.empty()) return std::nullopt;  // a blank size line is skipped
  const auto size = unsigned_number(size_text, 16);
  if (!size) return finished(fail(std::string(kBadChunkSize)));
  if (*size == 0) {
    stage_ = Stage::trailers;
    return std::nullopt;
  }
  if (*size > kMaxBodyBytes - request_.body.size()) {
    return finished(ParsedHttpIncoming{McpHttpTooLarge{std::string(kMessageTooLargeText), request_.session_id}});
  }
  remaining_ = *size;
  stage_ = Stage::chunk_data;
  return std::nullopt;
}

McpHttpRequestReader::Step McpHttpRequestReader::trailer_line(std::string_view line) {
  if (is_blank_line(line)) return finished(std::move(request_));
  if (++trailer_lines_ > kMaxTrailerLines) return finished(fail(std::string(kTooManyTrailers)));
  return std::nullopt;
}

}  // namespace tavo::app::mcp
