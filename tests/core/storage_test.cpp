// The workspace store on disk: atomic replacement, the layout and sorting of the lists,
// the identifier check, damaged files read as nothing and kept aside before a save,
// private folders, links, scripts, trash, groups and locations.

#include <gtest/gtest.h>

#include "core_test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/storage.hpp"
#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;
using test::TempDir;

using core_test::error_text;

// The id is taken as given, which lets the tests hand the store ids such as "../x" and see it
// refuse them.
VmConfig stored_config(const char* id, const char* name) {
  VmConfig c;
  c.id = VmId::from(id);
  c.name = name;
  c.memory_mb = 4096;
  c.resolution = {1080, 1920};
  c.image = {ImageSelection::Strategy::pure_aosp, 34};
  return c;
}

// Gives each test its own store in a fresh temporary folder, with a clock the test sets by hand.
class WorkspaceStoreTest : public ::testing::Test {
 protected:
  // The store refuses folders that others can write to, so the parent is made private before
  // anything is created in it.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  fs::path root() const { return dir_ / "ws"; }
  TempDir dir_{"tavo-store"};
  std::uint64_t clock_ms_ = 1000;
  // Declared after dir_ because its initialiser uses it. The clock reads clock_ms_ through this at
  // each call, so a change in a test takes effect at once.
  WorkspaceStore store_{dir_ / "ws", [this] { return clock_ms_; }};
};

TEST_F(WorkspaceStoreTest, AtomicWriteReplacesThroughAPrivateTemporaryAndMakesFolders) {
  const fs::path target = root() / "vms" / "a.json";
  // Neither the root nor vms exists yet. Both are made on the way, and the checks below want both
  // at 0700, not just the innermost.
  ASSERT_TRUE(atomic_write(target, std::string_view("{}")));
  EXPECT_EQ(slurp(target), "{}");
  // The empty prefix matches each name, so a temporary file left behind would show up here.
  EXPECT_EQ(test::names_starting_with(root() / "vms", ""), std::vector<std::string>{"a.json"});
  EXPECT_EQ(test::mode_of(target), 0600u);
  EXPECT_EQ(test::mode_of(root() / "vms"), 0700u);
  EXPECT_EQ(test::mode_of(root()), 0700u);
  // Empty content is a valid replacement, not a request to skip the write.
  ASSERT_TRUE(atomic_write(target, std::string_view()));
  EXPECT_EQ(slurp(target), "");
  // Neither "/" nor a path ending in ".." names a file that could be replaced, so both are refused
  // as bad input and not as I/O errors.
  EXPECT_EQ(error_text(atomic_write("/", std::string_view("x"))),
            "Invalid VM configuration: atomic_write target has no valid file name: /");
  EXPECT_EQ(error_text(atomic_write(root() / "..", std::string_view("x"))),
            "Invalid VM configuration: atomic_write target has no valid file name: " + (root() / "..").string());
  put_file(root() / "plain", "file");
  // The parent is a regular file, so the folder cannot be made. Only the prefix is compared, as
  // the system's reason is not the point.
  EXPECT_EQ(error_text(atomic_write(root() / "plain" / "x.json", std::string_view("x"))).rfind("I/O error: ", 0), 0u);
}

TEST_F(WorkspaceStoreTest, ConfigurationsListSortedByNameSkippingWhatDoesNotRead) {
  // Nothing was saved yet; a missing folder reads as an empty list.
  EXPECT_TRUE(store_.load_all_vm_configs().empty());
  ASSERT_TRUE(store_.save_vm_config(stored_config("b", "beta")));
  ASSERT_TRUE(store_.save_vm_config(stored_config("a", "alpha")));
  // This file and the next hold a valid record, so only their names can keep them out. The
  // extension must be exactly .json here, while the folder import of scripts also takes .JSON.
  put_file(root() / "vms" / "c.JSON", slurp(root() / "vms" / "a.json"));
  put_file(root() / "vms" / ".json", slurp(root() / "vms" / "a.json"));
  put_file(root() / "vms" / "d.json", "{damaged");
  ::symlink((root() / "vms" / "a.json").c_str(), (root() / "vms" / "link.json").c_str());
  std::vector<std::string> names;
  for (const auto& c : store_.load_all_vm_configs()) names.push_back(c.name);
  // Saved as beta then alpha, so the order comes from sorting by name. A copy or a followed link
  // would add a second alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(slurp(root() / "vms" / "a.json").starts_with("{\n  \"id\": \"a\",\n  \"name\": \"alpha\","));

  // An id that fails its check touches nothing.
  for (const char* bad : {"../x", ".hidden", "a/b"}) {
    // Finding the prefix at position 0 means the text starts with it. Saving and removing report
    // the bad id, while the two loads below answer as if there were no record.
    EXPECT_EQ(error_text(store_.save_vm_config(stored_config(bad, "x"))).rfind("Invalid VM configuration: vm_id", 0), 0u);
    EXPECT_EQ(error_text(store_.remove_vm_config(VmId::from(bad))).rfind("Invalid VM configuration: vm_id", 0), 0u);
    EXPECT_EQ(store_.load_vm_profile(VmId::from(bad)), VmDeviceProfile{});
    EXPECT_FALSE(store_.load_vm_runtime(VmId::from(bad)));
  }
  put_file(root() / "profiles_vm" / "b.json", R"({"brand":"Other"})");
  EXPECT_EQ(store_.load_vm_profile(VmId::from("b")).brand, "Other");
  // Removing a configuration also removes the device profile stored under the same id.
  ASSERT_TRUE(store_.remove_vm_config(VmId::from("b")));
  EXPECT_FALSE(fs::exists(root() / "vms" / "b.json"));
  EXPECT_FALSE(fs::exists(root() / "profiles_vm" / "b.json"));
  // Removing what was never there succeeds, so a removal can be repeated.
  EXPECT_TRUE(store_.remove_vm_config(VmId::from("never")));
}

TEST_F(WorkspaceStoreTest, ALinkPlantedForARecordIsNotReadThrough) {
  // A valid profile outside the workspace: if the link were followed, the brand would read as
  // Planted.
  put_file(dir_ / "elsewhere" / "secret.json", R"({"brand":"Planted"})");
  fs::create_directories(root() / "profiles_vm");
  ::chmod(root().c_str(), 0700);
  ::chmod((root() / "profiles_vm").c_str(), 0700);
  ::symlink((dir_ / "elsewhere" / "secret.json").c_str(), (root() / "profiles_vm" / "p.json").c_str());
  // Both folders were made private above, so the default profile comes from refusing the link and
  // not from refusing a folder.
  EXPECT_EQ(store_.load_vm_profile(VmId::from("p")), VmDeviceProfile{});
  // Saving replaces the link itself, never the file it points at.
  VmDeviceProfile mine;
  mine.brand = "Mine";
  ASSERT_TRUE(store_.save_vm_profile(VmId::from("p"), mine));
  // The outside file keeps its content, so the save did not write through the link.
  EXPECT_EQ(slurp(dir_ / "elsewhere" / "secret.json"), R"({"brand":"Planted"})");
  EXPECT_EQ(store_.load_vm_profile(VmId::from("p")).brand, "Mine");
}

TEST_F(WorkspaceStoreTest, FoldersOthersCanWriteOrOwnAreRefused) {
  // Stored while the folder is still private, so that the empty lists below can only come from the
  // refusal.
  ASSERT_TRUE(store_.save_vm_config(stored_config("a", "alpha")));
  ASSERT_TRUE(store_.save_groups({{"g", "G", std::nullopt, false, {}}}));
  const std::string refused = "I/O error: workspace folder " + root().string() + " is not private to this user";
  // Write permission for the group alone (0770) or for others alone (0702) is enough to be
  // refused.
  for (const mode_t mode : {0777, 0770, 0702}) {
    SCOPED_TRACE(mode);
    ::chmod(root().c_str(), mode);
    EXPECT_EQ(error_text(store_.save_vm_config(stored_config("b", "beta"))), refused);
    // Loading has no way to report the refusal; it looks the same as an empty workspace.
    EXPECT_TRUE(store_.load_all_vm_configs().empty());
    EXPECT_TRUE(store_.load_groups().empty());
  }
  ::chmod(root().c_str(), 0700);
  ::chmod((root() / "vms").c_str(), 0777);
  // A private root is not enough. The subfolder is checked as well, and the error names the one
  // that failed.
  EXPECT_EQ(error_text(store_.save_vm_config(stored_config("b", "beta"))),
            "I/O error: workspace folder " + (root() / "vms").string() + " is not private to this user");
  ::chmod((root() / "vms").c_str(), 0700);
  if (::geteuid() == 0) {  // another owner can be made only by root
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    // The mode is still 0700 and root may write anywhere, so this refusal rests on the owner
    // alone.
    EXPECT_EQ(error_text(store_.save_groups({})), refused);
    EXPECT_TRUE(store_.load_groups().empty());
    ASSERT_EQ(::chown(root().c_str(), 0, 0), 0);
  }
  // With the folders private again, the first record is still there and none of the refused saves
  // left a second one.
  EXPECT_EQ(store_.load_all_vm_configs().size(), 1u);
}

TEST_F(WorkspaceStoreTest, RuntimeRecordsSkipDotFilesAndSortById) {
  VmRuntime r;
  r.owner_kind = OwnerKind::headless;
  // Saved as x then b, so the expected order b, x comes from sorting.
  for (const char* id : {"x", "b"}) {
    r.vm_id = VmId::from(id);
    ASSERT_TRUE(store_.save_vm_runtime(r));
  }
  // Both dot files are copies of a valid record; if they were read, x would be listed more than
  // once.
  put_file(root() / "runtime" / "._x.json", slurp(root() / "runtime" / "x.json"));
  put_file(root() / "runtime" / ".tmp.json", slurp(root() / "runtime" / "x.json"));
  std::vector<std::string> ids;
  for (const auto& rt : store_.load_all_vm_runtimes()) ids.push_back(rt.vm_id.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(store_.load_vm_runtime(VmId::from("x"))->owner_kind, OwnerKind::headless);
  ASSERT_TRUE(store_.remove_vm_runtime(VmId::from("x")));
  // The record is already gone, and removing it again still succeeds.
  EXPECT_TRUE(store_.remove_vm_runtime(VmId::from("x")));
  EXPECT_FALSE(store_.load_vm_runtime(VmId::from("x")));
}

TEST_F(WorkspaceStoreTest, InstanceOrderInFileOrder) {
  EXPECT_TRUE(store_.load_instance_order().empty());
  ASSERT_TRUE(store_.save_instance_order({}));
  EXPECT_EQ(slurp(store_.instance_order_path()), "[]");
  // Unlike the other lists, this one is neither sorted nor freed of duplicates: c, a, c is written
  // and read back as it stands.
  ASSERT_TRUE(store_.save_instance_order({VmId::from("c"), VmId::from("a"), VmId::from("c")}));
  EXPECT_EQ(slurp(store_.instance_order_path()), "[\n  \"c\",\n  \"a\",\n  \"c\"\n]");
  EXPECT_EQ(store_.load_instance_order(), (std::vector<VmId>{VmId::from("c"), VmId::from("a"), VmId::from("c")}));
  // An object where an array is expected reads as no order at all.
  put_file(store_.instance_order_path(), R"({"a": 1})");
  EXPECT_TRUE(store_.load_instance_order().empty());
}

TEST_F(WorkspaceStoreTest, DamagedFilesReadAsNothingAndAreKeptAsideBeforeASave) {
  // The two functions let four kinds of file go through the same steps, though their loads return
  // different types.
  const struct {
    const char* what;
    fs::path file;
    std::function<bool()> loads_empty;
    std::function<CoreResult<void>()> save;
  } cases[] = {
      {"groups", store_.groups_path(), [&] { return store_.load_groups().empty(); },
       [&] { return store_.save_groups({}); }},
      {"sync groups", store_.sync_groups_path(), [&] { return store_.load_sync_groups().empty(); },
       [&] { return store_.save_sync_groups({}); }},
      {"locations", store_.locations_path(), [&] { return store_.load_locations().empty(); },
       [&] { return store_.save_locations({}); }},
      {"order", store_.instance_order_path(), [&] { return store_.load_instance_order().empty(); },
       [&] { return store_.save_instance_order({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own suffix, from 1001 up to 1004, as the clock starts at 1000.
    ++clock_ms_;
    // Ends inside a string after a control character, so no reader can take it as a shorter but
    // valid list.
    put_file(c.file, "[{\"id\":\"g\",\"name\":\"G\",\"bad byte\x01");
    ::chmod(root().c_str(), 0700);
    EXPECT_TRUE(c.loads_empty());
    EXPECT_TRUE(fs::exists(c.file));  // loading changes nothing
    // The save itself is an empty list, which would erase the only copy if the damaged file were
    // not renamed first.
    ASSERT_TRUE(c.save());
    const fs::path kept = c.file.string() + ".damaged-" + std::to_string(clock_ms_);
    EXPECT_EQ(slurp(kept), "[{\"id\":\"g\",\"name\":\"G\",\"bad byte\x01");
    // Taking the report also empties it, so a caller sees each kept file once.
    const auto report = store_.take_kept_aside();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].path, c.file);
    EXPECT_EQ(report[0].kept_as, kept);
    EXPECT_FALSE(report[0].reason.empty());
    // The first save left a valid file behind, so this one has nothing to keep aside.
    ASSERT_TRUE(c.save());  // a file that reads is simply replaced
    EXPECT_TRUE(store_.take_kept_aside().empty());
  }
}

TEST_F(WorkspaceStoreTest, GroupsAndLocationsFiles) {
  ASSERT_TRUE(store_.save_groups({}));
  EXPECT_EQ(slurp(store_.groups_path()), "[]");
  // One group with nothing optional and one with everything, so the text below shows a null colour
  // and an empty member list as well as filled ones.
  const std::vector<VmGroup> groups = {{"g1", "One", std::nullopt, false, {}},
                                       {"g2", "Two", "#f00", true, {VmId::from("a"), VmId::from("b")}}};
  ASSERT_TRUE(store_.save_groups(groups));
  EXPECT_EQ(slurp(store_.groups_path()), R"([
  {
    "id": "g1",
    "name": "One",
    "color": null,
    "collapsed": false,
    "member_ids": []
  },
  {
    "id": "g2",
    "name": "Two",
    "color": "#f00",
    "collapsed": true,
    "member_ids": [
      "a",
      "b"
    ]
  }
])");
  EXPECT_EQ(store_.load_groups(), groups);
  // A wrong root, trailing text or one incomplete group makes the whole list empty; the groups
  // that would read are not picked out.
  for (const char* bad : {"", " \n", "null", "{}", R"({"id":"g","name":"n","collapsed":false,"member_ids":[]})",
                          "[] x", R"([{"id":"g","name":"n","collapsed":false}])"}) {
    put_file(store_.groups_path(), bad);
    EXPECT_TRUE(store_.load_groups().empty()) << bad;
  }
  // A group may also be an array of its values in field order, and white space around the text is
  // allowed.
  put_file(store_.groups_path(), " [[\"g\",\"n\",null,false,[\"a\"]]]\n");
  EXPECT_EQ(store_.load_groups().size(), 1u);

  // Locations are judged one by one: the latitude 95 lies beyond 90 and drops only that entry,
  // while an unknown key in "off" does no harm.
  put_file(store_.locations_path(),
           R"({"ok":{"mode":"fixed","point":{"latitude":1,"longitude":2}},"far":{"mode":"fixed","point":{"latitude":95,"longitude":2}},"off":{"mode":"off","extra":1}})");
  const LocationMap loaded = store_.load_locations();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.find(VmId::from("ok")));
  EXPECT_EQ(*loaded.find(VmId::from("off")), LocationSource::off());
  ASSERT_TRUE(store_.save_locations({}));
  EXPECT_EQ(slurp(store_.locations_path()), "{}");
  // The root is a regular file, which is reported with the same text as a folder that others can
  // write to.
  put_file(dir_ / "file-root", "x");
  const WorkspaceStore on_file(dir_ / "file-root");
  EXPECT_EQ(error_text(on_file.save_groups({})),
            "I/O error: workspace folder " + (dir_ / "file-root").string() + " is not private to this user");
}

TEST_F(WorkspaceStoreTest, ScriptsByTheirSanitisedName) {
  // Each character that does not fit becomes one underscore, so " #" gives two. The third name is
  // two characters of three bytes each and gives two underscores, not six. An empty name gets a
  // fixed stem, since it would otherwise leave only the extension.
  const struct {
    const char* name;
    const char* stem;
  } names[] = {{"Boss Fight #2", "Boss_Fight__2"}, {"my.macro_v1", "my_macro_v1"},
               {"\xe8\xbf\x9e\xe6\x8b\x9b", "__"}, {"", "unnamed_script"}};
  for (const auto& n : names) EXPECT_EQ(WorkspaceStore::sanitize_script_filename(n.name), n.stem) << n.name;

  const auto missing = store_.load_script("Boss Fight #2");
  ASSERT_FALSE(missing);
  // The cause is a missing file, yet the kind is automation and not I/O. The text gives both the
  // name asked for and the path tried.
  EXPECT_EQ(missing.error().kind(), ErrorKind::automation);
  EXPECT_EQ(missing.error().text(), "Automation / playback error: Script 'Boss Fight #2' not found at " +
                                        (store_.scripts_dir() / "Boss_Fight__2.json").string() +
                                        ": No such file or directory (os error 2)");
  EXPECT_TRUE(store_.delete_script("Boss Fight #2"));

  AutomationScript b;
  b.name = "b script";
  AutomationScript a;
  a.name = "a script";
  // Saving returns the path it wrote, which callers need because the stem differs from the name.
  ASSERT_EQ(store_.save_script(b), store_.scripts_dir() / "b_script.json");
  ASSERT_TRUE(store_.save_script(a));
  // Loading takes the original name and maps it to the same stem; the name inside the file is kept
  // unchanged.
  EXPECT_EQ(store_.load_script("b script")->name, "b script");
  std::vector<std::string> listed;
  for (const auto& s : store_.list_scripts()) listed.push_back(s.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"a script", "b script"}));
  ASSERT_TRUE(store_.delete_script("a script"));
  EXPECT_EQ(store_.list_scripts().size(), 1u);
}

TEST_F(WorkspaceStoreTest, TrashKeepsRecordsNewestFirst) {
  // The older record is saved first, so a list in the order of saving would fail the check below.
  for (const auto& [id, at] : {std::pair{"old", 100}, std::pair{"new", 200}}) {
    ASSERT_TRUE(store_.save_trashed_vm({stored_config(id, id), {}, static_cast<std::uint64_t>(at), 999, 7}));
  }
  const auto listed = store_.list_trashed_vms();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].config.id.text, "new");
  EXPECT_EQ(store_.load_trashed_vm(VmId::from("old"))->disk_bytes, 7u);

  const std::string config_text = R"({"id":"m","name":"M","cores":4,"memory_mb":4096,"resolution":[1,1],)"
                                  R"("refresh_rate":60,"image":{"strategy":"pure_aosp","android_api":34},)"
                                  R"("graphics":"kosmic_krisp","root_enabled":false})";
  // Has no profile and no disk size, which default to an empty profile and 0.
  put_file(store_.trash_vms_dir() / "m.json", R"({"config":)" + config_text + R"(,"deleted_at_ms":5,"expires_at_ms":6})");
  // Lacks the expiry time, which has no default, so the record does not read.
  put_file(store_.trash_vms_dir() / "n.json", R"({"config":)" + config_text + R"(,"deleted_at_ms":5})");
  const auto m = store_.load_trashed_vm(VmId::from("m"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->profile, VmDeviceProfile{});
  EXPECT_EQ(m->disk_bytes, 0u);
  EXPECT_FALSE(store_.load_trashed_vm(VmId::from("n")));
  // The records old, new and m; the unreadable n is skipped without failing the list.
  EXPECT_EQ(store_.list_trashed_vms().size(), 3u);
  ASSERT_TRUE(store_.remove_trashed_vm_record(VmId::from("m")));
  EXPECT_TRUE(store_.remove_trashed_vm_record(VmId::from("m")));
  EXPECT_FALSE(store_.load_trashed_vm(VmId::from("m")));
}

// A child replaces one file in a loop, telling the parent after each replacement; the
// parent kills it after a random number of them, 200 times. The file is always one of the
// two complete contents, never a mix or a cut.
TEST(AtomicWriteCrash, AKilledWriterLeavesTheOldOrTheNewFile) {
  TempDir dir("tavo-atomic-kill");
  const fs::path target = dir / "state.json";
  // Equal in size but different in every byte, so neither a cut file nor a mix of both can pass as
  // one of them.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  // The file must exist before the first child starts, as a child may be killed before its first
  // replacement.
  ASSERT_TRUE(atomic_write(target, std::string_view(a)));
  // A fixed seed repeats the same tick counts in each run with the same library; the exact moment
  // of the kill still varies.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        // The child leaves through _exit, which skips the destructors and exit handlers it
        // inherited, such as the removal of the temporary folder. The codes 2 and 3 tell a failed
        // replacement from a failed pipe write.
        if (!atomic_write(target, std::string_view(i % 2 ? a : b))) ::_exit(2);
        const char tick = 't';
        // Sent only after a replacement has finished, so the parent's count is a lower bound on
        // the work done.
        if (::write(progress[1], &tick, 1) != 1) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Zero ticks kills at once, perhaps before the child has written anything; otherwise the kill
    // falls somewhere in a later replacement.
    const int ticks = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < ticks; ++i) {
      char c;
      // Blocks until the next tick. The parent closed its own write end above, so if the child
      // dies early this returns 0 and fails instead of waiting for ever.
      ASSERT_EQ(::read(progress[0], &c, 1), 1);
    }
    ::kill(child, SIGKILL);  // wherever the next replacement stands
    int status = 0;
    // The child must be gone before the file is read, or it could still replace it between the
    // read and the next round.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    // An exit with code 2 or 3 would leave a complete file too, so the round counts only if the
    // signal ended the child.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    const std::string now = slurp(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // Only temporary files of killed writers may be left beside it.
  for (const auto& name : dir.names()) {
    // SIGKILL cannot be caught, so a killed writer has no chance to remove its temporary file; any
    // other name is unexpected.
    EXPECT_TRUE(name == "state.json" || name.starts_with(".state.json.tmp.")) << name;
  }
}

}  // namespace
}  // namespace tavo::core
