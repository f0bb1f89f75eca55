#include "base/strand_check.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavo {

namespace asio = boost::asio;

bool running_on_strand(const asio::any_io_executor& ex) noexcept {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->running_in_this_thread();
  return true;
}

#ifndef NDEBUG
void check_on_strand(const asio::any_io_executor& strand, const char* what) noexcept {
  if (running_on_strand(strand)) return;
  std::fprintf(stderr, "tavo: %s touched off its strand\n", what);
  std::abort();
}
#endif

}  // namespace tavo
