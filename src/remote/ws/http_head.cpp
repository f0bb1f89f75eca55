#include "remote/ws/http_head.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::remote::ws {
namespace {

std::unexpected<net::IoError> bad_head(std::string message) {
  return net::io_fail(net::IoErrorKind::invalid_data, std::move(message));
}

}  // namespace

HttpHeadParser::HttpHeadParser(std::vector<std::string> wanted, std::string count_error)
    : wanted_(std::move(wanted)),
      values_(wanted_.size()),
      counts_(wanted_.size()),
      count_error_(std::move(count_error)) {}

net::IoResult<std::size_t> HttpHeadParser::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (!done_ && used < bytes.size()) {
    const auto rest = bytes.subspan(used);
    const auto lf = std::find(rest.begin(), rest.end(), std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - rest.begin()) + (lf != rest.end() ? 1 : 0);
    if (line_.size() + take > kHttpLineMax) return bad_head("HTTP upgrade header line exceeds limit");
    line_.append(reinterpret_cast<const char*>(rest.data()), take);
    used += take;
    if (lf == rest.end()) break;
    if (auto r = end_line(); !r) return std::unexpected(std::move(r.error()));
  }
  return used;
}

net::IoResult<void> HttpHeadParser::finish() {
  if (done_) return {};
  // A partial line at the end still counts; with nothing at all the first line is empty.
  if (!line_.empty() || lines_ == 0) {
    if (auto r = end_line(); !r) return r;
  }
  done_ = true;
  return {};
}

net::IoResult<void> HttpHeadParser::end_line() {
  if (!is_valid_utf8(line_)) return bad_head("invalid UTF-8 in HTTP header");
  std::string line = std::move(line_);
  line_.clear();
  const std::size_t index = lines_++;
  if (index == 0) {
    first_line_ = std::move(line);
    if (first_line_check_) {
      if (auto error = first_line_check_(first_line_)) return std::unexpected(std::move(*error));
    }
    return {};
  }
  if (line == "\n" || line == "\r\n") {
    done_ = true;
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    const std::string_view name = trim_white_space(std::string_view(line).substr(0, colon));
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (ascii_iequals(name, wanted_[i])) {
        values_[i] = std::string(trim_white_space(std::string_view(line).substr(colon + 1)));
        ++counts_[i];
      }
    }
  }
  if (index >= kHttpMaxHeaderLines) return bad_head(count_error_);
  return {};
}

std::optional<std::string_view> HttpHeadParser::header(std::string_view lower_name) const {
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (wanted_[i] == lower_name && values_[i]) return std::string_view(*values_[i]);
  }
  return std::nullopt;
}

std::size_t HttpHeadParser::count(std::string_view lower_name) const {
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (wanted_[i] == lower_name) return counts_[i];
  }
  return 0;
}

}  // namespace tavo::remote::ws
