// Request calls, transfers and port forwarding against the system's own host server over
// loopback, with a backend whose files live in a fresh folder: the two ends of the same
// protocol, written apart, must agree. curl and Python's HTTP server are the peers of a
// forward.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "remote/client/request_test_support.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/port_forward.hpp"
#include "support/child_process.hpp"
#include "support/host_files_backend.hpp"
#include "support/peer_program.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace fs = std::filesystem;

// Lists the names directly inside the staging folder that begin with "part-", the files of uploads
// still in progress. The folder must exist, since directory_iterator throws otherwise.
std::vector<std::string> part_files(const fs::path& staging) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(staging))
    if (e.path().filename().string().starts_with("part-")) out.push_back(e.path().filename().string());
  return out;
}

// Each test gets a fresh host whose files live in host_dir_, and a session already connected with
// the PIN; local_ plays the controller's disk. Tests act through session_ and then look straight
// into the backend's folders, which works because the host runs in the same process.
class HostTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<test::FilesHostBackend>(host_dir_.path());
    backend_->identity.host_id = "files-host";
    backend_->pin = "1357";
    backend_->remote_terminal = true;  // tunnels are allowed where terminals are
    backend_->targets.resize(1);
    backend_->targets[0].id = "display-0";
    auto address = spawn_host_server(h_, backend_, shutdown_);
    ASSERT_TRUE(address) << address.error();
    address_ = *address;
    session_ = connect();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // Null when SetUp stopped before connecting, as TearDown still runs then. Tests that end the
    // session themselves reach this as a second disconnect().
    if (session_) session_->disconnect();
    shutdown_->set(true);
  }

  // Throws on failure because a gtest ASSERT can't be used in a function that returns a value; in
  // SetUp the exception fails the test.
  TrpRemoteClient::Ptr connect() {
    auto r = h_.request(address_);
    r.expected_host_id = "files-host";
    r.secret.emplace("1357");
    auto s = h_.run(TrpRemoteClient::connect_with_account(std::move(r)));
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  ClientHarness h_;
  test::TempDir host_dir_{"tavo-host-files"};
  test::TempDir local_{"tavo-controller-files"};
  std::shared_ptr<test::FilesHostBackend> backend_;
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  std::string address_;
  // Declared last, so this reference is dropped before the harness, the backend and the folders.
  TrpRemoteClient::Ptr session_;
};

TEST_F(HostTransfers, UploadsArePlacedAndTheSameFileAgainIsInstant) {
  const auto file = local_ / "photo.raw";
  const std::string content = patterned_bytes(700'001, 1);
  test::put_file(file, content);
  std::optional<std::string> dest = "/Download/in";
  auto first = h_.run(upload_and_push_file_to(*session_, "display-0", file, dest));
  ASSERT_TRUE(first) << first.error();
  // The result pairs the path on the host with a flag that is true when the host already held the
  // bytes.
  EXPECT_EQ(first->first, "/Download/in/photo.raw");
  EXPECT_FALSE(first->second);
  EXPECT_EQ(test::slurp(backend_->shared_root() / "Download/in/photo.raw"), content);

  std::optional<std::string> renamed = "copy.raw";
  // Same bytes under another name: the flag turns true although copy.raw was never sent, and the
  // file must still be placed in full.
  auto again = h_.run(upload_and_push_file_as(*session_, "display-0", file, dest, renamed));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->second) << "the host already held these bytes";
  EXPECT_EQ(sha256sum_of(backend_->shared_root() / "Download/in/copy.raw"), sha256sum_of(file));

  // An empty file has no bytes to send, yet must still appear on the host.
  const auto empty = local_ / "empty.txt";
  test::put_file(empty, "");
  auto none = h_.run(upload_and_push_file_to(*session_, "display-0", empty, dest));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(fs::exists(backend_->shared_root() / "Download/in/empty.txt"));
  EXPECT_EQ(fs::file_size(backend_->shared_root() / "Download/in/empty.txt"), 0U);

  const auto apk = local_ / "app.apk";
  // Patterned bytes are no real package, so the name expected below can't have been read out of
  // them.
  test::put_file(apk, patterned_bytes(300'000, 2));
  auto installed = h_.run(install_local_package_to_remote_inner(*session_, "display-0", apk, true));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->package_name, std::optional<std::string>("com.example.app"));
  // Only the prefix is compared; what follows it is printed on failure.
  EXPECT_TRUE(installed->detail.starts_with("staged for PackageInstaller.Session: ")) << installed->detail;
  std::lock_guard lock(backend_->mu);
  EXPECT_EQ(backend_->installed.size(), 1U);
}

// The host's staging cache holds private files only, whatever mode a received file takes
// where it is placed, and the received file keeps its own; the same file again is instant.
TEST_F(HostTransfers, TheStagingCacheStaysPrivateWhateverModeTheReceivedFileHas) {
  struct Case {
    mode_t umask, placed;
  };
  // A new file asks for 0666 and the umask takes bits away: 0666 without 022 is 0644, 0666 without
  // 077 is 0600.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
    // The umask belongs to the whole process, so it governs the files the in-process host creates
    // as well as the test's own.
    const mode_t before = ::umask(c.umask);
    // to_string prints decimal, so 0644 gives mode-420.bin and 0600 gives mode-384.bin: a separate
    // file for each round.
    const auto file = local_ / ("mode-" + std::to_string(c.placed) + ".bin");
    test::put_file(file, patterned_bytes(200'000, c.placed));
    std::optional<std::string> dest = "/Download/modes";
    auto first = h_.run(upload_and_push_file_to(*session_, "display-0", file, dest));
    ASSERT_TRUE(first) << first.error();
    const fs::path placed = backend_->shared_root() / "Download/modes" / file.filename();
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the rest.
    EXPECT_EQ(static_cast<mode_t>(fs::status(placed).permissions()) & 07777, c.placed);
    std::vector<std::string> wider;
    for (const auto& e : fs::recursive_directory_iterator(backend_->staging())) {
      // symlink_status reads the entry's own mode, not that of a link's target.
      const auto mode = static_cast<mode_t>(e.symlink_status().permissions()) & 07777;
      // A space, four octal digits and the ending zero take 6 of the 8 bytes; the mask above rules
      // out a fifth digit.
      char octal[8];
      std::snprintf(octal, sizeof octal, " %04o", mode);
      if (e.is_regular_file() && mode != 0600) wider.push_back(e.path().filename().string() + octal);
    }
    // Collected rather than checked one by one, so a failure lists every offending file with its
    // mode.
    EXPECT_EQ(wider, std::vector<std::string>{});
    auto again = h_.run(upload_and_push_file_as(*session_, "display-0", file, dest, std::optional<std::string>("again.bin")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->second) << "the cache held these bytes";
    EXPECT_EQ(sha256sum_of(backend_->shared_root() / "Download/modes/again.bin"), sha256sum_of(file));
    // Looks at the first placed file again after the second placement. Were it a hard link to the
    // cached one, both would share a single mode, and 0644 here could not stand beside 0600 in the
    // cache.
    EXPECT_EQ(static_cast<mode_t>(fs::status(placed).permissions()) & 07777, c.placed) << "its own mode kept";
    ::umask(before);
  }
}

// Gives up once the host holds a part file of the upload.
asio::awaitable<void> until_staging_starts(fs::path staging) {
  // Polls at most 10,000 times with a 1 ms sleep between looks. The path is taken by value so that
  // it lives in the coroutine's frame across those sleeps.
  for (int i = 0; i < 10'000 && part_files(staging).empty(); ++i) co_await sleep_for(std::chrono::milliseconds(1));
}

TEST_F(HostTransfers, AnAbandonedUploadIsSentAgainWhole) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto file = local_ / "big.bin";
  // 16 MiB, large enough for the upload to be still running when its part file is noticed.
  const std::string content = patterned_bytes(16 << 20, 3);
  test::put_file(file, content);
  // The captures live in the lambda object, not in the coroutine's frame, so the lambda is named
  // and outlives the run below.
  auto abandoned = [&]() -> asio::awaitable<bool> {
    std::optional<std::string> no_dir;
    // The operator finishes with the first side to complete and cancels the other. Index 1 means
    // the part file was seen first and the upload was cancelled; an upload that ended first, even
    // with an error result, would give index 0.
    auto raced = co_await (upload_and_push_file_to(*session_, "display-0", file, no_dir) ||
                           until_staging_starts(backend_->staging()));
    co_return raced.index() == 1;
  };
  ASSERT_TRUE(h_.run(abandoned())) << "the upload was given up part-way";
  // Without a destination, files land in Download/TaVoShare; a cancelled upload must leave nothing
  // under its final name.
  EXPECT_FALSE(fs::exists(backend_->shared_root() / "Download/TaVoShare/big.bin"));

  // The protocol has no resumption: the next upload starts over and completes.
  std::optional<std::string> no_dir;
  auto again = h_.run(upload_and_push_file_to(*session_, "display-0", file, no_dir));
  ASSERT_TRUE(again) << again.error();
  // Bytes left in a part file don't count as held, so this upload is not instant.
  EXPECT_FALSE(again->second);
  EXPECT_EQ(test::slurp(backend_->shared_root() / "Download/TaVoShare/big.bin"), content);

  // The host drops the abandoned upload's bytes when the session ends.
  session_->disconnect();
  bool gone = false;
  // The host cleans up on its own after the disconnect, so the test looks every 10 ms for about 5
  // seconds instead of once.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = part_files(backend_->staging()).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(HostTransfers, DownloadsMatchTheHostsFile) {
  const std::string content = patterned_bytes(900'000, 4);
  test::put_file(backend_->shared_root() / "docs" / "report.pdf", content);
  // The test never creates dl, nor named further down; the download makes the folders it needs.
  auto saved = h_.run(download_remote_file_to_dir(*session_, "display-0", "/docs/report.pdf", local_ / "dl"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->path, (local_ / "dl" / "report.pdf").string());
  EXPECT_EQ(saved->size, content.size());
  EXPECT_EQ(sha256sum_of(local_ / "dl" / "report.pdf"), sha256sum_of(backend_->shared_root() / "docs" / "report.pdf"));

  auto to_path = h_.run(download_remote_file_to_path_with_origin(*session_, "display-0", "/docs/report.pdf",
                                                                 local_ / "named" / "mine.pdf", false));
  ASSERT_TRUE(to_path) << to_path.error();
  EXPECT_EQ(test::slurp(local_ / "named" / "mine.pdf"), content);

  auto missing = h_.run(download_remote_file_to_dir(*session_, "display-0", "/docs/none.pdf", local_ / "none"));
  ASSERT_FALSE(missing);
  // A download the host refuses must fail before the local folder is made.
  EXPECT_FALSE(fs::exists(local_ / "none")) << missing.error();
}

TEST_F(HostTransfers, FileRequestsChangeTheHostsFolder) {
  ASSERT_TRUE(h_.run(create_dir_with_origin(*session_, "display-0", "/made", false)));
  test::put_file(backend_->shared_root() / "made" / "a.txt", "abc");
  std::optional<std::string> made = "/made";
  auto listed = h_.run(list_files_with_origin(*session_, "display-0", made, false));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->current_path, "/made");
  ASSERT_EQ(listed->entries.size(), 1U);
  EXPECT_EQ(listed->entries[0].name, "a.txt");
  auto stat = h_.run(stat_file_with_origin(*session_, "display-0", "/made/a.txt", false));
  // Two layers: the call may fail, or succeed and find no file. The message tells them apart, with
  // "none" for the second.
  ASSERT_TRUE(stat && *stat) << (stat ? "none" : stat.error());
  EXPECT_EQ((*stat)->size_bytes, 3U);
  ASSERT_TRUE(h_.run(delete_file_with_origin(*session_, "display-0", "/made/a.txt", false)));
  EXPECT_FALSE(fs::exists(backend_->shared_root() / "made" / "a.txt"));
  auto outside = h_.run(list_files_with_origin(*session_, "display-0", std::optional<std::string>("/../../"), false));
  // The host may refuse a path that climbs out or clamp it to its root; either passes.
  EXPECT_TRUE(!outside || outside->current_path == "/") << "the host keeps every path in its scope";
}

TEST_F(HostTransfers, CurlFetchesThroughAForward) {
  TAVO_REQUIRE_PROGRAM(curl, "curl");
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const std::string content = patterned_bytes(3 << 20, 5);
  test::put_file(local_ / "www" / "big.bin", content);
  // Port 0 lets the system pick a free port. With -u Python doesn't buffer its output, so the line
  // naming that port comes through the pipe at once.
  test::ChildProcess server({python, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             (local_ / "www").string(), "0"});
  ASSERT_TRUE(server.started());
  const auto line = server.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line) << "python's HTTP server did not start";
  const auto at = line->find(" port ");
  ASSERT_NE(at, std::string::npos) << *line;
  // " port " is 6 characters long, so the number starts at at + 6; stoi stops at the first
  // character that is not a digit.
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(at + 6)));

  LocalForwardRequest r;
  r.remote_host = "127.0.0.1";
  r.remote_port = port;
  r.target_id = "display-0";
  auto fwd = h_.run(open_local_port_forward_with_origin(*session_, std::move(r)));
  ASSERT_TRUE(fwd) << fwd.error();
  const auto out = local_ / "fetched.bin";
  // The request names no local port; the forward reports the one it listens on.
  const std::string url = "http://127.0.0.1:" + std::to_string(fwd->local_port) + "/big.bin";
  for (int i = 0; i < 2; ++i) {  // two connections, one after the other
    // curl's own 60 second limit comes before the 90 second one, so a stalled transfer ends with
    // curl's error text.
    auto ran = test::run_program({curl, "-sS", "--max-time", "60", "-o", out.string(), url}, std::chrono::seconds(90));
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->exit_code, 0) << ran->out;
    // curl also exits with 0 on an HTTP error page, so the hash is what proves the file came
    // through.
    EXPECT_EQ(sha256sum_of(out), sha256sum_of(local_ / "www" / "big.bin"));
  }
  const auto info = list_local_port_forwards(*session_).at(0);
  EXPECT_EQ(info.total_connections, 2U);
  // At least, not exactly: two bodies of 3,145,728 bytes make 6,291,456, and the response headers
  // come on top.
  EXPECT_GE(info.bytes_rx, 2 * content.size());

  session_->disconnect();
  // Python's server is still up, so a failed fetch from the same address shows that the forward is
  // gone.
  auto again = test::run_program({curl, "-sS", "--max-time", "10", "-o", out.string(), url}, std::chrono::seconds(30));
  ASSERT_TRUE(again);
  EXPECT_NE(again->exit_code, 0) << "the forward ended with the session";
}

}  // namespace
}  // namespace tavo::remote::client
