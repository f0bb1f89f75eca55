/*
 * Checks how keymap profiles are cleaned, validated, stored and moved between folders, comparing
 * exact error texts throughout. Profiles built in memory are saved below a temporary folder, in
 * its "profiles" subfolder, and read back from there. Saving and loading demand a package name
 * that already equals its sanitised form, while deleting sanitises the name first. Loading accepts
 * a profile that validation would reject; importing and exporting validate. Each file test owns
 * its temporary folder, so the tests share no state on disk.
 */
#include "core/keymap.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/core_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;
using test::TempDir;

// Builds a profile that is valid whenever the package name is: schema version 1 and one tap at the
// centre of the screen. Passing {} for the bindings replaces that tap with an empty list, which
// validation refuses.
KeymapProfile profile_of(std::string package, std::vector<KeyBindingEntry> bindings = {
                                                  {"KeyF", {Tap{0, 0.5f, 0.5f, true}}}}) {
  return {1, std::move(package), "Game", std::move(bindings)};
}

using core_test::error_of;

struct SanitizeCase {
  std::string_view input;
  std::string_view result;  // the cleaned name, or the error text
};

// The name is cut at the first slash and trimmed before it is judged, so "/com.x" counts as empty
// and " com.x. /y" fails for the dot left at its end. Error texts quote the whole input rather
// than the cut name, with quotes, backslashes and newlines escaped and other UTF-8 characters left
// as they are.
TEST(PackageName, SanitisesOrExplainsWhy) {
  const SanitizeCase cases[] = {
      {"  com.example.game/.Main  ", "com.example.game"},
      {"com.Example_app-2", "com.Example_app-2"},
      {"   ", "Invalid VM configuration: package name must not be empty"},
      {"/com.x", "Invalid VM configuration: package name must not be empty"},
      {"com.\xC3\xA9xample",
       "Invalid VM configuration: package name \"com.\xC3\xA9xample\" may only contain ASCII letters, digits, '.', '_' and '-'"},
      {"a\"b\\c\n", "Invalid VM configuration: package name \"a\\\"b\\\\c\\n\" may only contain ASCII letters, digits, '.', '_' and '-'"},
      {".com.x", "Invalid VM configuration: package name \".com.x\" must not start or end with '.'"},
      {" com.x. /y", "Invalid VM configuration: package name \" com.x. /y\" must not start or end with '.'"},
      {"../etc", "Invalid VM configuration: package name \"../etc\" must not start or end with '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = sanitize_package_name(c.input);
    // Success and failure share one expected column, so a wrongly accepted name shows up as a
    // plain text mismatch.
    EXPECT_EQ(r ? *r : r.error().text(), c.result);
  }
}

TEST(KeymapValidation, ChecksInOrderAndStopsAtTheFirstFailure) {
  // This profile is wrong in three ways: version, name and missing bindings. The expected error
  // names just the version, which proves that it is checked first.
  KeymapProfile v2 = profile_of("bad name!", {});
  v2.schema_version = 2;
  // The order shown is version, package name, presence of bindings, then the bindings themselves.
  // Binding numbers start at zero, so the blank trigger in second place is #1. A trigger made of
  // whitespace counts as empty, and an error from the action is wrapped with the number of its
  // binding.
  const std::pair<KeymapProfile, std::string_view> cases[] = {
      {profile_of("com.x"), ""},
      {v2, "Invalid VM configuration: unsupported keymap schema version 2 (expected 1)"},
      {profile_of("bad name!", {}),
       "Invalid VM configuration: package name \"bad name!\" may only contain ASCII letters, digits, '.', '_' and '-'"},
      {profile_of("com.x", {}), "Invalid VM configuration: keymap profile must contain at least one binding"},
      {profile_of("com.x", {{"KeyA", {Tap{0, 0.5f, 0.5f, true}}}, {" \t", {Tap{1, 0.5f, 0.5f, true}}}}),
       "Invalid VM configuration: binding #1 has an empty trigger"},
      {profile_of("com.x", {{"KeyA", {Tap{0, 1.5f, 0.5f, true}}}}),
       "Invalid VM configuration: binding #0: Automation / playback error: x_norm must be a finite value "
       "within 0.0..=1.0, got 1.5"},
  };
  for (const auto& [profile, error] : cases) {
    SCOPED_TRACE(error);
    const auto r = validate(profile);
    // An empty expected text stands for a profile that must validate.
    if (error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), error);
    }
  }
}

TEST(KeymapFiles, SaveWritesThePrettyFormAndLoadReadsItBack) {
  TempDir dir;
  const KeymapProfile profile = profile_of("com.example.game");
  const auto path = save_to_dir(profile, dir.path());
  ASSERT_TRUE(path) << error_of(path);
  EXPECT_EQ(*path, dir.path() / "profiles" / "com.example.game.json");
  // The file format is pinned byte for byte: two-space indentation, fields in this order and no
  // newline at the end.
  EXPECT_EQ(slurp(*path), R"({
  "schema_version": 1,
  "package_name": "com.example.game",
  "display_name": "Game",
  "bindings": [
    {
      "trigger": "KeyF",
      "action": {
        "kind": "tap",
        "slot": 0,
        "x_norm": 0.5,
        "y_norm": 0.5,
        "pressed": true
      }
    }
  ]
})");
  EXPECT_EQ(load_from_dir(dir.path(), "com.example.game").value(), profile);
  // Only the profile's file is left in the folder: the write went through a temporary file.
  std::vector<std::string> names;
  // The file name converts to std::string implicitly because that is the native path string on
  // POSIX systems.
  for (const auto& e : fs::directory_iterator(dir.path() / "profiles")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"com.example.game.json"});
}

// A name that differs from its sanitised form never names a file, so none reaches outside
// the profiles folder: saving, loading and importing refuse it.
TEST(KeymapFiles, NamesThatAreNotTheirSanitisedFormAreRefused) {
  TempDir dir;
  // This folder is deliberately not created, so its absence at the end shows that the refusals
  // happen before anything is written.
  const fs::path store = dir.path() / "store";
  put_file(dir.path() / "x.json", "secret");  // what a/../../x would reach from the store
  // Each of these sanitises to an acceptable name ("a" or "com.x"), so the refusal must come from
  // the difference between the two forms and not from the sanitiser.
  for (std::string_view name : {"a/../../x", " com.x", "com.x/.Main", "com.x\t"}) {
    SCOPED_TRACE(name);
    // A find result of 0 means the error starts with this prefix. The full text is compared once,
    // further down.
    EXPECT_EQ(error_of(save_to_dir(profile_of(std::string(name)), store)).find(
                  "Invalid VM configuration: package name "),
              0u);
    // The store does not exist, so an I/O error here would mean that the file was looked for
    // before the name was checked.
    EXPECT_EQ(error_of(load_from_dir(store, name)).find("Invalid VM configuration: package name "), 0u);
  }
  EXPECT_EQ(error_of(save_to_dir(profile_of("a/../../x"), store)),
            "Invalid VM configuration: package name \"a/../../x\" differs from its sanitized form \"a\"; "
            "refusing to use it as a profile file name");
  // The profile validates (its name sanitises to "a"), but importing it stores nothing.
  const fs::path source = dir.path() / "in" / "evil.json";
  put_file(source, R"({"schema_version":1,"package_name":"a/../../x","display_name":"x",
    "bindings":[{"trigger":"KeyA","action":{"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true}}]})");
  // import_from_file just reads and validates. import_profile_file also saves, and that is the
  // step that refuses the name.
  ASSERT_TRUE(import_from_file(source));
  EXPECT_FALSE(import_profile_file(store, source));
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(slurp(dir.path() / "x.json"), "secret");
}

TEST(KeymapFiles, ReadFailuresAreErrorsAndLeaveTheFileAlone) {
  TempDir dir;
  const fs::path file = dir.path() / "profiles" / "com.x.json";
  // A missing file is reported as a plain I/O error, without the path.
  EXPECT_EQ(error_of(load_from_dir(dir.path(), "com.x")), "I/O error: No such file or directory (os error 2)");
  put_file(file, R"({"schema_version":1,"package_name":"com.x")");
  // The text breaks off after 42 characters, and the error points at the last of them.
  EXPECT_EQ(error_of(load_from_dir(dir.path(), "com.x")),
            "Invalid VM configuration: Invalid KeymapProfile JSON at " + file.string() +
                ": EOF while parsing an object at line 1 column 42");
  EXPECT_EQ(slurp(file), R"({"schema_version":1,"package_name":"com.x")");
  // The byte 0xff cannot occur in valid UTF-8. This is reported as an I/O error and not as bad
  // JSON.
  put_file(file, "{\"schema_version\":1,\"package_name\":\"\xff\"}");
  EXPECT_EQ(error_of(load_from_dir(dir.path(), "com.x")), "I/O error: stream did not contain valid UTF-8");
  // Loading does not validate; importing does.
  put_file(file, R"({"schema_version":5,"package_name":"com.x","display_name":"","bindings":[]})");
  EXPECT_EQ(load_from_dir(dir.path(), "com.x").value().schema_version, 5u);
  // The empty bindings list is wrong as well, but the version is checked first.
  EXPECT_EQ(error_of(import_from_file(file)),
            "Invalid VM configuration: unsupported keymap schema version 5 (expected 1)");
  // Unlike load_from_dir, importing names the path and reports a missing file as a configuration
  // error.
  EXPECT_EQ(error_of(import_from_file(dir.path() / "none.json")),
            "Invalid VM configuration: Cannot read " + (dir.path() / "none.json").string() +
                ": No such file or directory (os error 2)");
}

TEST(KeymapFiles, ListsReadableProfilesByPackageName) {
  TempDir dir;
  // A missing profiles folder gives an empty list, not an error.
  EXPECT_TRUE(list_in_dir(dir.path()).empty());
  const fs::path profiles = dir.path() / "profiles";
  // None of these three is listed: the extension must be lower-case .json, and a file that does
  // not parse is skipped without failing the listing.
  put_file(profiles / "a.JSON", to_pretty_json(profile_of("com.upper")));
  put_file(profiles / "b.txt", to_pretty_json(profile_of("com.text")));
  put_file(profiles / "c.json", "{");
  EXPECT_TRUE(list_in_dir(dir.path()).empty());
  // Saved out of order, so the sorted result cannot come from the order of saving.
  for (std::string_view name : {"com.c", "com.a", "Com.z", "com.b"}) {
    ASSERT_TRUE(save_to_dir(profile_of(std::string(name)), dir.path()));
  }
  std::vector<std::string> listed;
  for (const auto& p : list_in_dir(dir.path())) listed.push_back(p.package_name);
  // The order is by byte value: "Com.z" comes first because upper-case C sorts before lower-case
  // c.
  EXPECT_EQ(listed, (std::vector<std::string>{"Com.z", "com.a", "com.b", "com.c"}));
}

TEST(KeymapFiles, DeleteUsesTheSanitisedName) {
  TempDir dir;
  // Deleting a profile that does not exist succeeds and returns false; true means a file was
  // removed.
  EXPECT_EQ(delete_from_dir(dir.path(), "com.x").value(), false);
  ASSERT_TRUE(save_to_dir(profile_of("com.x"), dir.path()));
  // This spelling would be refused by save and load, but here it is reduced to "com.x" first.
  EXPECT_EQ(delete_from_dir(dir.path(), "  com.x/.Main ").value(), true);
  EXPECT_FALSE(fs::exists(profile_path(dir.path(), "com.x")));
  EXPECT_EQ(error_of(delete_from_dir(dir.path(), "")), "Invalid VM configuration: package name must not be empty");
}

TEST(KeymapFiles, ExportValidatesAndImportReadsBack) {
  TempDir dir;
  // Neither "out" nor "deep" exists, so a successful export has to create the parent folders.
  const fs::path target = dir.path() / "out" / "deep" / "map.json";
  EXPECT_EQ(error_of(export_to_file(profile_of("com.x", {}), target)),
            "Invalid VM configuration: keymap profile must contain at least one binding");
  // Validation comes before any write, so a refused export leaves no file behind.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(export_to_file(profile_of("com.x"), target));
  EXPECT_EQ(import_from_file(target).value(), profile_of("com.x"));
}

TEST(KeymapFiles, FolderImportReportsEachFileInPathOrder) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  const fs::path in = dir.path() / "in";
  // A missing source folder fails the whole call, whereas a bad file inside it only marks its own
  // outcome.
  EXPECT_EQ(error_of(import_profiles_from_dir(store, in)),
            "Invalid VM configuration: keymap import directory does not exist: " + in.string());
  // b.json is written before a.json, so the order of the outcomes must come from the paths.
  put_file(in / "b.json", R"({"schema_version":1})");
  put_file(in / "a.json", to_pretty_json(profile_of("com.good")));
  put_file(in / "c.txt", to_pretty_json(profile_of("com.ignored")));
  fs::create_directories(in / "d.json");  // a folder, not a file
  const auto outcomes = import_profiles_from_dir(store, in);
  ASSERT_TRUE(outcomes);
  // The .txt file and the folder named d.json are passed over and get no outcome at all.
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0], (ProfileImportOutcome{(in / "a.json").string(), "com.good", std::nullopt, true}));
  // The file has no package name to report, so that part stays empty. Column 20 is the closing
  // brace of its 20-character text.
  EXPECT_EQ((*outcomes)[1],
            (ProfileImportOutcome{(in / "b.json").string(), std::nullopt,
                                  "Invalid VM configuration: Invalid keymap profile JSON at " + (in / "b.json").string() +
                                      ": missing field `package_name` at line 1 column 20",
                                  false}));
  std::vector<std::string> stored;
  for (const auto& p : list_in_dir(store)) stored.push_back(p.package_name);
  EXPECT_EQ(stored, std::vector<std::string>{"com.good"});
}

}  // namespace
}  // namespace tavo::core
