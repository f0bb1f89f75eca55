#pragma once
// How a file transfer paces its chunks from what it carried lately, shared by the upload
// and the download: a chunk holds about a set time of that (so on a slow link a chunk stays
// short beside the picture and the input that share the connection, and on a fast one it is
// large, with few fixed costs per byte), and the chunks sent or asked for ahead hold no more
// than a set time of it, beyond a least few and within a most.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavo::remote::client {

struct TransferPace {
  std::chrono::milliseconds chunk_time;  // what one chunk holds of the rate
  std::uint64_t least_chunk = 0;         // chunks are whole multiples of it, at least one
  std::uint64_t most_chunk = 0;
  std::chrono::milliseconds ahead_time;  // what the chunks ahead hold of the rate
  std::size_t least_ahead = 0;           // chunks ahead whatever the rate
  std::size_t most_ahead = 0;
};

/// The length of the next chunk, `bytes` having been carried over `span`: `pace.least_chunk`
/// while nothing has.
std::uint64_t paced_chunk_length(const TransferPace& pace, std::uint64_t bytes, std::chrono::steady_clock::duration span);

/// Whether one more chunk of `length` may go ahead now, `ahead` bytes in `chunks` chunks
/// being ahead already, `bytes` having been carried over `span`.
bool paced_may_go_ahead(const TransferPace& pace, std::uint64_t ahead, std::size_t chunks, std::uint64_t length,
                        std::uint64_t bytes, std::chrono::steady_clock::duration span);

}  // namespace tavo::remote::client
