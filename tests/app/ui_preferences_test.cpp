// The preferences file: the token rule, what each kind of file loads as, and what a save
// changes, keeps, writes and hands to the relay selection.

#include <gtest/gtest.h>

#include <string>

#include "app/state/cloud_seams.hpp"
#include "app/state/ui_preferences.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::ui_preferences_tests {
namespace {

using test::TempDir;

TEST(UiPreferences, KeepsOnlyShortAsciiTokens) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {"  en-US ", "en-US"},
      {"zh_CN", "zh_CN"},
      {"\u3000Dark\u00a0", "Dark"},
      {"0123456789abcdefghijABCDEFGHIJ-_", "0123456789abcdefghijABCDEFGHIJ-_"},
      {"0123456789abcdefghijABCDEFGHIJ-_x", std::nullopt},
      {"en US", std::nullopt},
      {"fr.FR", std::nullopt},
      {"d\u00e9", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_pref_token(c.text), c.token);
  }
}

TEST(UiPreferences, LoadsEachKindOfFile) {
  const UiPreferencesView defaults;
  const UiPreferencesView full{"zh_CN", "dark", true};
  struct Case {
    const char* name;
    std::optional<std::string> text;
    UiPreferencesView want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, defaults},
      {"written file", "{\n  \"language\": \"zh_CN\",\n  \"theme\": \"dark\",\n  \"prefer_official_relay_only\": true\n}",
       full},
      {"keys in any order", R"({"prefer_official_relay_only":true,"theme":"dark","language":"zh_CN"})", full},
      {"stored texts kept as they are", R"({"language":" not a token "})", {" not a token ", {}, false}},
      {"null texts", R"({"language":null,"theme":null})", defaults},
      {"unknown key", R"({"later":{"x":[1]},"theme":"dark"})", {{}, "dark", false}},
      {"language a number", R"({"language":7,"theme":"dark"})", defaults},
      {"null switch", R"({"prefer_official_relay_only":null})", defaults},
      {"repeated key", R"({"theme":"a","theme":"a"})", defaults},
      {"array form", R"(["en",null,true])", defaults},
      {"not UTF-8", "{\"theme\":\"\xc3\"}", defaults},
      {"not UTF-8 where skipped", "{\"theme\":\"x\",\"later\":[\"\xff\"]}", defaults},
      {"text after", R"({} x)", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"tavo-prefs"};
    if (c.text) test::put_file(dir / "ui_preferences.json", *c.text);
    EXPECT_EQ(load_ui_preferences(dir.path()), c.want);
  }
}

TEST(UiPreferences, SavingChangesOnlyWhatIsGivenAndValid) {
  TempDir dir{"tavo-prefs"};
  EXPECT_EQ(save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt), UiPreferencesView{});
  EXPECT_EQ(test::slurp(dir / "ui_preferences.json"), "{\n  \"prefer_official_relay_only\": false\n}");
  EXPECT_EQ(test::mode_of(dir / "ui_preferences.json"), 0600u);

  EXPECT_EQ(save_ui_preferences(dir.path(), "  en-US ", "dark", std::nullopt), (UiPreferencesView{"en-US", "dark", false}));
  for (std::string_view bad : {"en US", "fr.FR", "d\u00e9", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    SCOPED_TRACE(bad);
    set_prefer_official_relay_only(false);
    EXPECT_EQ(save_ui_preferences(dir.path(), bad, "light", true), (UiPreferencesView{"en-US", "light", true}));
    EXPECT_TRUE(prefer_official_relay_only());
    save_ui_preferences(dir.path(), std::nullopt, "dark", false);
  }
  // An absent argument leaves the stored value; there is no way to remove a language.
  EXPECT_EQ(save_ui_preferences(dir.path(), std::nullopt, std::nullopt, std::nullopt),
            (UiPreferencesView{"en-US", "dark", false}));
  EXPECT_EQ(test::slurp(dir / "ui_preferences.json"),
            "{\n  \"language\": \"en-US\",\n  \"theme\": \"dark\",\n  \"prefer_official_relay_only\": false\n}");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"ui_preferences.json"});
}

TEST(UiPreferences, ARefusedFileIsReplacedWithoutItsBadKey) {
  TempDir dir{"tavo-prefs"};
  test::put_file(dir / "ui_preferences.json", R"({"language":7,"theme":"dark"})");
  EXPECT_EQ(save_ui_preferences(dir.path(), std::nullopt, std::nullopt, true), (UiPreferencesView{{}, {}, true}));
  EXPECT_EQ(test::slurp(dir / "ui_preferences.json"), "{\n  \"prefer_official_relay_only\": true\n}");
}

// A preference the disk did not take is not in force either: the answer says why.
TEST(UiPreferences, AFailedWriteIsAnsweredAndChangesNothing) {
  TempDir dir{"tavo-prefs"};
  test::put_file(dir / "file", "");
  set_prefer_official_relay_only(false);
  const auto saved = save_ui_preferences(dir / "file", "en", std::nullopt, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "SAVE_FAILED: " + (dir / "file" / "ui_preferences.json").string() + " was not saved: " +
                               (dir / "file").string() + " is not a folder");
  EXPECT_FALSE(prefer_official_relay_only());
}

TEST(UiPreferences, TheRecordJsonLeavesOutAbsentTexts) {
  EXPECT_EQ(write_ui_preferences_json({}), R"({"prefer_official_relay_only":false})");
  EXPECT_EQ(write_ui_preferences_json({"en", "dark", true}),
            R"({"language":"en","theme":"dark","prefer_official_relay_only":true})");
}

}  // namespace
}  // namespace tavo::app::ui_preferences_tests
