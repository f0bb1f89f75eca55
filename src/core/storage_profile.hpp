#pragma once
// The device identity an Android guest is given (brand, model, device code, IMEI, Android
// id, MAC address, phone number) and a few guest settings, one profile per VM; with the
// IMEI generator and the normalisers of the identity values a user types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/fields.hpp"

namespace tavo::core {

struct VmDeviceProfile {
  bool use_preset_model = true;
  std::string brand = "Xiaomi";
  std::string model = "MIX Fold 3";
  std::string device_code = "2308CPXD0C";
  std::string imei = "867139663822763";  // generate_luhn_imei(20261123)
  std::string android_id;                // empty: not set
  std::string mac_address;               // empty: not set
  std::string phone_number;
  std::string gpu_tier = "high";
  std::string screen_preset_category = "tablet";
  std::optional<std::uint32_t> dpi;
  bool writable_system = false;
  std::string notch_mode = "none";
  std::string shortcut_badge_text;
  std::string shortcut_badge_color = "#10b981";
  std::optional<std::string> guest_locale;
  friend bool operator==(const VmDeviceProfile&, const VmDeviceProfile&) = default;
};

/// 15 digits: "867139", eight digits of a generator seeded by `seed`, and the Luhn check
/// digit. A pure function of the seed.
std::string generate_luhn_imei(std::uint64_t seed);

/// Trimmed; empty stays empty (no id); else exactly 16 hexadecimal digits, lower-cased.
CoreResult<std::string> normalize_android_id(std::string_view value);

/// Trimmed; empty stays empty (no address); else six two-digit hex octets split by ':' or
/// '-', not multicast (odd first octet), not all zero; joined lower-case by ':'.
CoreResult<std::string> normalize_mac_address(std::string_view value);

std::string to_pretty_json(const VmDeviceProfile& profile);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::VmDeviceProfile> = FieldTable{
    defaulted("use_preset_model", &core::VmDeviceProfile::use_preset_model, true),
    defaulted("brand", &core::VmDeviceProfile::brand, "Xiaomi"),
    defaulted("model", &core::VmDeviceProfile::model, "MIX Fold 3"),
    defaulted("device_code", &core::VmDeviceProfile::device_code, "2308CPXD0C"),
    defaulted("imei", &core::VmDeviceProfile::imei, "867139663822763"),
    defaulted("android_id", &core::VmDeviceProfile::android_id),
    defaulted("mac_address", &core::VmDeviceProfile::mac_address),
    defaulted("phone_number", &core::VmDeviceProfile::phone_number),
    defaulted("gpu_tier", &core::VmDeviceProfile::gpu_tier, "high"),
    defaulted("screen_preset_category", &core::VmDeviceProfile::screen_preset_category, "tablet"),
    defaulted("dpi", &core::VmDeviceProfile::dpi).written_as_null_when_absent(),
    defaulted("writable_system", &core::VmDeviceProfile::writable_system, false),
    defaulted("notch_mode", &core::VmDeviceProfile::notch_mode, "none"),
    defaulted("shortcut_badge_text", &core::VmDeviceProfile::shortcut_badge_text),
    defaulted("shortcut_badge_color", &core::VmDeviceProfile::shortcut_badge_color, "#10b981"),
    defaulted("guest_locale", &core::VmDeviceProfile::guest_locale).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::VmDeviceProfile> = "VmDeviceProfile";
TAVO_DECLARE_RECORD_READER(core::VmDeviceProfile);

}  // namespace tavo::json
