#include "remote/net/io_error.hpp"

namespace tavo::remote::net {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::invalid_input: return "invalid_input";
    case IoErrorKind::invalid_data: return "invalid_data";
    case IoErrorKind::timed_out: return "timed_out";
    case IoErrorKind::unexpected_eof: return "unexpected_eof";
    case IoErrorKind::connection_refused: return "connection_refused";
    case IoErrorKind::connection_reset: return "connection_reset";
    case IoErrorKind::connection_aborted: return "connection_aborted";
    case IoErrorKind::broken_pipe: return "broken_pipe";
    case IoErrorKind::permission_denied: return "permission_denied";
    case IoErrorKind::addr_not_available: return "addr_not_available";
    case IoErrorKind::other: return "other";
  }
  return "other";
}

}  // namespace tavo::remote::net
