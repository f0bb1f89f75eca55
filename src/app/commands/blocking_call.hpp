#pragma once
// One blocking platform call of a command body, run on the runtime's blocking pool and
// awaited. A call that throws is the failed join of that call: its description becomes
// the command's error text instead of escaping the body.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "base/result.hpp"

namespace tavo::app::commands {

/// "blocking task failed: <what>": the answer of a blocking call that threw.
inline std::string failed_join(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
    return "blocking task failed: unknown error";
  }
}

/// `fn()` on the blocking pool; its value, or the failed-join text when it threw. The text
/// is made on the pool's thread: the exception never crosses threads.
template <class Fn>
boost::asio::awaitable<Result<std::invoke_result_t<Fn>>> join_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  co_return co_await run_blocking([fn = std::move(fn)]() mutable -> Result<R> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return Result<void>{};
      } else {
        return fn();
      }
    } catch (...) {
      return std::unexpected(failed_join(std::current_exception()));
    }
  });
}

}  // namespace tavo::app::commands
