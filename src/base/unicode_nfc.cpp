#include "base/unicode_nfc.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace tavo {
namespace {

// The UTF-16 copies of a text (a PIN on its way to being compared), wiped before they are
// freed, whichever way the conversion ends.
struct WipedUnits {
  std::vector<UChar> units;
  explicit WipedUnits(std::size_t n) : units(n) {}
  WipedUnits(const WipedUnits&) = delete;
  WipedUnits& operator=(const WipedUnits&) = delete;
  ~WipedUnits() { secure_zero({reinterpret_cast<std::uint8_t*>(units.data()), units.size() * sizeof(UChar)}); }
  UChar* data() { return units.data(); }
  std::size_t size() const { return units.size(); }
};

}  // namespace

std::string to_nfc(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
  if (!is_valid_utf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  // Each UTF-8 byte gives at most one UTF-16 unit.
  WipedUnits wide(text.size());
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Composition may still grow a text (a few characters decompose under NFC): ask first.
  int32_t composed_length = unorm2_normalize(nfc, wide.data(), wide_length, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  status = U_ZERO_ERROR;
  WipedUnits composed(static_cast<std::size_t>(composed_length) + 1);
  composed_length = unorm2_normalize(nfc, wide.data(), wide_length, composed.data(),
                                     static_cast<int32_t>(composed.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  int32_t out_length = 0;
  u_strToUTF8(nullptr, 0, &out_length, composed.data(), composed_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_length), '\0');
  u_strToUTF8(out.data(), out_length, &out_length, composed.data(), composed_length, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    secure_zero({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return std::string(text);
  }
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace tavo
