#pragma once
// Small helpers for the packet tests: packets written as hex, errors as display texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "proto/wire/packet.hpp"

namespace tavo::proto::wire::wire_test {

/// A hex text without the blanks that group its fields.
inline std::string compact(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out += c;
  }
  return out;
}

/// The bytes of a hex text; blanks are ignored so that fields can be grouped.
inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  auto bytes = hex_decode(compact(hex));
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

/// The display text of a failed decode, or "ok".
template <class T>
std::string error_text(const WireResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

/// `n` bytes starting with `type`, the rest counting up from 1.
inline std::vector<std::uint8_t> packet_of(std::uint8_t type, std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i);
  if (n > 0) p[0] = type;
  return p;
}

/// `packet` with the little-endian `value` of `width` bytes written at `offset`.
inline std::vector<std::uint8_t> with(std::vector<std::uint8_t> packet, std::size_t offset,
                                      std::uint64_t value, std::size_t width = 1) {
  for (std::size_t i = 0; i < width; ++i) packet.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  return packet;
}

/// One decoder given one packet: the detail of the error it must give, or "" to decode.
struct DecodeCase {
  const char* name;
  std::string (*decode)(const std::vector<std::uint8_t>&);
  std::vector<std::uint8_t> packet;
  std::string detail;
};

inline void expect_decodes(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.packet),
              c.detail.empty() ? std::string("ok") : "invalid TRP wire packet: " + c.detail);
  }
}

}  // namespace tavo::proto::wire::wire_test
