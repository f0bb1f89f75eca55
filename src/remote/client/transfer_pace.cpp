/*
 * Turns the bytes carried over a recent span into a rate, and from that rate sizes the next chunk
 * and limits how much may be under way. Both functions are pure, so the caller keeps the
 * measurements and the counts.
 */
#include "remote/client/transfer_pace.hpp"

#include <algorithm>

namespace tavo::remote::client {
namespace {

// Bytes a second, 0 while nothing was carried.
double rate_of(std::uint64_t bytes, std::chrono::steady_clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  // The guard also avoids dividing by a zero span.
  return bytes == 0 || seconds <= 0 ? 0 : static_cast<double>(bytes) / seconds;
}

double seconds_of(std::chrono::milliseconds t) { return std::chrono::duration<double>(t).count(); }

}  // namespace

std::uint64_t paced_chunk_length(const TransferPace& pace, std::uint64_t bytes, std::chrono::steady_clock::duration span) {
  // With 1,000,000 bytes in 2 s, a chunk time of 250 ms and a least chunk of 16,384, the length is
  // 125,000, cut to 7 multiples: 114,688.
  const double length = rate_of(bytes, span) * seconds_of(pace.chunk_time);
  // The cap is applied as a double, before the cast, since a huge rate might not fit the integer.
  // The least chunk must not be zero, as it divides below.
  const double most = static_cast<double>(pace.most_chunk);
  // Whole multiples of the least, so that lengths stay few.
  const auto whole = static_cast<std::uint64_t>(std::min(length, most)) / pace.least_chunk * pace.least_chunk;
  // Lifts a rounded-down 0 to the least chunk; this needs least_chunk <= most_chunk.
  return std::clamp(whole, pace.least_chunk, pace.most_chunk);
}

bool paced_may_go_ahead(const TransferPace& pace, std::uint64_t ahead, std::size_t chunks, std::uint64_t length,
                        std::uint64_t bytes, std::chrono::steady_clock::duration span) {
  // The upper count is tested first, so it wins over the least count and over any rate.
  if (chunks >= pace.most_ahead) return false;
  if (chunks < pace.least_ahead) return true;
  // At 500,000 bytes/s and an ahead time of 1 s, 400,000 bytes ahead admit another 100,000 but not
  // 100,001.
  return static_cast<double>(ahead) + static_cast<double>(length) <= rate_of(bytes, span) * seconds_of(pace.ahead_time);
}

}  // namespace tavo::remote::client
