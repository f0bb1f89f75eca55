#pragma once
// The head of an HTTP/1.1 upgrade request or response, read line by line within strict
// limits from bytes split at any point: a first line, then header lines up to a blank
// line. Only the headers a caller asks for are kept (the last value of each, and how often
// each came); the rest is skipped, so memory stays bounded whatever the peer sends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/net/io_error.hpp"

namespace tavo::remote::ws {

/// A line, counted up to and including its line feed.
inline constexpr std::size_t kHttpLineMax = 8192;
/// Lines after the first one, the blank line that ends the head included.
inline constexpr std::size_t kHttpMaxHeaderLines = 64;

class HttpHeadParser {
 public:
  /// `wanted`: header names to keep, in lower case. `count_error`: the message when the
  /// head has too many lines.
  HttpHeadParser(std::vector<std::string> wanted, std::string count_error);

  /// Takes bytes of the head; answers how many it used (it stops right after the blank
  /// line, leaving what follows to the caller). Errors (invalid_data): "HTTP upgrade
  /// header line exceeds limit", "invalid UTF-8 in HTTP header", the count error.
  net::IoResult<std::size_t> feed(std::span<const std::uint8_t> bytes);

  /// The stream ended: a partial line counts as the last line, and the head is complete
  /// (an empty first line when nothing came). Errors as for feed().
  net::IoResult<void> finish();

  /// Checks the first line as soon as it is complete (also when the stream ended before
  /// it); an error returned here ends the head at once.
  void set_first_line_check(std::function<std::optional<net::IoError>(std::string_view)> check) {
    first_line_check_ = std::move(check);
  }

  bool done() const { return done_; }
  /// Lines completed so far (the first line included): each new one restarts its clock.
  std::size_t lines() const { return lines_; }
  /// The first line as received, line end included (empty when the stream ended first).
  const std::string& first_line() const { return first_line_; }
  /// The last value of a wanted header, trimmed; none when absent.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  /// How many lines of the head carried a wanted header (0 when absent): a header that
  /// may appear once is ambiguous when it came twice.
  std::size_t count(std::string_view lower_name) const;

 private:
  net::IoResult<void> end_line();

  std::vector<std::string> wanted_;
  std::vector<std::optional<std::string>> values_;
  std::vector<std::size_t> counts_;
  std::string count_error_;
  std::function<std::optional<net::IoError>(std::string_view)> first_line_check_;
  std::string line_;
  std::string first_line_;
  std::size_t lines_ = 0;
  bool done_ = false;
};

}  // namespace tavo::remote::ws
