// The desktop settings: migration flags, defaults read at load time, the locale variables,
// damaged files moved to a backup, and the written layout.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/storage_settings.hpp"
#include "core_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

// Sets the three locale variables for one test and restores them after.
class LocaleEnv {
 public:
  // A null argument unsets the variable and an empty string sets it to empty; the two are
  // different cases for the detection. All old values are saved before the first one changes.
  LocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("LC_ALL", lc_all);
    set("LC_MESSAGES", lc_messages);
    set("LANG", lang);
  }
  // Relies on saved_ having the same order as kNames. An empty optional unsets the variable again
  // instead of leaving it as an empty string.
  ~LocaleEnv() {
    for (std::size_t k = 0; k < 3; ++k) set(kNames[k], saved_[k] ? saved_[k]->c_str() : nullptr);
  }

 private:
  // The environment belongs to the whole process, so two of these objects must not be alive in
  // different threads at once.
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // Empty where the variable was not set at all, one entry for each name in kNames.
  std::vector<std::optional<std::string>> saved_;
};

TEST(LocaleDetection, VariablesInOrderCutAndMapped) {
  // The tag is the locale as found, the language is what the settings use: en-GB maps to en-US and
  // zh-TW to zh-CN, while other tags pass unchanged. C, POSIX in either case and the empty string
  // are passed over for the next variable. Values are trimmed and cut at a dot or an at sign;
  // ".UTF-8" leaves nothing and falls back to en-US.
  const struct {
    const char *lc_all, *lc_messages, *lang, *tag, *language;
  } cases[] = {
      {"C", nullptr, "en_GB.UTF-8", "en-GB", "en-US"},
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-TW", "zh-CN"},
      {" de_DE.UTF-8 ", nullptr, nullptr, "de-DE", "de-DE"},
      {"de_DE@euro", nullptr, nullptr, "de-DE", "de-DE"},
      {nullptr, nullptr, ".UTF-8", "en-US", "en-US"},
      {"POSIX", "", "posix", "en-US", "en-US"},
      {nullptr, nullptr, nullptr, "en-US", "en-US"},
      {nullptr, nullptr, "ja_JP.UTF-8", "ja-JP", "ja-JP"},
      {nullptr, "fr_FR", "ja_JP", "fr-FR", "fr-FR"},
      {nullptr, nullptr, "x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + (c.lang ? c.lang : "-"));
    // Must stay alive through both calls; it ends with the loop body, so each case starts from the
    // original environment.
    const LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(detect_os_locale_tag(), c.tag);
    EXPECT_EQ(default_language(), c.language);
  }
}

TEST(SettingsMigration, FlagsSchemaAndDefaults) {
  // A language other than the en-US fallback, so that a detected default can be told from a fixed
  // one.
  const LocaleEnv env(nullptr, nullptr, "ja_JP.UTF-8");
  const std::string current_keys = R"("adb_compat_enabled":true,"adb_root_default":false,)"
                                   R"("owner_autostart_gui":true,"compat_bin_dir":null)";
  // Version 1 is raised to 2, but a higher version such as 3 is kept. A missing key is enough to
  // count as migrated: the fourth text has version 2 and lacks only compat_bin_dir. A version
  // written as 2.0 counts as migrated too, even with all the keys present.
  const struct {
    std::string text;
    std::uint32_t schema;
    bool migrated;
  } cases[] = {
      {"{}", 2, true},
      {R"({"schema_version":1,)" + current_keys + "}", 2, true},
      {R"({"schema_version":3,)" + current_keys + "}", 3, false},
      {R"({"schema_version":2,"adb_compat_enabled":true,"adb_root_default":false,"owner_autostart_gui":true})", 2, true},
      {R"({"schema_version":2.0,)" + current_keys + "}", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = migrate_settings_with_status(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->settings.schema_version, c.schema);
    EXPECT_EQ(r->migrated, c.migrated);
  }
  // Missing keys take the defaults, the language detected now.
  AppSettings expected;
  expected.language = "ja-JP";
  EXPECT_EQ(migrate_settings("{}"), expected);
  // A default-constructed AppSettings looks at the locale as well, so two of them can differ if
  // the environment changes in between.
  EXPECT_EQ(AppSettings{}, expected);
  // The last of two equal keys wins, and an unknown key is ignored.
  EXPECT_EQ(migrate_settings(R"({"language":"fr","language":"de","foo":1})")->language, "de");

  // One value of the wrong type or range rejects the whole file, with no default put in its place:
  // 70000 is above the u16 limit of 65535 and 300 above the u8 limit of 255.
  const struct {
    std::string text, error;
  } bad[] = {
      {"[1, 2]", "corrupt settings.json: settings.json root must be a JSON object"},
      {"{", "corrupt settings.json: EOF while parsing an object at line 1 column 1"},
      {R"({"remote_port": 70000})", "corrupt settings.json: invalid value: integer `70000`, expected u16"},
      {R"({"default_cores": 300})", "corrupt settings.json: invalid value: integer `300`, expected u8"},
      {R"({"theme": null})", "corrupt settings.json: invalid type: null, expected a string"},
      {R"({"default_resolution": [1]})", "corrupt settings.json: invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& b : bad) {
    const auto r = migrate_settings_with_status(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.error) << b.text;
  }
}

TEST(SettingsFile, LoadSaveAndDamagedFilesBackedUp) {
  const LocaleEnv env(nullptr, nullptr, "en_US.UTF-8");
  test::TempDir dir("tavo-settings");
  ::chmod(dir.path().c_str(), 0700);
  // Captured by reference as the store's clock. It stays at 1700, which makes the backup names
  // predictable and lets two of them collide.
  std::uint64_t now = 1700;
  const WorkspaceStore store(dir / "ws", [&] { return now; });

  // No file is not a migration, unlike a file holding an empty object, and loading does not create
  // one.
  auto missing = load_settings_checked(store);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->migrated);
  EXPECT_FALSE(fs::exists(store.settings_path()));

  AppSettings s;
  s.remote_port = 20000;
  ASSERT_TRUE(save_settings(store, s));
  const std::string written = slurp(store.settings_path());
  EXPECT_NE(written.find("  \"default_resolution\": [\n    1920,\n    1080\n  ],"), std::string::npos) << written;
  EXPECT_NE(written.find("\"shared_dir\": null"), std::string::npos);
  // Null values must be written out: a file without compat_bin_dir would be reported as migrated
  // at the next load.
  EXPECT_NE(written.find("\"compat_bin_dir\": null"), std::string::npos);
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 2,\n  \"display_backend\": \"embedded\","));
  EXPECT_EQ(test::mode_of(store.settings_path()), 0600u);
  auto loaded = load_settings_checked(store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings, s);
  EXPECT_FALSE(loaded->migrated);

  put_file(store.settings_path(), R"({"foo":1,"theme":"light"})");
  EXPECT_EQ(load_settings(store).theme, "light");
  // Unknown keys do not survive a load and save, since only known fields are written.
  ASSERT_TRUE(save_settings(store, load_settings(store)));
  EXPECT_EQ(slurp(store.settings_path()).find("foo"), std::string::npos);

  // Valid JSON, but not an object, which counts as damage just like text that does not parse.
  put_file(store.settings_path(), "[1, 2]");
  const auto corrupt = load_settings_checked(store);
  ASSERT_FALSE(corrupt);
  const fs::path backup = dir / "ws" / "settings.json.bak.1700";
  EXPECT_EQ(corrupt.error().backup, backup);
  EXPECT_EQ(corrupt.error().text(),
            "corrupt settings.json (backed up to " + backup.string() + "): settings.json root must be a JSON object");
  EXPECT_EQ(slurp(backup), "[1, 2]");
  // The damaged file is moved, not copied, so the next load finds no file and gives defaults.
  EXPECT_FALSE(fs::exists(store.settings_path()));

  // The same millisecond again: the second backup gets a unique suffix.
  put_file(store.settings_path(), "not json");
  // The unchecked load hides the error and returns defaults, yet still moves the damaged file
  // aside.
  EXPECT_EQ(load_settings(store), AppSettings{});
  const auto backups = test::names_starting_with(dir / "ws", "settings.json.bak.1700.");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].size(), std::string("settings.json.bak.1700.").size() + 32);
  EXPECT_EQ(slurp(dir / "ws" / backups[0]), "not json");

  // The path is free because the load above moved the file away. A directory there can be opened
  // but not read, which is a read error and not damage, so no backup is made.
  fs::create_directories(store.settings_path());
  const auto unreadable = load_settings_checked(store);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, SettingsLoadError::Kind::read);
  EXPECT_EQ(unreadable.error().text(), "failed to read settings.json: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(store.settings_path()));  // left alone
}

}  // namespace
}  // namespace tavo::core
