/*
 * Runs the scoped file operations against a temporary host layout: listing, describing, creating,
 * deleting, placing uploads and opening for download. A controller path is first resolved to a
 * ScopedHostPath, which is then handed to the operation, and the result is checked on the disk
 * itself. Resolving and operating are separate steps, so the tree can change between them. Later
 * tests use that gap, once with a planned swap and once with a thread that keeps swapping, and
 * expect a refusal rather than a step outside the shared root. The last test goes one level down,
 * to the opening of a relative path below a folder descriptor.
 */
#include "remote/server/fs_scope_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;
using server_test::HostLayout;
using test::put_file;

// Resolves a path that the test expects to be allowed. ASSERT can't be used in a function that
// returns a value, so a failure is recorded and an empty path returned. With for_delete set, a
// link in the last place is resolved as the link itself and not as its target.
ScopedHostPath resolve(const HostFsContext& ctx, std::string_view path, bool for_delete = false) {
  auto r = resolve_agent_file_path(ctx, path, for_delete);
  EXPECT_TRUE(r.has_value()) << path << ": " << r.error();
  return r ? std::move(*r) : ScopedHostPath{};
}

// Reads with pread at explicit offsets, so the descriptor's own position never moves and the same
// descriptor can be read from the start again. A read error ends the loop like the end of the file
// and shows up as missing text.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The slash after folder names lets one comparison cover names, order and the folder flag.
std::vector<std::string> names(const std::vector<proto::records::RemoteFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(FsScopeOps, ListsDescribesCreatesAndDeletes) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  fs::create_directories(l.shared / "B");
  fs::create_directories(l.shared / "a");
  put_file(l.shared / "C", "ccc");
  put_file(l.shared / "b", "b");
  put_file(l.shared / ".secret", "s");
  fs::create_directory_symlink(l.shared / "a", l.shared / "dirlink");

  // The second argument leaves out names that start with a dot. The listing with false below
  // counts six entries, the five seen here and .secret.
  auto listed = scoped_list_dir(resolve(ctx, ""), true);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Folders come first, and letter case is ignored within each group: plain byte order would put B
  // before a and C before b. The link to a folder is listed among the files, without the folder
  // flag, whereas scoped_stat below reports it as a folder.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a/", "B/", "b", "C", "dirlink"}));
  EXPECT_EQ((*listed)[3].path, "/C");
  EXPECT_EQ((*listed)[3].size_bytes, 3u);
  EXPECT_GT((*listed)[3].modified_ms, 0u);
  auto with_dot = scoped_list_dir(resolve(ctx, "/"), false);
  ASSERT_TRUE(with_dot.has_value());
  EXPECT_EQ(with_dot->size(), 6u);
  // Resolving C succeeds, as a path may name anything in scope. Only the listing finds out that it
  // is no folder, and its message names the controller's path, not the host's.
  auto file_as_dir = scoped_list_dir(resolve(ctx, "C"), true);
  ASSERT_FALSE(file_as_dir.has_value());
  EXPECT_TRUE(file_as_dir.error().starts_with("unable to read /C: ")) << file_as_dir.error();

  auto root = scoped_stat(resolve(ctx, ""));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "Documents");
  EXPECT_EQ(root->path, "/");
  EXPECT_TRUE(root->is_dir);
  EXPECT_FALSE(scoped_stat(resolve(ctx, "missing")).has_value());
  auto via_link = scoped_stat(resolve(ctx, "dirlink"));
  ASSERT_TRUE(via_link.has_value());
  EXPECT_TRUE(via_link->is_dir);  // described with links followed

  EXPECT_EQ(scoped_create_dir(resolve(ctx, "/")).error(), "cannot recreate root directory");
  // A folder that already exists counts as success, unlike the root, which is refused even though
  // it exists too.
  EXPECT_TRUE(scoped_create_dir(resolve(ctx, "a")).has_value());
  EXPECT_TRUE(scoped_create_dir(resolve(ctx, "x/y/z")).has_value());
  EXPECT_TRUE(fs::is_directory(l.shared / "x/y/z"));
  // C is a regular file, so no folder can be made below it.
  auto over_file = scoped_create_dir(resolve(ctx, "C/d"));
  ASSERT_FALSE(over_file.has_value());
  EXPECT_TRUE(over_file.error().starts_with("unable to create directory: ")) << over_file.error();

  // Deleting a link to a folder removes only the link; a folder goes with its contents.
  put_file(l.shared / "a/keep.txt", "k");
  ASSERT_TRUE(scoped_delete(resolve(ctx, "dirlink", true)).has_value());
  EXPECT_FALSE(fs::exists(l.shared / "dirlink"));
  EXPECT_TRUE(fs::exists(l.shared / "a/keep.txt"));
  ASSERT_TRUE(scoped_delete(resolve(ctx, "x", true)).has_value());
  EXPECT_FALSE(fs::exists(l.shared / "x"));
  ASSERT_TRUE(scoped_delete(resolve(ctx, "C", true)).has_value());
  EXPECT_FALSE(fs::exists(l.shared / "C"));
  // Resolving a name that no longer exists still works, because paths yet to be created must
  // resolve too. The missing file is reported by the delete itself.
  auto gone = scoped_delete(resolve(ctx, "C", true));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("not found: ")) << gone.error();
}

TEST(FsScopeOps, DeletingALinkOutOfTheScopeNeverTouchesItsTarget) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  fs::create_directory_symlink(l.outside, l.shared / "out");
  // The link leads out of the scope, yet it may be resolved here because for_delete judges the
  // place of the link and not where it points.
  ASSERT_TRUE(scoped_delete(resolve(ctx, "out", true)).has_value());
  EXPECT_FALSE(fs::exists(l.shared / "out"));
  EXPECT_EQ(tavo::test::slurp(l.outside / "secret.txt"), "SECRET");
}

TEST(FsScopeOps, PlacesUploadedFilesAtomically) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  put_file(l.staging / "abc.pdf", "new content");
  put_file(l.shared / "Download/TaVoShare/report.pdf", "old");
  struct Case {
    std::string dest;
    std::string name;
    std::string placed;  // controller-facing answer
    fs::path file;       // below the shared root
  };
  // Only the last part of the uploaded name is used: "../x" becomes x and "a/b/c.txt" becomes
  // c.txt. A name of ".." leaves nothing usable and is replaced by shared-file.bin. Missing target
  // folders such as new/dir are created, and the first case replaces the old report.
  const Case cases[] = {
      {"/Download/TaVoShare", "report.pdf", "/Download/TaVoShare/report.pdf", "Download/TaVoShare/report.pdf"},
      {"new/dir", "../x", "/new/dir/x", "new/dir/x"},
      {"", "..", "/shared-file.bin", "shared-file.bin"},
      {"/", "a/b/c.txt", "/c.txt", "c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " + " + c.name);
    // The same staged file serves all the cases, which works only because placing copies it unless
    // a move is asked for.
    auto placed = scoped_place_file(resolve(ctx, c.dest), l.staging / "abc.pdf", c.name);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(*placed, c.placed);
    EXPECT_EQ(tavo::test::slurp(l.shared / c.file), "new content");
  }
  // No temporary file is left behind, and the staged file stays.
  for (const auto& e : fs::recursive_directory_iterator(l.shared))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavo-upload-")) << e.path();
  EXPECT_TRUE(fs::exists(l.staging / "abc.pdf"));

  auto missing = scoped_place_file(resolve(ctx, "d"), l.staging / "nope", "f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("unable to open staged upload: ")) << missing.error();
}

// A moved file is the staged file itself: no copy, the mode of a new file, and the name
// shows the old file until it shows the whole new one.
TEST(FsScopeOps, MovesStagedFilesIntoPlace) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  // With this mask a new file gets 0666 without 027, which is 0640 and differs from the 0600 set
  // on the staged file below. The mask belongs to the whole process, so the old one is kept and
  // put back after the loop.
  const mode_t mask = ::umask(027);
  struct Case {
    std::string dest;
    std::string name;
    fs::path file;  // below the shared root
  };
  const Case cases[] = {
      {"/Download/TaVoShare", "report.pdf", "Download/TaVoShare/report.pdf"},  // replaces "old"
      {"new/dir", "x.bin", "new/dir/x.bin"},
  };
  put_file(l.shared / "Download/TaVoShare/report.pdf", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " + " + c.name);
    // Each case needs a staged file of its own, because a move uses it up.
    const fs::path staged = l.staging / ("part-" + c.name);
    put_file(staged, "new content");
    ::chmod(staged.c_str(), 0600);
    struct stat before{};
    ASSERT_EQ(::stat(staged.c_str(), &before), 0);
    auto placed = scoped_place_file(resolve(ctx, c.dest), staged, c.name, PlaceBy::move);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(tavo::test::slurp(l.shared / c.file), "new content");
    struct stat after{};
    ASSERT_EQ(::stat((l.shared / c.file).c_str(), &after), 0);
    // The same inode number shows that the file was renamed and not copied. A rename can't cross
    // filesystems, so this relies on staging and shared root lying on the same one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The mask 07777 drops the file type bits from st_mode and leaves the permissions. 0640 shows
    // that the private mode of the staged file was replaced by that of an ordinary new file.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(staged));
  }
  ::umask(mask);
  for (const auto& e : fs::recursive_directory_iterator(l.shared))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavo-upload-")) << e.path();

  // A folder in the way fails the placement and leaves it as it was.
  fs::create_directories(l.shared / "d/taken");
  put_file(l.staging / "part-x", "bytes");
  // POSIX does not let a rename put a regular file over a folder, so the last step of the
  // placement fails here.
  auto blocked = scoped_place_file(resolve(ctx, "d"), l.staging / "part-x", "taken", PlaceBy::move);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("unable to atomically rename uploaded file: ")) << blocked.error();
  EXPECT_TRUE(fs::is_directory(l.shared / "d/taken"));
}

TEST(FsScopeOps, OpensOnlyRegularFilesForDownload) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  put_file(l.shared / "f.bin", "0123456789");
  fs::create_directories(l.shared / "dir");
  // Opening a named pipe for reading normally blocks until a writer appears. No writer exists
  // here, so the open has to return without waiting for one.
  ASSERT_EQ(::mkfifo((l.shared / "pipe").c_str(), 0600), 0);

  auto f = scoped_open_for_download(resolve(ctx, "f.bin"));
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->file_name, "f.bin");
  EXPECT_EQ(f->size, 10u);
  EXPECT_EQ(read_all(f->fd.get()), "0123456789");
  // The download keeps the file it opened: a replacement under the same name is not read.
  put_file(l.shared / "f.bin.new", "other");
  fs::rename(l.shared / "f.bin.new", l.shared / "f.bin");
  // The second read starts at offset 0 again, as read_all does not move the descriptor, and it
  // finds the replaced file still intact behind it.
  EXPECT_EQ(read_all(f->fd.get()), "0123456789");

  // The empty path is the shared root itself. All three resolve without an error, so the refusal
  // comes from the open, which looks at the kind of file.
  for (std::string_view p : {"", "dir", "pipe"}) {
    SCOPED_TRACE(p);
    auto refused = scoped_open_for_download(resolve(ctx, p));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "target path is not a downloadable file");
  }
}

// A link swapped in after the scope check, in the last place or in a folder on the way,
// makes the operation fail instead of reaching outside.
TEST(FsScopeOps, LinksSwappedInAfterTheCheckAreRefused) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  put_file(l.shared / "x", "inside");
  put_file(l.shared / "d/f", "inside");
  // The same name exists outside with other content, so an operation that followed the swapped
  // folder would find a file there and succeed visibly instead of failing for a missing one.
  put_file(l.outside / "f", "SECRET");
  // These four are resolved while the tree is still honest, so each passes the scope check.
  // Resolving them after the swap would be refused earlier and would leave the operations
  // untested.
  const auto file = resolve(ctx, "x");
  const auto in_dir = resolve(ctx, "d/f");
  const auto dir_del = resolve(ctx, "d/f", true);
  const auto dir_list = resolve(ctx, "d");

  fs::remove(l.shared / "x");
  fs::create_symlink(l.outside / "secret.txt", l.shared / "x");
  // The real folder is moved aside and a link to the outside takes its name. x covers a link in
  // the last place, and d/f covers one on the way.
  fs::rename(l.shared / "d", l.shared / "d.old");
  fs::create_directory_symlink(l.outside, l.shared / "d");

  for (const auto* p : {&file, &in_dir}) {
    auto opened = scoped_open_for_download(*p);
    ASSERT_FALSE(opened.has_value()) << read_all(opened->fd.get());
    EXPECT_EQ(opened.error(), kScopeChanged);
  }
  EXPECT_FALSE(scoped_stat(in_dir).has_value());
  auto listed = scoped_list_dir(dir_list, false);
  ASSERT_FALSE(listed.has_value());
  // Listing puts its own prefix, with the controller's path, before the shared reason, while
  // opening returns the bare reason.
  EXPECT_EQ(listed.error(), "unable to read /d: " + std::string(kScopeChanged));
  auto deleted = scoped_delete(dir_del);
  ASSERT_FALSE(deleted.has_value());
  // A delete that followed the link would have removed the outside file of the same name.
  EXPECT_TRUE(fs::exists(l.outside / "f"));
  // The source is a real file in the folder moved aside, so the failure can only come from the
  // destination, which is now a link.
  auto placed = scoped_place_file(dir_list, l.shared / "d.old/f", "planted");
  ASSERT_FALSE(placed.has_value());
  EXPECT_FALSE(fs::exists(l.outside / "planted"));
  EXPECT_FALSE(fs::exists(l.outside / "secret.txt/x"));
}

// A local process swapping a file and a link back and forth while downloads are resolved
// and opened: every open either fails or reads the inside file, never the secret.
TEST(FsScopeOps, SymlinkRaceDuringDownloadsNeverEscapes) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  put_file(l.shared / "inside.txt", "inside");
  fs::create_symlink(l.outside / "secret.txt", l.shared / "evil");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto x = l.shared / "x", tmp = l.shared / "x.tmp";
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      // Atomic replacement of "x" by a regular file, then by a link to the secret.
      ::link((l.shared / "inside.txt").c_str(), tmp.c_str());
      ::rename(tmp.c_str(), x.c_str());
      ::symlink((l.outside / "secret.txt").c_str(), tmp.c_str());
      ::rename(tmp.c_str(), x.c_str());
    }
  });
  int opened = 0, refused = 0;
  // The run ends after one second or 20,000 rounds, whichever comes first, so a slow machine does
  // not stretch it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    // Called directly and not through the resolve helper, which would record a test failure for a
    // refusal. Here a refusal is an expected outcome, whenever x is missing or is the link.
    auto resolved = resolve_agent_file_path(ctx, "x", false);
    if (!resolved) {
      ++refused;
      continue;
    }
    auto f = scoped_open_for_download(*resolved);
    // The name may have become the link after it was resolved as the file. The open must then
    // fail, which counts as refused.
    if (!f) {
      ++refused;
      continue;
    }
    ++opened;
    ASSERT_EQ(read_all(f->fd.get()), "inside");
  }
  stop = true;
  swapper.join();
  // Timing decides how often each outcome occurs, so the test asks only that some round took place
  // and not that both outcomes were seen.
  EXPECT_GT(opened + refused, 0);
  // Opening the link itself is refused outright.
  EXPECT_FALSE(resolve_agent_file_path(ctx, "evil", false).has_value());
}

TEST(FsScopeOps, WalkWithoutOpenat2RefusesLinksToo) {
  HostLayout l;
  put_file(l.shared / "d/f", "inside");
  fs::create_directory_symlink(l.outside, l.shared / "out");
  // O_PATH gives a descriptor that only marks the folder's place. It can't be read from, but it
  // serves as the starting point for relative opens.
  const int dir = ::open(l.shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  UniqueFd dir_fd(dir);
  // The same answers from openat2 and from the walk it falls back to.
  for (auto open : {&open_beneath, &open_beneath_by_walk}) {
    auto ok = open(dir_fd.get(), "d/f", O_RDONLY, 0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(read_all(ok->get()), "inside");
    // The link is a folder on the way. ELOOP is the error that openat2 gives when links are not
    // allowed, and the walk has to report the same one.
    auto link = open(dir_fd.get(), "out/secret.txt", O_RDONLY, 0);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), ELOOP);
    // Here the link is the last part. With O_PATH, Linux can open a link itself instead of
    // failing, so this case checks that such a descriptor is not handed out.
    auto last = open(dir_fd.get(), "out", O_PATH, 0);
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error(), ELOOP);
    // A path that climbs above its starting folder gets EXDEV, the answer of openat2 when it is
    // told to stay beneath that folder.
    auto up = open(dir_fd.get(), "../outside/secret.txt", O_RDONLY, 0);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error(), EXDEV);
  }
}

}  // namespace
}  // namespace tavo::remote::server
