#include "app/state/ui_preferences.hpp"

#include "app/base/small_file.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/strict_read.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace tavo::app {
namespace {

constexpr std::string_view kPreferencesFile = "ui_preferences.json";
constexpr std::size_t kMaxPreferencesBytes = 64 * 1024;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> sanitize_pref_token(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > 32) return std::nullopt;
  for (char c : t) {
    if (!is_token_char(c)) return std::nullopt;
  }
  return std::string(t);
}

std::string write_ui_preferences_json(const UiPreferencesView& prefs) {
  std::string out;
  json::write_record_text(out, prefs);
  return out;
}

std::string ui_preferences_file_text(const UiPreferencesView& prefs) {
  return json::indent_json_text(write_ui_preferences_json(prefs));
}

Result<UiPreferencesView> read_ui_preferences_json(std::string_view text) {
  return read_file_record<UiPreferencesView>(text);
}

UiPreferencesView load_ui_preferences(const std::filesystem::path& data_dir) {
  return load_file_record<UiPreferencesView>(data_dir / kPreferencesFile, kMaxPreferencesBytes);
}

Result<UiPreferencesView> save_ui_preferences(const std::filesystem::path& data_dir,
                                      std::optional<std::string_view> language,
                                      std::optional<std::string_view> theme,
                                      std::optional<bool> prefer_official_relay_only) {
  UiPreferencesView prefs = load_ui_preferences(data_dir);
  if (language) {
    if (auto token = sanitize_pref_token(*language)) prefs.language = std::move(token);
  }
  if (theme) {
    if (auto token = sanitize_pref_token(*theme)) prefs.theme = std::move(token);
  }
  if (prefer_official_relay_only) prefs.prefer_official_relay_only = *prefer_official_relay_only;
  TRY_VOID(write_small_file(data_dir / kPreferencesFile, ui_preferences_file_text(prefs)));
  if (prefer_official_relay_only) set_prefer_official_relay_only(*prefer_official_relay_only);
  return prefs;
}

}  // namespace tavo::app
