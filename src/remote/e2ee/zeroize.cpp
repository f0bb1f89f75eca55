#include "remote/e2ee/zeroize.hpp"

#include "base/crypto.hpp"

namespace tavo::remote::e2ee {

void zeroize_bytes(std::span<std::uint8_t> buffer) noexcept { secure_zero(buffer); }

void zeroize_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates, so the bytes past the end are wiped too.
  text.resize(text.capacity());
  secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

}  // namespace tavo::remote::e2ee
