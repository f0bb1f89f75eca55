/*
 * Turns raw request bytes into a route and a body, and a status and body into reply bytes.
 * `QrRequestReader` gathers the bytes: `commit` looks for the end of the head, lets
 * `declared_qr_body_length` read the length once, and reports when the request is complete or
 * cannot be. The caller then passes `request_line()` to `route_qr_request_line` and formats its
 * answer with `qr_http_json_reply`. The string views point into the reader's buffer, so they last
 * only as long as the reader.
 */
#include "app/qr_login/desktop_lan_request.hpp"

#include <algorithm>
#include <charconv>

namespace tavo::app {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kVersion = " HTTP/1.1";

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::uint64_t read_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // The digit check rejects a second sign or trailing text before parsing: "+12" gives 12, while
  // "++12" and "12x" give 0.
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc{} && end == value.data() + value.size() ? n : 0;
}

std::string_view reason_of(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

QrRoute route_qr_request_line(std::string_view line) {
  if (line == "POST /qr/scan HTTP/1.1") return QrRoute::scan;
  if (line == "POST /qr/confirm HTTP/1.1") return QrRoute::confirm;
  constexpr std::string_view kOptions = "OPTIONS ";
  // The size test stops the prefix and suffix from sharing a space. "OPTIONS HTTP/1.1" has 16
  // characters and passes both other tests, but 8 + 9 = 17, so the subtraction below would wrap.
  if (line.starts_with(kOptions) && line.ends_with(kVersion) && line.size() > kOptions.size() + kVersion.size()) {
    const auto target = line.substr(kOptions.size(), line.size() - kOptions.size() - kVersion.size());
    if (target.find_first_of(" \t") == std::string_view::npos) return QrRoute::options;
  }
  return QrRoute::not_found;
}

std::uint64_t declared_qr_body_length(std::string_view head) {
  std::uint64_t length = 0;
  while (!head.empty()) {
    const auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignoring_case(trim_ascii(line.substr(0, colon)), "content-length")) {
      length = read_length(trim_ascii(line.substr(colon + 1)));
    }
  }
  return length;
}

std::string qr_http_json_reply(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_of(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

QrRequestReader::Step QrRequestReader::commit(std::size_t n) {
  const std::size_t before = filled_;
  filled_ = std::min(buffer_.size(), filled_ + n);
  if (head_length_ == 0) {
    // The head's end may be split between two reads, so the search steps back three bytes: with
    // 100 bytes held before, it starts at 97.
    const std::size_t from = before >= kHeadEnd.size() - 1 ? before - (kHeadEnd.size() - 1) : 0;
    const auto at = bytes(from, filled_).find(kHeadEnd);
    if (at != std::string_view::npos) {
      head_length_ = from + at + kHeadEnd.size();
      declared_ = declared_qr_body_length(bytes(0, head_length_));
      // Compared without adding: a declared length near 2^64 must not wrap around.
      if (declared_ > buffer_.size() - head_length_) return Step::too_long;
    }
  }
  // Tested before the full-buffer case, so a request that fills the buffer exactly is still ready.
  // The subtraction cannot wrap, as `head_length_` never exceeds `filled_`.
  if (head_length_ != 0 && filled_ - head_length_ >= declared_) return Step::ready;
  if (filled_ == buffer_.size()) return Step::drop;
  return Step::more;
}

std::string_view QrRequestReader::request_line() const {
  std::string_view line = bytes(0, head_length_);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view QrRequestReader::body() const {
  // After an early close the body may be short: with a head of 80, 100 bytes held and 50 declared,
  // min(50, 20) ends the view at 100.
  const std::size_t end = head_length_ + static_cast<std::size_t>(
                                             std::min<std::uint64_t>(declared_, filled_ - head_length_));
  return bytes(head_length_, end);
}

}  // namespace tavo::app
