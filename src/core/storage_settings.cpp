#include "core/storage_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "core/files.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::core {

namespace fs = std::filesystem;

namespace {

// Keys whose presence, with a schema of at least 2, marks the current layout.
constexpr std::array<std::string_view, 4> kCurrentLayoutKeys = {"adb_compat_enabled", "adb_root_default",
                                                                 "owner_autostart_gui", "compat_bin_dir"};

SettingsLoadError corrupt(std::string error) { return {SettingsLoadError::Kind::corrupt, std::move(error), {}}; }

/// Whether the object predates the current layout.
bool needs_migration(json::ValueRef object) {
  bool schema_current = false;
  std::array<bool, kCurrentLayoutKeys.size()> present{};
  json::ValueRef key = object.first();
  for (std::uint32_t k = 0; k < object.count(); ++k) {
    const json::ValueRef value = key.next();
    if (key.string() == "schema_version") {
      schema_current = value.kind() == json::ValueKind::u64 && value.number().u >= 2;
    }
    for (std::size_t i = 0; i < kCurrentLayoutKeys.size(); ++i) {
      if (key.string() == kCurrentLayoutKeys[i]) present[i] = true;
    }
    key = value.next();
  }
  return !schema_current || !std::all_of(present.begin(), present.end(), [](bool p) { return p; });
}

/// Moves (else copies) the damaged file to a backup name that nothing holds yet.
std::optional<fs::path> back_up(const WorkspaceStore& store, const fs::path& file) {
  const std::string base = (store.root() / "settings.json.bak.").string() + std::to_string(store.now_ms());
  fs::path backup = base;
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
  if (errno == EEXIST) {
    backup = base + "." + random_uuid_hex();
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return backup;
  }
  std::error_code ec;
  if (fs::copy_file(file, backup, fs::copy_options::none, ec) && !ec) {
    ::chmod(backup.c_str(), 0600);
    return backup;
  }
  return std::nullopt;
}

}  // namespace

std::string default_display_backend() { return "embedded"; }
std::string default_active_keymap_package() { return "com.tavo.keymaps"; }
std::string default_close_action() { return "ask"; }
std::string default_viewport_cursor() { return "default"; }
std::string default_theme() { return "dark"; }
std::string default_gpu_acceleration_mode() { return "hardware"; }

std::string detect_os_locale_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) continue;
    const std::string_view value = trim_white_space(raw);
    if (value.empty() || ascii_iequals(value, "C") || ascii_iequals(value, "POSIX")) continue;
    std::string_view tag = value.substr(0, value.find('.'));
    tag = tag.substr(0, tag.find('@'));
    if (tag.empty()) continue;
    std::string out(tag);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  }
  return "en-US";
}

std::string default_language() {
  std::string tag = detect_os_locale_tag();
  if (tag.size() < 2) return tag;
  const std::string head = ascii_lower(std::string_view(tag).substr(0, 2));
  if (head == "zh") return "zh-CN";
  if (head == "en") return "en-US";
  return tag;
}

std::string SettingsLoadError::text() const {
  if (kind == Kind::read) return "failed to read settings.json: " + error;
  if (!backup) return "corrupt settings.json: " + error;
  return "corrupt settings.json (backed up to " + backup->string() + "): " + error;
}

std::expected<LoadedSettings, SettingsLoadError> migrate_settings_with_status(std::string_view text) {
  json::TextCursor cur(text);
  json::ValueTree parsed;
  if (!json::read_value_tree(cur, parsed) || !cur.finish()) return std::unexpected(corrupt(cur.error().text()));
  if (parsed.root().kind() != json::ValueKind::object) {
    return std::unexpected(corrupt("settings.json root must be a JSON object"));
  }
  // The object as a map: a repeated key's last value counts (keys sorted, which the
  // reader does not mind).
  const std::string canonical = json::canonical_json(parsed.root());
  json::TextCursor again(canonical);
  json::ValueTree object;
  if (!json::read_document_tree(again, object)) return std::unexpected(corrupt(again.error().text()));
  auto settings = json::read_json<AppSettings>(object.root());
  if (!settings) return std::unexpected(corrupt(std::move(settings.error())));
  bool has_language = false;
  json::ValueRef key = object.root().first();
  for (std::uint32_t k = 0; k < object.root().count(); ++k, key = key.next().next()) {
    has_language = has_language || key.string() == "language";
  }
  if (!has_language) settings->language = default_language();
  settings->schema_version = std::max<std::uint32_t>(settings->schema_version, 2);
  // The flags look at the numbers as written (2.0 is no integer).
  return LoadedSettings{std::move(*settings), needs_migration(parsed.root())};
}

std::expected<AppSettings, SettingsLoadError> migrate_settings(std::string_view text) {
  auto loaded = migrate_settings_with_status(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->settings);
}

std::expected<LoadedSettings, SettingsLoadError> load_settings_checked(const WorkspaceStore& store) {
  const fs::path file = store.settings_path();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return LoadedSettings{};
  auto text = read_store_file(store, store.root(), file);
  if (!text) {
    return std::unexpected(SettingsLoadError{SettingsLoadError::Kind::read, std::string(text.error().detail()), {}});
  }
  auto loaded = migrate_settings_with_status(*text);
  if (loaded) return loaded;
  SettingsLoadError error = std::move(loaded.error());
  error.backup = back_up(store, file);
  return std::unexpected(std::move(error));
}

AppSettings load_settings(const WorkspaceStore& store) {
  auto loaded = load_settings_checked(store);
  return loaded ? std::move(loaded->settings) : AppSettings{};
}

CoreResult<void> save_settings(const WorkspaceStore& store, const AppSettings& settings) {
  // The loader moves a damaged file aside itself, so the save replaces what is there.
  return store.replace_file(store.settings_path(), json::write_record_text_indented(settings),
                            [](std::string_view) -> Result<void> { return {}; });
}

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::AppSettings)

}  // namespace tavo::json
