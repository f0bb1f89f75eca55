// The preferences file is read from whatever the disk holds: the reader never crashes, a
// record it accepts is written as a file that reads back to the same record, and the
// token rule only ever keeps short ASCII tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/ui_preferences.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto token = tavo::app::sanitize_pref_token(text)) {
    check(!token->empty() && token->size() <= 32);
    check(tavo::app::sanitize_pref_token(*token) == token);
  }
  const auto prefs = tavo::app::read_ui_preferences_json(text);
  if (!prefs) {
    check(!prefs.error().empty());
    return 0;
  }
  const std::string file = tavo::app::ui_preferences_file_text(*prefs);
  check(tavo::app::read_ui_preferences_json(file) == prefs);
  return 0;
}
