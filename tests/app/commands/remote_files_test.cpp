// The host's files from the page: list, create and delete on the state's own local host (a
// desktop host sharing its user's home) and on our host server behind a recorder, each
// through the web shell; and the push of a local file, which reads only the browse folder
// and the app's staging folders, opened once beneath them with no link followed: a file
// outside, a link inside pointing out, and a link swapped in by a thread while pushes run
// never make it send anything but the files it may read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/body_registry.hpp"
#include "app/commands/local_files.hpp"
#include "app/commands/paste.hpp"
#include "live_shell.hpp"
#include "proto/messages/event.hpp"
#include "transfer_host_fixture.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace pm = proto::messages;
using test::sha256sum_of;

std::string serialized(const boost::json::object& o) { return boost::json::serialize(o); }

class RemoteFileCommands : public test::TransferHostFixture {
 protected:
  RemoteFileCommands() : TransferHostFixture("linux") {}
  void SetUp() override {
    TransferHostFixture::SetUp();
    // A desktop host sharing its user's home: the host's "~" is home here.
    state_->agent_host->set_filesystem_scope("user_home");
  }
  std::unique_ptr<test::LiveShell> shell() {
    return std::make_unique<test::LiveShell>(
        rt_->executor(), std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies()));
  }
  std::string push(const std::string& host, const fs::path& file, std::optional<std::string> dest = std::nullopt) {
    boost::json::object args{{"hostId", host}, {"targetId", "display-0"}, {"filePath", file.string()}};
    if (dest) args["destDir"] = *dest;
    return call("push_local_file_to_remote", serialized(args));
  }
  fs::path home() const { return dir_.path() / "home"; }
};

TEST_F(RemoteFileCommands, ListCreateAndDeleteOnTheLocalHostThroughTheShell) {
  test::put_file(home() / "Downloads" / "a.txt", "12345");
  connect_host();
  auto page = shell();
  const auto made = page->invoke("create_remote_dir", R"({"hostId":"host-under-test","targetId":"display-0","path":"~/Downloads/new/deeper"})");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "null");
  EXPECT_TRUE(fs::is_directory(home() / "Downloads" / "new" / "deeper"));

  const auto listed = page->invoke("list_remote_files", R"({"hostId":"host-under-test","targetId":"display-0","path":"~/Downloads"})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto o = boost::json::parse(listed.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target_id", "current_path", "parent_path", "entries"}));
  std::vector<std::string> names;
  for (const auto& e : o.at("entries").as_array()) {
    names.emplace_back(e.at("name").as_string());
    if (e.at("name") == "a.txt") EXPECT_EQ(e.at("size_bytes"), 5);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"new", "a.txt"}));

  const auto removed = page->invoke("delete_remote_file", R"({"hostId":"host-under-test","targetId":"display-0","path":"~/Downloads/new"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "null");
  EXPECT_FALSE(fs::exists(home() / "Downloads" / "new"));

  // The host's refusal reaches the page as its text.
  const auto outside = page->invoke("list_remote_files", R"({"hostId":"host-under-test","targetId":"display-0","path":"/etc"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_TRUE(outside.body.starts_with("FILESYSTEM_SCOPE_DENIED")) << outside.body;
}

TEST_F(RemoteFileCommands, RequestsCarryTheArgumentsAndOtherRepliesFail) {
  connect_host();
  // Without a path the host is asked with null and lists its own default folder.
  const std::string listed = call("list_remote_files", R"({"hostId":"host-under-test","targetId":"display-0"})");
  ASSERT_FALSE(listed.starts_with("ERR")) << listed;
  EXPECT_EQ(host_->params_of("list_files").back(), R"({"target_id":"display-0","path":null,"mcp_origin":false})");
  // Paths go as given, spaces and all: the host decides what they mean.
  (void)call("create_remote_dir", R"({"hostId":"host-under-test","targetId":"t1","path":" ~/x "})");
  EXPECT_EQ(host_->params_of("create_dir").back(), R"({"target_id":"t1","path":" ~/x ","mcp_origin":false})");
  (void)call("delete_remote_file", R"({"hostId":"host-under-test","targetId":"t2","path":"~/y"})");
  EXPECT_EQ(host_->params_of("delete_file").back(), R"({"target_id":"t2","path":"~/y","mcp_origin":false})");

  const pm::evt::FilesList listing{"display-0", "/", std::nullopt, {}};
  host_->answer("create_dir", listing);
  host_->answer("delete_file", listing);
  host_->answer("list_files", pm::evt::ActionOk{});
  const std::pair<std::string_view, std::string_view> kOther[] = {
      {"create_remote_dir", "ERR unexpected CreateDir reply: "},
      {"delete_remote_file", "ERR unexpected DeleteFile reply: "},
      {"list_remote_files", "ERR unexpected ListFiles reply: "},
  };
  for (const auto& [name, prefix] : kOther) {
    const std::string r = call(name, R"({"hostId":"host-under-test","targetId":"display-0","path":"~"})");
    EXPECT_TRUE(r.starts_with(prefix)) << r;
    EXPECT_GT(r.size(), prefix.size()) << "the reply's text follows";
  }
  for (std::string_view name : {"list_remote_files", "create_remote_dir", "delete_remote_file"})
    EXPECT_EQ(call(name, R"({"hostId":"nobody","targetId":"t","path":"p"})"), "ERR host 'nobody' is not connected");
}

TEST_F(RemoteFileCommands, AListingIsTheHostsOwnUnchanged) {
  connect_server();
  pm::evt::FilesList listing{"display-0", "/data", std::nullopt, {}};
  listing.entries.push_back({"b", "/data/b", true, 0, 17});
  listing.entries.push_back({"a.bin", "/data/a.bin", false, 42, 1700000000000});
  server_->answer("list_files", listing);
  EXPECT_EQ(call("list_remote_files", R"({"hostId":"transfer-server","targetId":"display-0","path":"/data"})"),
            R"({"target_id":"display-0","current_path":"/data","entries":[{"name":"b","path":"/data/b","is_dir":true,)"
            R"("size_bytes":0,"modified_ms":17},{"name":"a.bin","path":"/data/a.bin","is_dir":false,"size_bytes":42,)"
            R"("modified_ms":1700000000000}]})");
  listing.parent_path = "/";
  listing.entries.clear();
  server_->answer("list_files", listing);
  EXPECT_EQ(call("list_remote_files", R"({"hostId":"transfer-server","targetId":"display-0"})"),
            R"({"target_id":"display-0","current_path":"/data","parent_path":"/","entries":[]})");
}

// ---- Pushes ----------------------------------------------------------------------------

TEST_F(RemoteFileCommands, APushSendsAFileOfTheBrowseFolderAsItIs) {
  const fs::path file = base() / "notes" / "report.bin";
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 255);
  test::put_file(file, bytes);
  connect_server();
  auto page = shell();
  const auto r = page->invoke("push_local_file_to_remote",
                              serialized({{"hostId", kServer}, {"targetId", "display-0"}, {"filePath", file.string()},
                                          {"destDir", "/in"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"package_name":null,"detail":"/placed/report.bin","instant_dedup_hit":false})");
  EXPECT_EQ(server_backend_->pushes(), std::vector<std::string>{"display-0 report.bin " + sha256sum_of(file) + " /in"});
  const auto init = boost::json::parse(server_->params_of("upload_package_init").at(0)).as_object();
  EXPECT_EQ(init.at("transfer_kind"), "file");
  EXPECT_EQ(init.at("auto_launch"), false);

  // The host holds it now: no chunk goes the second time.
  const std::size_t chunks = server_chunks().size();
  EXPECT_EQ(push(kServer, file), R"({"package_name":null,"detail":"/placed/report.bin","instant_dedup_hit":true})");
  EXPECT_EQ(server_chunks().size(), chunks);
  EXPECT_EQ(server_backend_->pushes().back(), "display-0 report.bin " + sha256sum_of(file) + " -");

  // A package the page staged may be pushed too.
  const std::vector<std::uint8_t> staged_bytes{1, 2, 3, 4};
  const fs::path staged = stage_local_package_chunk(state_->data_dir, "up-1", "pkg.apk", staged_bytes, true).value();
  EXPECT_EQ(push(kServer, staged), R"({"package_name":null,"detail":"/placed/pkg.apk","instant_dedup_hit":false})");
}

TEST_F(RemoteFileCommands, APushReadsNothingOutsideItsFolders) {
  const fs::path outside = dir_.path() / "secret.txt";
  test::put_file(outside, "SECRET");
  fs::create_directories(dir_.path() / "secret-dir");
  test::put_file(dir_.path() / "secret-dir" / "x.txt", "SECRET");
  test::put_file(base() / "inside.txt", "inside");
  fs::create_symlink(outside, base() / "link-out");
  fs::create_symlink(dir_.path() / "secret-dir", base() / "dir-out");
  fs::create_symlink(base() / "inside.txt", base() / "link-in");
  connect_server();
  const std::string b = base().string();
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case kCases[] = {
      {outside.string(), "ERR PATH_TRAVERSAL_FORBIDDEN: \"" + outside.string() + "\" lies outside the browse folder and the app's staging folders"},
      {b + "/../secret.txt", "ERR PATH_TRAVERSAL_FORBIDDEN: \"" + b + "/../secret.txt\" lies outside the browse folder and the app's staging folders"},
      {"secret.txt", "ERR PATH_TRAVERSAL_FORBIDDEN: \"secret.txt\" lies outside the browse folder and the app's staging folders"},
      {b + "/link-out", "ERR PATH_TRAVERSAL_FORBIDDEN: \"" + b + "/link-out\" passes through a link, which a push does not follow"},
      {b + "/dir-out/x.txt", "ERR PATH_TRAVERSAL_FORBIDDEN: \"" + b + "/dir-out/x.txt\" passes through a link, which a push does not follow"},
      {b + "/link-in", "ERR PATH_TRAVERSAL_FORBIDDEN: \"" + b + "/link-in\" passes through a link, which a push does not follow"},
      {b + "/gone.txt", "ERR unable to stat " + b + "/gone.txt: No such file or directory"},
      {b + "/Downloads", "ERR unable to read " + b + "/Downloads: not a regular file"},
  };
  for (const auto& c : kCases) EXPECT_EQ(push(kServer, c.path), c.answer) << c.path;
  EXPECT_TRUE(server_->params_of("upload_package_init").empty()) << "nothing reached the host";
  // Through the page as well; the same path made normal passes.
  auto page = shell();
  const auto r = page->invoke("push_local_file_to_remote",
                              serialized({{"hostId", kServer}, {"targetId", "t"}, {"filePath", outside.string()}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("PATH_TRAVERSAL_FORBIDDEN: ")) << r.body;
  EXPECT_EQ(push(kServer, b + "/Downloads/../inside.txt"),
            R"({"package_name":null,"detail":"/placed/inside.txt","instant_dedup_hit":false})");
  EXPECT_EQ(server_backend_->pushes(),
            std::vector<std::string>{"display-0 inside.txt " + sha256sum_of(base() / "inside.txt") + " -"});
}

// The file's name changes what it stands for at each moment of a push where another process
// could change it, both ways: a file made a link to a secret outside, a link made a file.
// Only the bytes of a file opened beneath the folder, no link followed, reach the host.
TEST_F(RemoteFileCommands, ALinkSwappedInWhilePushesRunNeverLeadsOutside) {
  const fs::path outside = dir_.path() / "secret.txt";
  test::put_file(outside, "SECRET outside the browse folder");
  const fs::path victim = base() / "victim.txt";
  const fs::path spare = base() / ".spare";
  test::put_file(spare, "inside");
  const std::string inside_sum = sha256sum_of(spare);
  connect_server();

  enum class Moment { before_open, after_open };
  enum class Start { file, link };
  struct Case {
    Moment at;
    Start start;
    bool sent;  // else refused as passing through a link
    bool swapped;
  };
  const Case kCases[] = {
      {Moment::before_open, Start::file, false, true},
      {Moment::before_open, Start::link, true, true},
      {Moment::after_open, Start::file, true, true},
      {Moment::after_open, Start::link, false, false},  // the open already refused it
  };
  // Puts a file of "inside" or a link to the secret in the victim's place, in one rename.
  const auto make = [&](Start what) {
    const fs::path tmp = base() / ".next";
    fs::remove(tmp);
    if (what == Start::file) fs::copy_file(spare, tmp);
    else fs::create_symlink(outside, tmp);
    fs::rename(tmp, victim);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.at == Moment::before_open ? "before the open, " : "after the open, ") +
                 (c.start == Start::file ? "a file made a link" : "a link made a file"));
    make(c.start);
    bool swapped = false;
    const auto swap = [&] {
      make(c.start == Start::file ? Start::link : Start::file);
      swapped = true;
    };
    PushSeams seams;
    (c.at == Moment::before_open ? seams.before_open : seams.after_open) = swap;
    const std::size_t pushes_before = server_backend_->pushes().size();
    auto pushed = on_runtime(push_local_file_to_remote_inner(state_, kServer, "display-0", victim.string(),
                                                                       std::nullopt, seams));
    EXPECT_EQ(swapped, c.swapped);
    const auto pushes = server_backend_->pushes();
    if (c.sent) {
      ASSERT_TRUE(pushed) << pushed.error();
      ASSERT_EQ(pushes.size(), pushes_before + 1);
      EXPECT_NE(pushes.back().find(" " + inside_sum + " "), std::string::npos) << pushes.back();
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), "PATH_TRAVERSAL_FORBIDDEN: \"" + victim.string() +
                                    "\" passes through a link, which a push does not follow");
      EXPECT_EQ(pushes.size(), pushes_before) << "nothing reached the host";
    }
  }
}

TEST(PushSource, OnlyRegularFilesBeneathTheFoldersWithoutLinks) {
  test::TempDir dir("tavo-push-source");
  const fs::path base = dir.path() / "base";
  const fs::path uploads = dir.path() / "data" / "uploads";
  test::put_file(base / "a.txt", "a");
  test::put_file(uploads / "id" / "pkg.apk", "p");
  fs::create_directory_symlink(base, dir.path() / "alias");
  const std::vector<fs::path> folders = push_source_folders(dir.path() / "alias", dir.path() / "data");
  ASSERT_EQ(folders.size(), 3U);
  EXPECT_EQ(folders[1], uploads);
  EXPECT_EQ(folders[2], paste_staging_dir(dir.path() / "data"));
  // The folder as given and in its canonical form both count.
  for (const fs::path& p : {base / "a.txt", dir.path() / "alias" / "a.txt", base / "x" / ".." / "a.txt", uploads / "id" / "pkg.apk"}) {
    auto opened = open_push_source(p.string(), folders);
    ASSERT_TRUE(opened) << p << ": " << opened.error();
    char c = 0;
    EXPECT_EQ(::read(opened->get(), &c, 1), 1);
  }
  const std::string nul("a\0b", 3);
  for (const std::string& p : {(base / "").string(), base.string(), nul, (dir.path() / "data" / "x").string()}) {
    auto refused = open_push_source(p, folders);
    ASSERT_FALSE(refused) << p;
    EXPECT_TRUE(refused.error().starts_with("PATH_TRAVERSAL_FORBIDDEN: ")) << refused.error();
  }
}

}  // namespace
}  // namespace tavo::app::commands
