#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo {

/// Lower-case hexadecimal of `bytes`.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

/// The bytes of a hexadecimal text (either case). An odd length or a character
/// that is not a hex digit is an error naming its offset; nothing is returned then.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tavo
