#include "core/storage_profile.hpp"

#include <array>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::core {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::unexpected<TavoError> invalid_value(std::string_view field, std::string_view value, std::string_view after) {
  return fail(TavoError::invalid_config("Invalid `" + std::string(field) + "` " + json::quoted_debug(value) +
                                        std::string(after)));
}

}  // namespace

std::string generate_luhn_imei(std::uint64_t seed) {
  std::uint64_t state = seed ^ 0x5a5a12349e3779b9ULL;
  std::array<int, 15> digits{8, 6, 7, 1, 3, 9};
  for (std::size_t k = 6; k < 14; ++k) {
    state = state * 0x5851f42d4c957f2dULL + 1;
    digits[k] = static_cast<int>((state >> 32) % 10);
  }
  int sum = 0;
  for (std::size_t k = 0; k < 14; ++k) {
    int d = digits[k];
    if (k % 2 == 1) {  // positions 2, 4, ... counted from 1
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  digits[14] = (10 - sum % 10) % 10;
  std::string out;
  for (const int d : digits) out.push_back(static_cast<char>('0' + d));
  return out;
}

CoreResult<std::string> normalize_android_id(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return std::string();
  if (trimmed.size() != 16 || !std::all_of(trimmed.begin(), trimmed.end(), is_hex)) {
    return invalid_value("android_id", value, ": expected 16 hexadecimal characters (e.g. `9774d56d682e549c`)");
  }
  return ascii_lower(trimmed);
}

CoreResult<std::string> normalize_mac_address(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return std::string();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= trimmed.size(); ++k) {
    if (k == trimmed.size() || trimmed[k] == ':' || trimmed[k] == '-') {
      pieces.push_back(trimmed.substr(start, k - start));
      start = k + 1;
    }
  }
  const bool well_formed = pieces.size() == 6 && std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
                             return p.size() == 2 && is_hex(p[0]) && is_hex(p[1]);
                           });
  if (!well_formed) {
    return invalid_value("mac_address", value, ": expected 6 hex octets `XX:XX:XX:XX:XX:XX` (e.g. `02:00:00:00:00:01`)");
  }
  const auto low_nibble = static_cast<unsigned char>(pieces[0][1]);
  const int first_low = low_nibble <= '9' ? low_nibble - '0' : (low_nibble | 0x20) - 'a' + 10;
  if (first_low % 2 == 1) {
    return invalid_value("mac_address", value,
                         ": multicast MAC addresses (odd first octet) cannot be assigned to a NIC");
  }
  std::string out;
  for (const auto piece : pieces) {
    if (!out.empty()) out.push_back(':');
    out.append(ascii_lower(piece));
  }
  if (out == "00:00:00:00:00:00") {
    return fail(TavoError::invalid_config("Invalid `mac_address`: all-zero MAC `00:00:00:00:00:00` is reserved"));
  }
  return out;
}

std::string to_pretty_json(const VmDeviceProfile& profile) { return json::write_record_text_indented(profile); }

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::VmDeviceProfile)

}  // namespace tavo::json
