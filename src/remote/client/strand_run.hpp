#pragma once
// Running a connect step on the connection's strand, with exceptions (a cancelled wait
// awaited again) turned into error values so none crosses the public functions.

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "base/run_on.hpp"

namespace tavo::remote::client::detail {

namespace asio = boost::asio;

template <class T>
asio::awaitable<Result<T>> run_on_strand(asio::any_io_executor strand, asio::awaitable<Result<T>> body) {
  // Optional: the spawn needs a default value for its own failure path.
  auto guarded = [](asio::awaitable<Result<T>> b) -> asio::awaitable<std::optional<Result<T>>> {
    try {
      co_return co_await std::move(b);
    } catch (const std::exception& e) {
      co_return fail(std::string("connect aborted: ") + e.what());
    }
  };
  auto out = co_await run_on(strand, guarded(std::move(body)));
  if (!out) co_return fail("connect aborted");
  co_return std::move(*out);
}

}  // namespace tavo::remote::client::detail
