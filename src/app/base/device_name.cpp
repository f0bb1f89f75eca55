#include "app/base/device_name.hpp"

#include <cstdlib>

#include "app/base/small_file.hpp"
#include "base/utf8.hpp"
#include "platform/device_bridge.hpp"

namespace tavo::app {
namespace {

constexpr std::string_view kDeviceNameFile = "device-name.txt";
// A name keeps 48 characters; a file far larger than that is not one the app wrote.
constexpr std::size_t kMaxDeviceNameBytes = 64 * 1024;

std::string with_platform_label(std::string_view name) {
  if (name.find('(') != std::string_view::npos) return std::string(name);
  return std::string(name) + " (iOS)";
}

std::size_t char_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// U+0000..U+001F, U+007F, and U+0080..U+009F (two bytes: C2 80 to C2 9F).
bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 <= 0x1F || b0 == 0x7F;
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

}  // namespace

std::optional<std::string> sanitize_custom_device_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const std::string valid = to_utf8_lossy(*name);
  const std::string_view t = trim_white_space(valid);
  if (t.empty()) return std::nullopt;
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < 48;) {
    const std::string_view ch = t.substr(i, char_length(static_cast<unsigned char>(t[i])));
    i += ch.size();
    if (is_control(ch)) continue;
    kept.append(ch);
    ++chars;
  }
  const std::string_view out = trim_white_space(kept);
  if (out.empty()) return std::nullopt;
  return std::string(out);
}

std::string device_name_from(std::optional<std::string_view> bridge_name, std::optional<std::string_view> hostname) {
  if (bridge_name) {
    const std::string text = to_utf8_lossy(*bridge_name);
    if (const std::string_view t = trim_white_space(text); !t.empty()) return with_platform_label(t);
  }
  if (hostname) {
    if (const std::string_view t = trim_white_space(*hostname); !t.empty()) return with_platform_label(t);
  }
  return "TaVo Remote (iOS)";
}

std::string detect_local_device_name() {
  const std::optional<std::string> bridge_name = platform::bridge::get_device_name();
  std::optional<std::string_view> hostname;
  if (const char* host = std::getenv("HOSTNAME")) hostname = host;
  return device_name_from(bridge_name, hostname);
}

std::string resolve_local_device_name(const std::filesystem::path& data_dir) {
  if (const auto text = read_small_file(data_dir / kDeviceNameFile, kMaxDeviceNameBytes);
      text && is_valid_utf8(*text)) {
    if (auto name = sanitize_custom_device_name(*text)) return std::move(*name);
  }
  return detect_local_device_name();
}

Result<std::string> persist_local_device_name(const std::filesystem::path& data_dir,
                                              std::optional<std::string_view> name) {
  auto custom = sanitize_custom_device_name(name);
  const auto file = data_dir / kDeviceNameFile;
  if (!custom) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail("SAVE_FAILED: " + file.string() + " could not be removed: " + ec.message());
    return detect_local_device_name();
  }
  TRY_VOID(write_small_file(file, *custom));
  return std::move(*custom);
}

}  // namespace tavo::app
