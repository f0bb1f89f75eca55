#include "base/strand_check.hpp"
#include "base/fresh_strand.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavo {

namespace asio = boost::asio;

namespace {

// The runtime's executor as an operation holds it: tracking outstanding work.
using TrackedIo = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

}  // namespace

bool running_on_strand(const asio::any_io_executor& ex) noexcept {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<TrackedIo>>()) return s->running_in_this_thread();
  return true;
}

bool is_strand(const asio::any_io_executor& ex) noexcept {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<TrackedIo>>() != nullptr ||
         ex.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr;
}

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  // Strands nest only so deep here; each step looks one layer further down.
  for (int depth = 0; depth < 8; ++depth) {
    if (const auto* s = base.target<asio::strand<asio::any_io_executor>>()) {
      base = s->get_inner_executor();
    } else if (const auto* s = base.target<asio::strand<asio::io_context::executor_type>>()) {
      base = s->get_inner_executor();
    } else if (const auto* s = base.target<asio::strand<TrackedIo>>()) {
      base = s->get_inner_executor();
    } else if (const auto* s = base.target<asio::strand<asio::thread_pool::executor_type>>()) {
      base = s->get_inner_executor();
    } else {
      break;
    }
  }
  if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(io->context().get_executor());
  if (const auto* io = base.target<TrackedIo>()) return asio::make_strand(io->context().get_executor());
  if (const auto* pool = base.target<asio::thread_pool::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(base);
}

#ifdef TAVO_STRAND_CHECKS
StrandCheck::StrandCheck(const char* what) : what_(what) {}

StrandCheck::StrandCheck(const asio::any_io_executor& strand, const char* what)
    : strand_(std::make_shared<const asio::any_io_executor>(strand)), what_(what) {}

void StrandCheck::bind(const asio::any_io_executor& strand) {
  strand_ = std::make_shared<const asio::any_io_executor>(strand);
}

bool StrandCheck::bound() const noexcept { return strand_ != nullptr; }

void StrandCheck::check_bound() const noexcept {
  if (running_on_strand(*strand_)) return;
  std::fprintf(stderr, "tavo: %s touched off its strand\n", what_);
  std::abort();
}
#endif

}  // namespace tavo
