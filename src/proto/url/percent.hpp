#pragma once
// Percent-encoding of URL components: query values and path segments of cloud, relay,
// QR-login and launch URLs.

#include <string>
#include <string_view>

namespace tavo::proto::url {

/// Every byte of `text` except ASCII letters, digits and "-", ".", "_", "~" becomes "%"
/// and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

/// "%" and two hexadecimal digits become that byte, "+" becomes a space, everything else
/// (a malformed escape included) stays; invalid UTF-8 in the result becomes U+FFFD.
/// Never fails.
std::string percent_decode(std::string_view text);

}  // namespace tavo::proto::url
