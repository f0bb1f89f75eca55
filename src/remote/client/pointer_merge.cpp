#include "remote/client/pointer_merge.hpp"

#include <algorithm>
#include <limits>

#include "proto/wire/le.hpp"
#include "proto/wire/packet.hpp"

namespace tavo::remote::client {
namespace {

constexpr std::size_t kPointerSize = 11;

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool is_pointer_packet(std::span<const std::uint8_t> packet) {
  return packet.size() == kPointerSize &&
         packet[0] == proto::wire::type_byte(proto::wire::PacketType::InputPointer);
}

bool try_coalesce_pointer_mouse(std::span<std::uint8_t> held, std::span<const std::uint8_t> next) {
  if (!is_pointer_packet(held) || !is_pointer_packet(next)) return false;
  if (held[1] != next[1] || held[2] != next[2]) return false;
  namespace le = proto::wire::le;
  if (held[1] == 0) {
    std::copy(next.begin() + 3, next.end(), held.begin() + 3);
    return true;
  }
  for (std::size_t at : {std::size_t{3}, std::size_t{7}}) {
    const auto a = static_cast<std::int32_t>(le::u32(held.data() + at));
    const auto b = static_cast<std::int32_t>(le::u32(next.data() + at));
    le::put32(held.data() + at, static_cast<std::uint32_t>(saturating_add(a, b)));
  }
  return true;
}

}  // namespace tavo::remote::client
