#pragma once
// Transport failures: a kind that callers may branch on, and a fixed English message that
// callers embed in their own texts ("failed to connect to {address}: {message}").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::remote::net {

enum class IoErrorKind : std::uint8_t {
  invalid_input,
  invalid_data,
  timed_out,
  unexpected_eof,
  connection_refused,
  connection_reset,
  connection_aborted,
  broken_pipe,
  permission_denied,
  addr_not_available,
  other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected<IoError>(IoError{kind, std::move(message)});
}

/// The kind's name as tests and logs print it ("timed_out").
std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace tavo::remote::net
