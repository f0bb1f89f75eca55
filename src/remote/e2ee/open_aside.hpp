#pragma once
// A large record (see kRecordAsideBytes) opened on the encode pool, so that the caller's
// strand reads and answers meanwhile. The caller waits for it: records are still opened one
// at a time, in the order read, and nothing else may touch the record or the cipher until
// it returns.

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/e2ee/record.hpp"

namespace tavo::remote::e2ee {

/// `open.open_in_place(record)` on the encode pool; a failure of the pool is the open's.
boost::asio::awaitable<Result<TrpE2eeHalfCipher::OpenedView>> open_on_encode_pool(TrpE2eeHalfCipher& open,
                                                                                 std::span<std::uint8_t> record);

}  // namespace tavo::remote::e2ee
