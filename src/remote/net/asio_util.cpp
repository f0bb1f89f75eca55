#include "remote/net/asio_util.hpp"

#include <boost/asio/error.hpp>

namespace tavo::remote::net {

IoError io_error_from(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  IoErrorKind kind = IoErrorKind::other;
  if (ec == e::connection_refused) kind = IoErrorKind::connection_refused;
  else if (ec == e::connection_reset) kind = IoErrorKind::connection_reset;
  else if (ec == e::connection_aborted) kind = IoErrorKind::connection_aborted;
  else if (ec == e::timed_out) kind = IoErrorKind::timed_out;
  else if (ec == e::broken_pipe) kind = IoErrorKind::broken_pipe;
  else if (ec == e::access_denied || ec == e::no_permission) kind = IoErrorKind::permission_denied;
  else if (ec == e::address_in_use || ec == boost::system::errc::address_not_available)
    kind = IoErrorKind::addr_not_available;
  else if (ec == e::eof) kind = IoErrorKind::unexpected_eof;
  else if (ec == e::invalid_argument) kind = IoErrorKind::invalid_input;
  return IoError{kind, ec.message()};
}

}  // namespace tavo::remote::net
