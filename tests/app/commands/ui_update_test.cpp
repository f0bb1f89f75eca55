// The boot descriptor, update progress and the sweep of update leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/commands/ui_update.hpp"
#include "proto/policy/display_version.hpp"
#include "app/startup/recording_events.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands::ui_update_tests {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<test::RecordingEvents::Event>;

// The two registered versions differ, so the display check shows which one wins once startup has
// run: the native one. The descriptor is compared as a whole string, so a changed key order fails
// just like a changed value.
TEST(HotUiBoot, DescriptorIsInactiveWithTheNativeVersionInKeyOrder) {
  proto::policy::register_native_build_version("0.1.8.0065");
  proto::policy::set_active_ota_ui_version("9.9.9");
  init_hot_ui_on_startup();
  EXPECT_EQ(proto::policy::app_display_version(), "0.1.8.0065");
  EXPECT_EQ(write_hot_ui_boot_descriptor(get_hot_ui_boot_descriptor_inner()),
            R"({"active":false,"version":"0.1.8.0065","nativeVersion":"0.1.8.0065","baseUrl":"","entryJs":"","cssFiles":[]})");
}

// The stage is looked at first: "verifying", "applying" and "done" give 100 whatever the byte
// counts, while other stages divide, round down and stop at 100.
TEST(UpdateProgress, PercentRule) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view stage;
    std::uint64_t downloaded, total;
    int percent;
  };
  // 199 of 200 is 99.5 and gives 99; a total of 0 gives 0 instead of a division by zero. Near the
  // top of the range the product by 100 sticks at kMax instead of wrapping, so kMax / 2 of kMax
  // gives kMax / kMax = 1, not 50. "Done" is not "done": stage names are case-sensitive, so 1 of
  // 10 stays 10.
  constexpr Case kCases[] = {
      {"downloading", 50, 200, 25},  {"downloading", 50, 0, 0},
      {"downloading", 300, 200, 100}, {"downloading", kMax - 1, kMax, 1},
      {"downloading", kMax, 1, 100}, {"downloading", kMax / 2, kMax, 1},
      {"verifying", 0, 0, 100},      {"applying", 0, 0, 100},
      {"done", 1, 10, 100},          {"Done", 1, 10, 10},
      {"error", 199, 200, 99},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.stage << " " << c.downloaded << "/" << c.total);
    EXPECT_EQ(update_progress_percent(c.stage, c.downloaded, c.total), c.percent);
  }
}

TEST(UpdateProgress, EmitsTheEventWhenThereIsAFrontEnd) {
  emit_app_update_progress(nullptr, "error", "", 0, 0, 0, "x");  // nowhere to go, no crash
  test::RecordingEvents events;
  // The percent is not an argument: the 25 in the payload is worked out from 50 of 200.
  emit_app_update_progress(&events, "downloading", "0.2.0", 50, 200, 1000, "d");
  EXPECT_EQ(events.events(),
            (Events{{"app-update-progress",
                     R"({"stage":"downloading","version":"0.2.0","downloaded_bytes":50,"total_bytes":200,"percent":25,"speed_bps":1000,"detail":"d"})"}}));
}

// Shares its signature with folder, so a table row can hold either one as its make pointer.
void file(const fs::path& p) { std::ofstream(p) << "x"; }
// The file inside makes the folder non-empty, so removing it takes a recursive delete.
void folder(const fs::path& p) {
  fs::create_directories(p);
  file(p / "inside");
}

TEST(UpdateLeftovers, ExecutableFolderRulesRemoveOnlyLeftovers) {
  test::TempDir dir("tavo-sweep");
  test::TempDir outside("tavo-sweep-outside");
  file(outside / "target.exe");
  folder(outside / "target-dir");
  const fs::path exe = dir.path();
  struct Entry {
    std::string_view name;
    void (*make)(const fs::path&);
    bool removed;
  };
  // A row needs both the right name and the right kind: "tavo-remote.staging" stays because it is
  // a folder, ".tavo-remote-ota-stage-y" because it is a file. Case is ignored for the .old.exe
  // and .staging names but counts for the ".tavo-remote-stage-" prefix.
  const Entry entries[] = {
      {"tavo-remote.old.exe", file, true},
      {"tavo-remote-app.staging.exe", file, true},
      {"TAVO-REMOTE.OLD.EXE", file, true},
      {"Tavo-Remote-2.staging", file, true},
      {".tavo-remote-stage-1", file, true},
      {"Tavo-Remote-Stage-1", file, false},
      {".TAVO-REMOTE-STAGE-1", file, false},
      {"tavo-remote.staging", folder, false},
      {"tavo-remote.old.exe.bak", file, false},
      {"tavo-remote", file, false},
      {".tavo-remote-ota-stage-x", folder, true},
      {".tavo-remote-ota-stage-y", file, false},
      {".TaVo-Remote-backup.app", folder, true},
      {"other.staging", file, false},
  };
  for (const Entry& e : entries) e.make(exe / e.name);
  // Links: a leftover name is removed as the link; its target stays.
  fs::create_symlink(outside / "target.exe", exe / "tavo-remote.staging.exe");
  // The target has a file inside, so a sweep that followed this link would delete content outside
  // the swept folder.
  fs::create_directory_symlink(outside / "target-dir", exe / ".tavo-remote-ota-stage-link");
  fs::create_symlink(outside / "target.exe", exe / "kept-link");

  sweep_stale_ota_artifacts_in_dirs(exe, std::nullopt);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // symlink_status looks at the name itself. A plain exists follows links and would call a link
    // gone when only its target was.
    EXPECT_EQ(fs::exists(fs::symlink_status(exe / e.name)), !e.removed);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe / "tavo-remote.staging.exe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe / ".tavo-remote-ota-stage-link")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(exe / "kept-link")));
  EXPECT_TRUE(fs::exists(outside / "target.exe"));
  EXPECT_TRUE(fs::exists(outside / "target-dir" / "inside"));
}

TEST(UpdateLeftovers, DataFolderRules) {
  test::TempDir dir("tavo-sweep-data");
  const fs::path hot = dir / "hot_ui";
  const fs::path upd = dir / "updates";
  fs::create_directories(hot);
  fs::create_directories(upd);
  struct Entry {
    fs::path path;
    void (*make)(const fs::path&);
    bool removed;
  };
  // In hot_ui the ".staging-" prefix counts for folders only. In updates a file goes when ".part."
  // occurs anywhere in its name, so "bundle.part" stays for want of the last dot, or when it ends
  // in ".staging" in any case.
  const Entry entries[] = {
      {hot / ".staging-1", folder, true},
      {hot / ".staging-2", file, false},
      {hot / ".stagin", folder, false},
      {hot / "state.json.tmp", file, true},
      {hot / "state.json", file, false},
      {upd / "bundle.zip.part.3", file, true},
      {upd / "Bundle.ZIP.STAGING", file, true},
      {upd / "bundle.part", file, false},
      {upd / ".part.", file, true},
      {upd / "x.part.dir", folder, false},
  };
  for (const Entry& e : entries) e.make(e.path);
  fs::create_directory(hot / "state.json.tmp.d");
  sweep_stale_ota_artifacts_in_dirs(std::nullopt, dir.path());
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path.string());
    EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), !e.removed);
  }
}

// Names the sweep knows in full can be deleted without a listing; a numbered one such as
// "tavo-remote-9.old.exe" is found only by listing, so it survives here.
TEST(UpdateLeftovers, UnlistableFolderStillLosesItsFixedNames) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists any folder";
  test::TempDir dir("tavo-sweep-locked");
  file(dir / "tavo-remote.old.exe");
  file(dir / "tavo-remote-9.old.exe");
  // Write and search permission without read: entries can be reached and unlinked by name, but
  // reading the directory fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0300), 0);  // no listing, still writable
  sweep_stale_ota_artifacts_in_dirs(dir.path(), std::nullopt);
  // Read permission comes back before the checks, since clearing away the temporary folder needs
  // to list it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_FALSE(fs::exists(dir / "tavo-remote.old.exe"));
  EXPECT_TRUE(fs::exists(dir / "tavo-remote-9.old.exe"));
}

}  // namespace
}  // namespace tavo::app::commands::ui_update_tests
