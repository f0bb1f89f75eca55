// The frame reader over any bytes, split at every point: the frames and the error that
// come out must not depend on how the bytes arrived, and the stateless reader must never
// drop bytes it could not use yet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/ws/frame.hpp"

namespace {

using tavo::remote::ws::WsFragmentState;
using tavo::remote::ws::WsLimits;
using tavo::remote::ws::WsReadBuffer;

constexpr std::size_t kAllSplitsUpTo = 1024;

std::string outcome(const tavo::remote::ws::WsParse& p) {
  if (!p) return "E" + p.error().message;
  return std::to_string(static_cast<int>((*p)->kind)) + ":" + (*p)->payload;
}

/// Feeds `data` in the pieces that end at `cuts`; the outcomes up to the first error.
std::vector<std::string> read_split(const std::uint8_t* data, std::size_t /*size*/,
                                    const std::vector<std::size_t>& cuts, const WsLimits& limits) {
  WsReadBuffer buffer;
  WsFragmentState state;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    buffer.append({data + at, cut - at});
    at = cut;
    for (;;) {
      auto p = try_pop_ws_frame_stateful(buffer, state, limits);
      if (p && !*p) break;
      out.push_back(outcome(p));
      if (!p) return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the caller's limits: the protocol's, or a small pre-login one; and
  // whether the reader is a server's that takes masked client frames only.
  WsLimits limits = (data[0] & 1) ? WsLimits{.max_frame = 64, .max_message = 200} : WsLimits{};
  limits.masked_only = (data[0] & 2) != 0;
  ++data;
  --size;
  const auto whole = read_split(data, size, {size}, limits);
  const std::size_t step = size <= kAllSplitsUpTo ? 1 : size / 97 + 1;
  for (std::size_t cut = 0; cut <= size; cut += step) {
    if (read_split(data, size, {cut, size}, limits) != whole) __builtin_trap();
  }
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i <= size && size <= kAllSplitsUpTo; ++i) bytewise.push_back(i);
  if (size <= kAllSplitsUpTo && read_split(data, size, bytewise, limits) != whole) __builtin_trap();

  // The stateless reader: a "need more" answer leaves every byte in place.
  WsReadBuffer buffer;
  buffer.append({data, size});
  for (int guard = 0; guard < 100000; ++guard) {
    const std::size_t before = buffer.size();
    auto p = try_pop_ws_frame(buffer, limits);
    if (p && !*p) {
      if (buffer.size() != before) __builtin_trap();
      break;
    }
    if (!p) break;
    if (buffer.size() >= before) __builtin_trap();  // a frame always consumes bytes
  }
  return 0;
}
