// The one place where Asio and Beast are compiled (separate compilation keeps every
// other file down to declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
