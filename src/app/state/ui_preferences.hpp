#pragma once
// The front-end's preferences ("ui_preferences.json" in the data directory): language,
// theme, and whether relays are restricted to the official ones.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::app {

struct UiPreferencesView {
  std::optional<std::string> language;
  std::optional<std::string> theme;
  bool prefer_official_relay_only = false;

  friend bool operator==(const UiPreferencesView&, const UiPreferencesView&) = default;
};

/// A language or theme as stored: trimmed, 1 to 32 bytes of ASCII letters, digits, "-"
/// and "_", case kept; none for any other text.
std::optional<std::string> sanitize_pref_token(std::string_view text);

/// The record's compact JSON; language and theme only when present.
std::string write_ui_preferences_json(const UiPreferencesView& prefs);

/// The text of "ui_preferences.json": the compact form indented by two spaces per level,
/// no final line break.
std::string ui_preferences_file_text(const UiPreferencesView& prefs);

/// Reads the record from a whole text: one object, strings valid UTF-8, unknown keys
/// skipped, a repeated key or a null "prefer_official_relay_only" refused. Stored texts
/// are taken as they are.
Result<UiPreferencesView> read_ui_preferences_json(std::string_view text);

/// The stored preferences; the defaults when the file is missing, unreadable or refused.
UiPreferencesView load_ui_preferences(const std::filesystem::path& data_dir);

/// Applies the given preferences to the stored ones and stores the result (0600, atomic).
/// A language or theme that is not a token is ignored; the relay switch, when given and
/// stored, also goes to the process-wide relay selection. Returns the record now in force.
/// Error: the save's ("SAVE_FAILED: ..."), nothing then changed.
Result<UiPreferencesView> save_ui_preferences(const std::filesystem::path& data_dir,
                                      std::optional<std::string_view> language,
                                      std::optional<std::string_view> theme,
                                      std::optional<bool> prefer_official_relay_only);

}  // namespace tavo::app

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::UiPreferencesView> = FieldTable{
    optional("language", &app::UiPreferencesView::language),
    optional("theme", &app::UiPreferencesView::theme),
    defaulted("prefer_official_relay_only", &app::UiPreferencesView::prefer_official_relay_only, false),
};
template <>
inline constexpr std::string_view record_name<app::UiPreferencesView> = "UiPreferencesView";

}  // namespace tavo::json
