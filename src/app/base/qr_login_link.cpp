#include "app/base/qr_login_link.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::app {

bool is_qr_login_link(std::string_view text) {
  if (!text.starts_with(kQrLoginLinkPrefix) || text.size() > kQrLoginLinkMaxBytes) return false;
  // The desktop percent-encodes every value; a raw control character is no code of ours.
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  return !control && is_valid_utf8(text);
}

}  // namespace tavo::app
