#pragma once
// The codes in front of an error text. Hosts wrap a coded text in reply codes of their own
// ("key_combo_failed: CAPABILITY_UNSUPPORTED: ..."), so a caller that matches a code looks
// at each of them, not only the first.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tavo {

/// How many codes `leading_error_codes` reads.
inline constexpr std::size_t kMaxLeadingErrorCodes = 4;

/// The text after its first code and colon, without the white space around it; none when
/// it begins with no code. A code here is a letter, then letters of either case, digits
/// and '_' up to the colon.
std::optional<std::string_view> after_error_code(std::string_view error_text);

/// The codes an error text begins with, outermost first ("scope_denied: TERMINAL_DISABLED:
/// ..." gives both), at most kMaxLeadingErrorCodes; the views point into `error_text`.
std::vector<std::string_view> leading_error_codes(std::string_view error_text);

/// Whether `code` (compared without regard to ASCII case) is among the leading codes.
bool has_leading_error_code(std::string_view error_text, std::string_view code);

}  // namespace tavo
