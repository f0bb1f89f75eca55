/*
 * Runs one in-place record opening on the encode pool and returns its result to the awaiting
 * coroutine.
 */
#include "remote/e2ee/open_aside.hpp"

#include <exception>
#include <string>

#include "base/blocking.hpp"

namespace tavo::remote::e2ee {

boost::asio::awaitable<Result<TrpE2eeHalfCipher::OpenedView>> open_on_encode_pool(TrpE2eeHalfCipher& open,
                                                                                 std::span<std::uint8_t> record) {
  try {
    // The cipher is captured by reference because a successful open must advance the caller's own
    // counter.
    co_return co_await run_encoding([&open, record] { return open.open_in_place(record); });
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
}

}  // namespace tavo::remote::e2ee
