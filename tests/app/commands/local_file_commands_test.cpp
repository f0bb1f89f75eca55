// This device's files through the command bodies, with HOME pointing into the test's own
// folder: listings and their order, folders made and deleted, pulls from the state's own
// local host (real sessions; sha256sum is the reference digest), and links swapped in by
// another thread while the commands run, which must never reach outside the browse base.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/body_registry.hpp"
#include "app/commands/local_file_commands.hpp"
#include "remote/client/file_download.hpp"
#include "home_override.hpp"
#include "live_shell.hpp"
#include "recording_host_fixture.hpp"
#include "remote/ws/base64.hpp"
#include "support/reference_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace pm = proto::messages;
using test::mode_of;
using test::put_file;
using test::sha256sum_of;
using test::slurp;

std::string json_text(const fs::path& p) { return boost::json::serialize(boost::json::value(p.string())); }

// Every name in `dir`, hidden ones too.
std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class LocalFiles : public test::RecordingHostFixture {
 protected:
  void SetUp() override {
    RecordingHostFixture::SetUp();
    connect_host();
  }

  // The browse base before any command made it, and in canonical form once it exists.
  fs::path base() const { return ctl_home_ / "Documents"; }
  fs::path root() const { return fs::canonical(base()); }
  // Where the local host keeps the files it serves under "/".
  fs::path shared() const { return dir_.path() / "home" / "Documents"; }

  std::string list(std::string_view payload) { return call("list_local_files", payload); }
  std::string pull(std::string_view remote, std::optional<std::string_view> local_dir = std::nullopt) {
    std::string payload = std::string(R"({"hostId":")") + kHost + R"(","targetId":"primary","remotePath":")" +
                          std::string(remote) + "\"";
    if (local_dir) payload += R"(,"localDir":)" + json_text(std::string(*local_dir));
    return call("pull_remote_file_to_local", payload + "}");
  }
  static std::string saved_as(const fs::path& p) {
    return R"({"package_name":null,"detail":)" + json_text(p) + R"(,"instant_dedup_hit":false})";
  }
  // The names a listing answered, in its order.
  static std::vector<std::string> listed_names(const std::string& answer) {
    std::vector<std::string> out;
    for (const auto& e : boost::json::parse(answer).at("entries").as_array())
      out.emplace_back(e.at("name").as_string());
    return out;
  }

  // The host answers downloads itself from memory: a name and a digest of the test's choice.
  void serve_from_memory(std::string announced_name, std::string content, std::string digest) {
    host_->script("download_file_init", [=](const pm::TrpRpcRequest& r) {
      const auto& init = std::get<pm::req::DownloadFileInit>(r);
      RecordingHost::Outcome o;
      o.replies.push_back(pm::evt::DownloadReady{init.transfer_id, announced_name, content.size(), digest});
      return std::optional(std::move(o));
    });
    host_->script("download_file_chunk", [=](const pm::TrpRpcRequest& r) {
      const auto& ask = std::get<pm::req::DownloadFileChunk>(r);
      const std::string part = content.substr(std::min<std::size_t>(ask.offset, content.size()), ask.length);
      RecordingHost::Outcome o;
      o.replies.push_back(pm::evt::DownloadChunk{ask.transfer_id, ask.offset,
                                                 ask.offset + part.size() >= content.size(),
                                                 remote::ws::base64_encode(part)});
      return std::optional(std::move(o));
    });
    host_->answer("download_file_close", pm::evt::ActionOk{"download_file_close", ""});
  }

  using RecordingHost = test::RecordingHost;
  fs::path ctl_home_ = dir_.path() / "ctl-home";
  test::HomeOverride home_{ctl_home_};
};

// --- listing ------------------------------------------------------------------------

TEST_F(LocalFiles, AFreshInstallListsTheBaseWithItsDownloadsFolder) {
  const auto answer = boost::json::parse(list("{}")).as_object();
  EXPECT_EQ(answer.at("target_id"), "local");
  EXPECT_EQ(answer.at("current_path"), boost::json::value(root().string()));
  EXPECT_EQ(answer.at("parent_path"), boost::json::value(root().parent_path().string()));
  EXPECT_EQ(listed_names(list("{}")), std::vector<std::string>{"Downloads"});
  EXPECT_EQ(mode_of(base()), 0700U);
  EXPECT_EQ(mode_of(base() / "Downloads"), 0700U);
}

TEST_F(LocalFiles, FoldersComeFirstThenNamesInLowerCaseAndHiddenOnesAreLeftOut) {
  const fs::path dir = base() / "sorted";
  fs::create_directories(dir / "z");
  put_file(dir / "b.txt", "bb");
  put_file(dir / "A.txt", "a");
  put_file(dir / "ab", "ab");
  put_file(dir / "a", "");
  put_file(dir / ".part", "hidden");
  fs::create_symlink("z", dir / "link-to-z");
  const std::string answer = list(R"({"path":"sorted"})");
  EXPECT_EQ(listed_names(answer), (std::vector<std::string>{"z", "a", "A.txt", "ab", "b.txt", "link-to-z"}));

  struct stat st{};
  ASSERT_EQ(::stat((dir / "b.txt").c_str(), &st), 0);
  const auto ms = st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  const auto r = root() / "sorted";
  const auto entries = boost::json::parse(answer).at("entries").as_array();
  EXPECT_EQ(boost::json::serialize(entries[4]),
            R"({"name":"b.txt","path":)" + json_text(r / "b.txt") + R"(,"is_dir":false,"size_bytes":2,"modified_ms":)" +
                std::to_string(ms) + "}");
  EXPECT_EQ(entries[0].at("size_bytes"), 0) << "a folder has no size";
  EXPECT_EQ(entries[0].at("is_dir"), true);
  EXPECT_EQ(entries[5].at("is_dir"), false) << "a link is listed as itself";
  EXPECT_EQ(entries[5].at("size_bytes"), 1) << "the link's own size: its target's name";
  EXPECT_EQ(boost::json::parse(answer).at("parent_path"), boost::json::value(root().string()));
}

TEST_F(LocalFiles, AliasesAreExactAndOtherTextsStayInsideTheBase) {
  list("{}");  // makes the base
  fs::create_directories(dir_.path() / "outside");
  fs::create_symlink(dir_.path() / "outside", base() / "out-link");
  struct Case {
    std::string payload;
    std::string answer_starts;  // the listed folder, or the error's start
  };
  const Case cases[] = {
      {R"({"path":"@downloads"})", (root() / "Downloads").string()},
      {R"({"path":"@desktop"})", root().string()},
      {R"({"path":" @home "})", root().string()},
      {R"({"path":""})", root().string()},
      {R"({"path":"Downloads/.."})", root().string()},
      {R"({"path":"@Home"})", "ERR unable to read " + (root() / "@Home").string() + ": No such file or directory"},
      {R"({"path":"/"})", "ERR PATH_TRAVERSAL_FORBIDDEN: \"/\" lies outside the browse folder"},
      {R"({"path":".."})", "ERR PATH_TRAVERSAL_FORBIDDEN: "},
      {R"({"path":"/etc"})", "ERR PATH_TRAVERSAL_FORBIDDEN: "},
      {R"({"path":"out-link"})", "ERR PATH_TRAVERSAL_FORBIDDEN: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string got = list(c.payload);
    if (c.answer_starts.starts_with("ERR ")) {
      EXPECT_TRUE(got.starts_with(c.answer_starts)) << got;
    } else {
      ASSERT_FALSE(got.starts_with("ERR")) << got;
      EXPECT_EQ(boost::json::parse(got).at("current_path"), boost::json::value(c.answer_starts));
    }
  }
  fs::create_directories(base() / "Desktop");
  EXPECT_EQ(boost::json::parse(list(R"({"path":"@desktop"})")).at("current_path"),
            boost::json::value((root() / "Desktop").string()));
}

// --- folders made and deleted ---------------------------------------------------------

TEST_F(LocalFiles, FoldersAreMadePrivateWithTheirParentsAndOnlyInsideTheBase) {
  list("{}");
  const auto make = [&](std::string_view path) { return call("create_local_dir", R"({"path":)" + json_text(std::string(path)) + "}"); };
  EXPECT_EQ(make("  " + (root() / "new" / "deeper").string() + " "), "null");
  EXPECT_EQ(mode_of(base() / "new"), 0700U);
  EXPECT_EQ(mode_of(base() / "new" / "deeper"), 0700U);
  EXPECT_EQ(make((root() / "new").string()), "null") << "a folder already there is no failure";
  EXPECT_EQ(make("relative/one"), "null");
  EXPECT_TRUE(fs::is_directory(base() / "relative" / "one")) << "relative to the base";

  put_file(base() / "a-file", "x");
  EXPECT_EQ(make((root() / "a-file" / "sub").string()), "ERR Not a directory (os error 20)");
  EXPECT_EQ(make("/"), "ERR invalid directory path");
  EXPECT_EQ(make("   "), "ERR invalid directory path");
  fs::create_directories(dir_.path() / "outside");
  fs::create_symlink(dir_.path() / "outside", base() / "out-link");
  for (const std::string& outside : {(dir_.path() / "elsewhere").string(), std::string("../escape"),
                                    std::string("out-link/made")}) {
    SCOPED_TRACE(outside);
    EXPECT_TRUE(make(outside).starts_with("ERR PATH_TRAVERSAL_FORBIDDEN: ")) << make(outside);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(ctl_home_ / "escape"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
}

TEST_F(LocalFiles, DeletesTreesAndLinksButNeverTheBaseNorAnythingOutside) {
  list("{}");
  const auto del = [&](std::string_view path) { return call("delete_local_file", R"({"path":)" + json_text(std::string(path)) + "}"); };
  put_file(base() / "tree" / "a" / "b" / "deep.txt", "x");
  put_file(base() / "tree" / "top.txt", "y");
  EXPECT_EQ(del(" " + (root() / "tree").string() + " "), "null");
  EXPECT_FALSE(fs::exists(base() / "tree"));
  put_file(base() / "single.txt", "z");
  EXPECT_EQ(del("single.txt"), "null");
  EXPECT_FALSE(fs::exists(base() / "single.txt"));

  put_file(dir_.path() / "outside" / "keep.txt", "keep");
  fs::create_symlink(dir_.path() / "outside", base() / "out-link");
  EXPECT_EQ(del("out-link"), "null") << "the link goes, never what it points to";
  EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "out-link")));
  EXPECT_EQ(slurp(dir_.path() / "outside" / "keep.txt"), "keep");

  EXPECT_EQ(del("missing.txt"), "ERR No such file or directory (os error 2)");
  EXPECT_EQ(del("/"), "ERR refusing to delete root path");
  EXPECT_EQ(del("  "), "ERR refusing to delete root path");
  for (const std::string& the_base : {root().string(), std::string("."), std::string("Downloads/.."), root().string() + "/"}) {
    SCOPED_TRACE(the_base);
    EXPECT_EQ(del(the_base), "ERR refusing to delete the browse folder itself");
  }
  for (const std::string& outside : {(dir_.path() / "outside").string(), (dir_.path() / "outside" / "keep.txt").string(),
                                    std::string("../ctl-home")}) {
    SCOPED_TRACE(outside);
    EXPECT_TRUE(del(outside).starts_with("ERR PATH_TRAVERSAL_FORBIDDEN: ")) << del(outside);
  }
  EXPECT_EQ(slurp(dir_.path() / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(base() / "Downloads"));
}

// --- pulls ----------------------------------------------------------------------------

TEST_F(LocalFiles, APullLandsInDownloadsAndASecondOneTakesANumberedCopy) {
  const std::string content = test::patterned_bytes(700'000, 5);
  put_file(shared() / "report.bin", content);
  const std::string want = sha256sum_of(shared() / "report.bin");
  put_file(shared() / "README", "no extension");
  list("{}");  // makes the base

  const fs::path downloads = root() / "Downloads";
  EXPECT_EQ(pull("/report.bin"), saved_as(downloads / "report.bin"));
  EXPECT_EQ(pull("/report.bin"), saved_as(downloads / "report (1).bin"));
  EXPECT_EQ(pull("/report.bin"), saved_as(downloads / "report (2).bin"));
  EXPECT_EQ(pull("/README"), saved_as(downloads / "README"));
  EXPECT_EQ(pull("/README"), saved_as(downloads / "README (1)"));
  for (const char* name : {"report.bin", "report (1).bin", "report (2).bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sha256sum_of(downloads / name), want);
    EXPECT_EQ(mode_of(downloads / name), 0600U);
  }
  EXPECT_EQ(entry_names(downloads),
            (std::set<std::string>{"report.bin", "report (1).bin", "report (2).bin", "README", "README (1)"}))
      << "no partial file is left";
  EXPECT_EQ(host_->params_of("download_file_init").size(), 5U);
}

TEST_F(LocalFiles, APullMakesItsFolderInsideTheBaseOnly) {
  put_file(shared() / "plain.txt", "plain");
  list("{}");
  EXPECT_EQ(pull("/plain.txt", "  new/inner "), saved_as(root() / "new" / "inner" / "plain.txt"));
  EXPECT_EQ(mode_of(base() / "new"), 0700U);
  EXPECT_EQ(mode_of(base() / "new" / "inner"), 0700U);
  EXPECT_EQ(slurp(base() / "new" / "inner" / "plain.txt"), "plain");
  EXPECT_EQ(pull("/plain.txt", "@home"), saved_as(root() / "plain.txt"));

  fs::create_directories(dir_.path() / "outside");
  fs::create_symlink(dir_.path() / "outside", base() / "out-link");
  for (const std::string& outside : {(dir_.path() / "outside").string(), std::string("out-link"), std::string("/")}) {
    SCOPED_TRACE(outside);
    EXPECT_TRUE(pull("/plain.txt", outside).starts_with("ERR PATH_TRAVERSAL_FORBIDDEN: "));
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
  EXPECT_EQ(call("pull_remote_file_to_local", R"({"hostId":"nobody","targetId":"primary","remotePath":"/x"})"),
            "ERR host 'nobody' is not connected");
}

TEST_F(LocalFiles, TheHostsNameIsCleanedBeforeItIsUsed) {
  put_file(dir_.path() / "content", "served from memory");
  const std::string digest = sha256sum_of(dir_.path() / "content");
  struct Case {
    std::string announced;
    std::string saved;
  };
  const Case cases[] = {{"dir/c.txt", "c.txt"}, {"...", "download.bin"}, {"../../escape.txt", "escape.txt"},
                        {"a:b.txt", "a_b.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    serve_from_memory(c.announced, "served from memory", digest);
    EXPECT_EQ(pull("/anything"), saved_as(root() / "Downloads" / c.saved));
    EXPECT_EQ(sha256sum_of(base() / "Downloads" / c.saved), digest);
  }
}

TEST_F(LocalFiles, ADigestMismatchFailsAndLeavesNoPartialFile) {
  put_file(dir_.path() / "content", "the real bytes");
  const std::string right = sha256sum_of(dir_.path() / "content");
  const std::string wrong(64, '0');
  serve_from_memory("report.txt", "the real bytes", wrong);
  EXPECT_EQ(pull("/report.txt"), "ERR SHA-256 mismatch (expected " + wrong + ", got " + right + ")");
  EXPECT_TRUE(fs::is_empty(base() / "Downloads")) << "nothing saved, no partial file";
}

// --- links swapped in while the commands run --------------------------------------------

// Exchanges base/"swap" (a real folder) and base/".spare" (a link to `outside`) over and
// over until stopped, so "swap" is now one, now the other.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  std::size_t swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      std::this_thread::yield();
    }
    // Left with the real folder under its own name.
    if (fs::is_symlink(a_)) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> swaps_{0};
  std::thread thread_;
};

TEST_F(LocalFiles, ALinkSwappedInWhileCommandsRunNeverLeadsOutOfTheBase) {
  list("{}");
  const fs::path outside = dir_.path() / "outside";
  put_file(outside / "secret.txt", "secret");
  put_file(outside / "victim.txt", "must stay");
  put_file(base() / "swap" / "inside.txt", "inside");
  fs::create_symlink(outside, base() / ".spare");
  const UniqueFd real(::open((base() / "swap").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());
  put_file(shared() / "pulled.txt", "pulled bytes");

  std::size_t listed = 0, deleted = 0, pulled = 0, refused = 0;
  {
    Swapper swapper(base() / "swap", base() / ".spare");
    // The commands begin once the swaps have (on a busy machine the thread may start late).
    for (int i = 0; i < 10'000 && swapper.swaps() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(swapper.swaps(), 0U);
    for (int i = 0; i < 60; ++i) {
      const std::string got = list(R"({"path":"swap"})");
      EXPECT_EQ(got.find("secret"), std::string::npos) << got;
      got.starts_with("ERR") ? ++refused : ++listed;

      // A victim inside the real folder each round, made through its handle.
      UniqueFd victim(::openat(real.get(), "victim.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      const std::string del = call("delete_local_file", R"({"path":"swap/victim.txt"})");
      del == "null" ? ++deleted : ++refused;

      const std::string p = pull("/pulled.txt", "swap");
      p.starts_with("ERR") ? ++refused : ++pulled;
      if (p.starts_with("ERR")) {
        EXPECT_TRUE(p.starts_with("ERR PATH_TRAVERSAL_FORBIDDEN: ") ||
                    p.starts_with("ERR cannot create local directory: PATH_TRAVERSAL_FORBIDDEN: "))
            << p;
      }
    }
  }
  EXPECT_EQ(entry_names(outside), (std::set<std::string>{"secret.txt", "victim.txt"})) << "nothing written outside";
  EXPECT_EQ(slurp(outside / "victim.txt"), "must stay");
  std::size_t copies = 0;
  for (const auto& name : entry_names(base() / "swap"))
    if (name.starts_with("pulled")) ++copies;
  EXPECT_EQ(copies, pulled) << "every pull that succeeded landed in the real folder";
  EXPECT_EQ(listed + deleted + pulled + refused, 180U);
}

TEST_F(LocalFiles, AFolderResolvedBeforeALinkReplacedItIsNotOpened) {
  list("{}");
  const fs::path outside = dir_.path() / "outside";
  put_file(outside / "secret.txt", "secret");
  fs::create_directories(base() / "swap");
  auto folder = locate_local_browse_dir("swap", state().data_dir);
  ASSERT_TRUE(folder) << folder.error();
  fs::remove(base() / "swap");
  fs::create_symlink(outside, base() / "swap");

  const auto listing = list_local_folder(*folder);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().starts_with("PATH_TRAVERSAL_FORBIDDEN: ")) << listing.error();
  EXPECT_FALSE(open_browse_folder(*folder, O_PATH | O_DIRECTORY, true)) << "nor made through the link";

  auto deeper = locate_local_browse_dir("swap2/made", state().data_dir);
  ASSERT_TRUE(deeper);
  fs::create_symlink(outside, base() / "swap2");
  const auto made = open_browse_folder(*deeper, O_PATH | O_DIRECTORY, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), ELOOP);
  EXPECT_EQ(entry_names(outside), std::set<std::string>{"secret.txt"});
}

// --- through the page's invoke ----------------------------------------------------------

TEST_F(LocalFiles, EveryCommandThroughTheWebShell) {
  put_file(shared() / "shell.txt", "via the shell");
  list("{}");
  auto dispatcher = std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  test::LiveShell shell(rt_->executor(), dispatcher);
  const std::string made = (root() / "made").string();
  const test::ShellStep steps[] = {
      {"create_local_dir", R"({"path":)" + json_text(made) + "}", 200, "null"},
      {"list_local_files", R"({"path":"made"})", 200,
       R"({"target_id":"local","current_path":)" + json_text(made) + R"(,"parent_path":)" + json_text(root()) +
           R"(,"entries":[]})"},
      {"pull_remote_file_to_local",
       std::string(R"({"hostId":")") + kHost + R"(","targetId":"primary","remotePath":"/shell.txt","localDir":"made"})",
       200, saved_as(root() / "made" / "shell.txt")},
      {"delete_local_file", R"({"path":)" + json_text(made) + "}", 200, "null"},
      {"delete_local_file", R"({"path":"/"})", 400, "refusing to delete root path"},
      {"list_local_files", R"({"path":7})", 400,
       "invalid args `path` for command `list_local_files`: invalid type: integer `7`, expected a string"},
  };
  shell.expect_answers(steps);
  EXPECT_FALSE(fs::exists(base() / "made"));
}

TEST(NumberedCopies, TheNumberGoesBeforeTheLastExtension) {
  EXPECT_EQ(remote::client::numbered_copy_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(remote::client::numbered_copy_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(remote::client::numbered_copy_name("README", 3), "README (3)");
  EXPECT_EQ(remote::client::numbered_copy_name("download.bin", 10), "download (10).bin");
}

}  // namespace
}  // namespace tavo::app::commands
