#pragma once
// The strength rule for the static security PIN that protects a host.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::proto::pin {

/// The PIN trimmed of white space (letter case kept) when it is 8 to 64 bytes, holds no
/// white space, mixes at least two of ASCII letters, ASCII digits and symbols, and is not
/// a common weak PIN; otherwise the error text shown to the user.
Result<std::string> validate_strong_security_pin(std::string_view pin);

}  // namespace tavo::proto::pin
