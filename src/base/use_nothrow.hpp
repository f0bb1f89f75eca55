#pragma once
// The completion token of every awaited Asio operation that reports its error as a value:
// the operation yields (error_code, values...) instead of throwing. Only the two small Asio
// headers it needs, so any file may include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tavo
