// Downloads and path requests through a real session: chunk bounds and ends, the file kept
// from the start of a download, a preparation that holds up nothing else, refusals, the
// screen-lock gate of MCP requests, and a link swapped in by a local process while
// downloads run.

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/server/request_fixture.hpp"
#include "remote/ws/base64.hpp"
#include "remote/ws/frame.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace fs = std::filesystem;

// The controller picks the id itself, and later chunk and close requests name the transfer by it.
// The mcp flag stays false by default, because the host treats flagged requests differently while
// its screen is locked.
msg::TrpRpcRequest dl_init(std::string id, std::string path, bool mcp = false) {
  return msg::req::DownloadFileInit{std::move(id), "host", std::move(path), mcp};
}
msg::TrpRpcRequest dl_chunk(std::string id, std::uint64_t offset, std::uint32_t length) {
  return msg::req::DownloadFileChunk{std::move(id), offset, length};
}
msg::TrpRpcRequest dl_close(std::string id) { return msg::req::DownloadFileClose{std::move(id)}; }

// Turns a chunk reply into its raw bytes for comparison. A reply of another kind gives its own
// text in angle brackets, so a mismatch prints what the host really said instead of dereferencing
// a null pointer.
std::string decoded(const HostSaid& s) {
  auto* c = s.as<evt::DownloadChunk>();
  if (!c) return "<" + s.text + ">";
  auto bytes = remote::ws::base64_decode(c->data_base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

// Asks for chunks around each limit of one transfer. The replies come back from talk in the order
// of the steps, so said[i] answers step i and the expectations below go by index.
TEST_F(RequestTest, DownloadChunksHaveBoundsAndEnds) {
  ASSERT_TRUE(start_host());
  std::string content(3 << 20, '\0');
  // The first term repeats after 256 bytes and the second adds one per 4096-byte block: byte 0
  // holds 0 and byte 4096 holds 1. A chunk read one block too early or too late therefore differs
  // from what is expected.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  put_file(files_->shared_root() / "data.bin", content);
  put_file(files_->shared_root() / "empty", "");
  // n is 3,145,728. The step at n - 110 with length 100 ends at n - 10, just short of the end, and
  // the step at n - 10 with length 10 ends at n itself.
  const std::uint64_t n = content.size();
  const auto said = talk({
      {dl_init("d1", "/data.bin")},
      {dl_chunk("d1", 0, 0)},                 // 0 asks for one byte
      {dl_chunk("d1", 10, 4'000'000)},        // at most 2 MiB
      {dl_chunk("d1", n - 110, 100)},         // ends 10 bytes before the end
      {dl_chunk("d1", n - 10, 10)},           // ends exactly at the end
      {dl_chunk("d1", n + 5, 10)},            // beyond the end
      {dl_init("d2", "empty")},
      {dl_chunk("d2", 0, 100)},
      {dl_close("d1")},
      {dl_chunk("d1", 0, 1)},
      {dl_close("never")},
  });
  // A fatal check, because the indexes below reach said[10] and would run past a shorter vector.
  ASSERT_EQ(said.size(), 11u);
  auto* ready = said[0].as<evt::DownloadReady>();
  ASSERT_TRUE(ready) << said[0].text;
  EXPECT_EQ(ready->file_name, "data.bin");
  EXPECT_EQ(ready->total_bytes, n);
  EXPECT_EQ(ready->sha256, hex_encode(sha256(content)));
  EXPECT_EQ(decoded(said[1]), content.substr(0, 1));
  // From offset 10 there are 3,145,718 bytes left, more than the 2,097,152 returned. The cap
  // shortens this reply, not the end of the file, so eof has to stay false.
  EXPECT_EQ(decoded(said[2]), content.substr(10, 2'097'152));
  EXPECT_FALSE(said[2].as<evt::DownloadChunk>()->eof);
  EXPECT_EQ(decoded(said[3]), content.substr(n - 110, 100));
  EXPECT_FALSE(said[3].as<evt::DownloadChunk>()->eof);
  EXPECT_EQ(decoded(said[4]), content.substr(n - 10));
  // The chunk that reaches the last byte already carries eof, so a controller needs no further
  // empty read to learn that the file is done.
  EXPECT_TRUE(said[4].as<evt::DownloadChunk>()->eof);
  // Reading past the end is no error: the reply is an empty chunk with eof set, and it repeats the
  // offset that was asked for, not one clamped to the file size.
  EXPECT_EQ(decoded(said[5]), "");
  EXPECT_TRUE(said[5].as<evt::DownloadChunk>()->eof);
  EXPECT_EQ(said[5].as<evt::DownloadChunk>()->offset, n + 5);
  EXPECT_EQ(said[6].as<evt::DownloadReady>()->total_bytes, 0u);
  // An empty file still gets a ready answer, with the digest of zero bytes.
  EXPECT_EQ(said[6].as<evt::DownloadReady>()->sha256, hex_encode(sha256(std::string_view())));
  EXPECT_TRUE(said[7].as<evt::DownloadChunk>()->eof);
  EXPECT_EQ(said[8].as<evt::ActionOk>()->detail, "d1");
  // Closing forgets the id, so a chunk request after the close is refused like one for an id that
  // was never opened.
  EXPECT_EQ(error_code_of(said[9]), "unknown_download");
  // Closing an id that was never opened is answered with ok as well, so a controller may repeat a
  // close without handling an error.
  EXPECT_EQ(said[10].as<evt::ActionOk>()->action, "download_close");
}

// A controller that reads its replies keeps pinging as it always does; large replies in
// flight fill its session's outbound budget, and that alone must not cut it.
TEST_F(RequestTest, PingsWhileLargeRepliesFillTheBudgetAreAnswered) {
  ASSERT_TRUE(start_host());
  // 16 << 20 is 16,777,216 bytes, which is eight chunks of 2,097,152 with nothing left over.
  std::string content(16 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 4096);
  put_file(files_->shared_root() / "big.bin", content);
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    // The CO_ assertions are needed inside a coroutine: the plain ASSERT macros leave with a
    // return statement, which a coroutine body may not contain.
    CO_ASSERT_TRUE(c);
    // The ready answer is not awaited. The chunk requests follow at once, and the host is still
    // expected to answer the init first and the chunks after it in order.
    CO_ASSERT_TRUE(co_await c->send_request(dl_init("big", "/big.bin"), 1));
    // Eight 2 MiB chunks asked at once (about 22 MiB of replies against an 8 MiB budget),
    // a ping after each request, as a controller's keep-alive may fall there.
    const std::vector<std::uint8_t> ping_payload(8, 'k');
    // WebSocket requires frames from a client to be masked, hence the four-byte mask key. Its
    // value doesn't matter, since the receiver undoes the mask with the key sent in the frame.
    const std::string frame =
        remote::ws::encode_ws_frame(remote::ws::opcode::ping, ping_payload, std::array<std::uint8_t, 4>{9, 8, 7, 6});
    const std::vector<std::uint8_t> ping(frame.begin(), frame.end());
    for (std::uint64_t k = 0; k < 8; ++k) {
      // Request ids run from 2 to 9, as the init took 1. The last offset is 7 * 2,097,152 =
      // 14,680,064, and that chunk ends exactly at the end of the file.
      CO_ASSERT_TRUE(co_await c->send_request(dl_chunk("big", k * 2'097'152, 2'097'152), 2 + k));
      CO_ASSERT_TRUE(co_await c->conn().stream().write_all(ping));
    }
    // Nine answers are wanted: one ready and eight chunks. Events without a request id are pushes
    // and don't count, but at most 100 of them are skipped, so a host that only pushes can't keep
    // the loop going for ever.
    for (int got = 0, skipped = 0; got < 9 && skipped < 100;) {
      HostSaid s = co_await c->next_event();
      if (s.kind == HostSaid::Kind::event && !s.req_id) {
        ++skipped;
        continue;
      }
      // Something other than an event means that no more answers are to be expected. It is kept as
      // the last entry so that its text shows up in the assertion message after the run.
      if (s.kind != HostSaid::Kind::event) {
        said.push_back(std::move(s));
        break;
      }
      said.push_back(std::move(s));
      ++got;
    }
  });
  ASSERT_EQ(said.size(), 9u) << "the session was cut: " << (said.empty() ? "" : said.back().text);
  ASSERT_TRUE(said[0].as<evt::DownloadReady>()) << said[0].text;
  for (std::size_t k = 0; k < 8; ++k) {
    // said[0] is the ready answer, so chunk k sits at k + 1. Comparing by position also checks
    // that the replies kept the order of the requests.
    EXPECT_EQ(decoded(said[1 + k]), content.substr(k * 2'097'152, 2'097'152)) << "chunk " << k;
  }
}

// Each chunk is read ahead of the request for it; a request for anything else (another
// offset, another length, another download) still gets exactly the bytes it names.
TEST_F(RequestTest, ChunksReadAheadMatchWhatIsAskedFor) {
  ASSERT_TRUE(start_host());
  // With parts of 1,000,000 bytes the file has two full parts and a short one of 500,000, so the
  // last read in sequence is cut by the end of the file.
  std::string content(2'500'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 1021);
  put_file(files_->shared_root() / "a.bin", content);
  // The second file has the same size but its bytes in reverse order, so a chunk prepared for one
  // download and handed to the other does not compare equal.
  const std::string reversed(content.rbegin(), content.rend());
  put_file(files_->shared_root() / "b.bin", reversed);
  constexpr std::uint32_t kPart = 1'000'000;
  struct Ask {
    std::string id;
    std::uint64_t offset;
    std::uint32_t length;
    bool eof;
  };
  // The last column is the expected eof. Reading a from 2,000,000 yields 500,000 bytes and reaches
  // the end. From 2,000,005 it yields 499,995 and reaches it too. The last row stops b at
  // 2,000,000 of 2,500,000, so eof is false there.
  const Ask asks[] = {
      {"a", 0, kPart, false},          {"a", kPart, kPart, false},  // in order: read ahead
      {"b", 0, kPart, false},          {"a", 2 * kPart, kPart, true},  // another download between
      {"a", kPart, 100, false},        {"a", kPart + 100, 100, false},  // back, and a new length
      {"a", 2 * kPart + 5, kPart, true}, {"b", kPart, kPart, false},
  };
  std::vector<Step> steps = {{dl_init("a", "a.bin")}, {dl_init("b", "b.bin")}};
  for (const auto& a : asks) steps.push_back({dl_chunk(a.id, a.offset, a.length)});
  const auto said = talk(steps);
  ASSERT_EQ(said.size(), steps.size());
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    const Ask& a = asks[i];
    SCOPED_TRACE(a.id + "@" + std::to_string(a.offset) + "+" + std::to_string(a.length));
    const std::string& whole = a.id == "a" ? content : reversed;
    // The first two replies answer the inits of a and b, so the answer to asks[i] is two places
    // further on.
    const HostSaid& got = said[i + 2];
    ASSERT_TRUE(got.as<evt::DownloadChunk>()) << got.text;
    // substr cuts a length that runs past the end, just as the host is expected to do, so the
    // short last parts need no special case here.
    EXPECT_EQ(decoded(got), whole.substr(a.offset, a.length));
    EXPECT_EQ(got.as<evt::DownloadChunk>()->offset, a.offset);
    EXPECT_EQ(got.as<evt::DownloadChunk>()->eof, a.eof);
  }
}

// Once the ready answer is out, the transfer is bound to the opened file and no longer to its
// name.
TEST_F(RequestTest, ADownloadReadsTheFileItOpened) {
  ASSERT_TRUE(start_host());
  put_file(files_->shared_root() / "f.txt", "first version");
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    const auto init = dl_init("d", "f.txt");
    // Waiting for this answer fixes the order: the host has opened the file before anything under
    // its name changes.
    HostSaid ready = co_await ask(*c, init, 1);
    said.push_back(ready);
    // A local process replaces the file, then puts a link in its place.
    put_file(files_->shared_root() / "f.new", "SECOND");
    // The rename gives the name to a new file, while the host's open descriptor still refers to
    // the old one. The name is then removed before the link is made, because create_symlink fails
    // when the name exists.
    fs::rename(files_->shared_root() / "f.new", files_->shared_root() / "f.txt");
    fs::remove(files_->shared_root() / "f.txt");
    fs::create_symlink("/etc/hostname", files_->shared_root() / "f.txt");
    const auto chunk = dl_chunk("d", 0, 100);
    HostSaid got = co_await ask(*c, chunk, 2);
    said.push_back(got);
  });
  ASSERT_EQ(said.size(), 2u);
  // Opening by name again at this point would follow the link or fail. The old text can only come
  // from the file held since the init.
  EXPECT_EQ(decoded(said[1]), "first version");
}

// The next event that answers a request (pushes without a request id are skipped).
asio::awaitable<HostSaid> next_answer(ScriptedController& c) {
  // Ends on an event with a request id or on anything that is no event, such as the end of the
  // session. After 100 skipped pushes the next one is returned as it is, so the caller's
  // comparison fails instead of the test waiting for ever.
  for (int skipped = 0;; ++skipped) {
    HostSaid said = co_await c.next_event();
    if (said.kind != HostSaid::Kind::event || said.req_id || skipped >= 100) co_return said;
  }
}

// Hashing a large file before its download takes seconds: meanwhile the session answers
// everything else, and the download's answer follows when the hash is done.
TEST_F(RequestTest, ADownloadBeingPreparedHoldsUpNothingElse) {
  ASSERT_TRUE(start_host());
  put_file(files_->shared_root() / "slow.bin", "slow bytes");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds the preparation back until the test releases it. A shared future lets several
  // runs of the hook wait for the same release, and the 60-second limit keeps a failed test from
  // blocking the host for good.
  files_->before_stage = [released] { released.wait_for(std::chrono::seconds(60)); };
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // Three requests go out before any answer is read: the download that gets stuck, a stat of the
    // same file, and a second init with the same transfer id.
    CO_ASSERT_TRUE(co_await c->send_request(dl_init("slow", "/slow.bin"), 1));
    CO_ASSERT_TRUE(co_await c->send_request(req(msg::req::StatFile{"host", "/slow.bin", false}), 2));
    CO_ASSERT_TRUE(co_await c->send_request(dl_init("slow", "/slow.bin"), 3));
    // Both answers have to arrive while the hook still blocks. If the preparation held up the
    // session, neither would come before the release below.
    said.push_back(co_await next_answer(*c));
    said.push_back(co_await next_answer(*c));
    // Released only after two answers are in. An earlier release would let the download's answer
    // overtake them, and the order checked below would prove nothing.
    release.set_value();
    said.push_back(co_await next_answer(*c));
    CO_ASSERT_TRUE(co_await c->send_request(dl_chunk("slow", 0, 100), 4));
    said.push_back(co_await next_answer(*c));
  });
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0].req_id, 2u) << said[0].text;
  EXPECT_TRUE(said[0].as<evt::FileStat>()) << said[0].text;
  EXPECT_EQ(said[1].req_id, 3u) << said[1].text;
  // The second init neither waits for the first nor replaces it. It is refused at once, and the
  // first one still completes under the id they share.
  EXPECT_EQ(said[1].as<evt::Error>()->message, "a download with this transfer_id is being prepared");
  EXPECT_EQ(said[2].req_id, 1u) << said[2].text;
  ASSERT_TRUE(said[2].as<evt::DownloadReady>()) << said[2].text;
  EXPECT_EQ(said[2].as<evt::DownloadReady>()->sha256, hex_encode(sha256(std::string_view("slow bytes"))));
  EXPECT_EQ(decoded(said[3]), "slow bytes");
}

// A preparation the controller closed, or whose session ended, opens nothing and answers
// nothing; the host serves on.
TEST_F(RequestTest, APreparationOutlivedByItsTransferOrSessionOpensNothing) {
  ASSERT_TRUE(start_host());
  put_file(files_->shared_root() / "f", "content");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared: a preparation may still run while the test ends.
  auto staged = std::make_shared<std::atomic<int>>(0);
  // The count goes up before the wait, so it shows preparations that have started, whether or not
  // they ever finish.
  files_->before_stage = [released, staged] {
    ++*staged;
    released.wait_for(std::chrono::seconds(60));
  };
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // Sent without waiting for an answer, since none is expected: the close that follows cancels
    // the transfer while its preparation may still be blocked.
    CO_ASSERT_TRUE(co_await c->send_request(dl_init("gone", "/f"), 1));
    said.push_back(co_await ask(*c, dl_close("gone"), 2));
    // The id is unknown as soon as the close is answered, although the preparation behind it has
    // not been released yet.
    said.push_back(co_await ask(*c, dl_chunk("gone", 0, 10), 3));
    CO_ASSERT_TRUE(co_await c->send_request(dl_init("orphan", "/f"), 4));
  });
  // The first session is over with "orphan" still hashing; then both finish.
  release.set_value();
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // This init passes through the same hook, but the future is ready by now and the wait returns
    // at once. Its ready answer shows that the leftover preparations did not harm the host.
    said.push_back(co_await ask(*c, dl_init("again", "/f"), 1));
    said.push_back(co_await ask(*c, dl_chunk("again", 0, 10), 2));
  });
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0].as<evt::ActionOk>()->detail, "gone") << said[0].text;
  EXPECT_EQ(error_code_of(said[1]), "unknown_download") << said[1].text;
  EXPECT_TRUE(said[2].as<evt::DownloadReady>()) << said[2].text;
  EXPECT_EQ(decoded(said[3]), "content");
  // The download named again accounts for one run, so two means that at least one abandoned
  // preparation had started too. The check does not insist that both had.
  EXPECT_GE(staged->load(), 2);
}

TEST_F(RequestTest, DownloadRefusals) {
  ASSERT_TRUE(start_host());
  put_file(files_->shared_root() / "f", "x");
  fs::create_directories(files_->shared_root() / "dir");
  fs::create_directory_symlink(files_->data_dir(), files_->shared_root() / "keys");
  // The first request fails for its id alone, as f exists. The other four have acceptable ids and
  // fail for their paths: a folder, the root, a file reached through the link to the data
  // directory, and a path that climbs upwards.
  std::vector<Step> steps = {
      {dl_init("a/b", "f")},
      {dl_init("x", "dir")},
      {dl_init("y", "/")},
      {dl_init("z", "keys/host_security.json")},
      {dl_init("w", "../../data/x")},
  };
  for (int i = 0; i < 8; ++i) steps.push_back({dl_init("ok" + std::to_string(i), "f")});
  // The eight downloads before this one are still open, and a ninth is refused even though it
  // reuses the id of an open one. In all, 5 + 8 + 1 gives the 14 replies.
  steps.push_back({dl_init("ok0", "f")});
  const auto said = talk(steps);
  ASSERT_EQ(said.size(), 14u);
  EXPECT_EQ(error_code_of(said[0]), "bad_transfer_id");
  EXPECT_EQ(error_code_of(said[1]), "download_init_failed");
  EXPECT_EQ(said[1].as<evt::Error>()->message, "target path is not a downloadable file");
  EXPECT_EQ(error_code_of(said[2]), "download_init_failed");
  // A message that starts with a code, as in "FILESYSTEM_SCOPE_DENIED: ...", passes that code on
  // to the controller. Messages without one, like the two before, are reported under the general
  // code of the request.
  EXPECT_EQ(error_code_of(said[3]), "FILESYSTEM_SCOPE_DENIED");
  EXPECT_EQ(error_code_of(said[4]), "PATH_TRAVERSAL_FORBIDDEN");
  EXPECT_EQ(error_code_of(said[13]), "too_many_downloads");
  // The list is copied while the lock is held, because the host may still be writing to it. The
  // count of 14 shows that refused downloads are recorded as well.
  const auto activity = files_->locked([&] { return files_->activity; });
  EXPECT_EQ(std::count(activity.begin(), activity.end(), "file_download"), 14);
}

TEST_F(RequestTest, PathRequestsAndTheirCodes) {
  ASSERT_TRUE(start_host());
  put_file(files_->shared_root() / "b.txt", "bb");
  put_file(files_->shared_root() / ".hidden", "h");
  fs::create_directories(files_->shared_root() / "A");
  // The steps share one tree and depend on their order. The listing comes first, before x exists,
  // and the delete of x has to remove the y/z below it that the step before created.
  const auto said = talk({
      {req(msg::req::ListFiles{"host"})},
      {req(msg::req::StatFile{"host", "b.txt"})},
      {req(msg::req::StatFile{"host", "missing"})},
      {req(msg::req::CreateDir{"host", "x/y/z"})},
      {req(msg::req::DeleteFile{"host", "x"})},
      {req(msg::req::ListFiles{"host", std::string("@drives")})},
      {req(msg::req::DeleteFile{"host", "/"})},
      {req(msg::req::ListFiles{"host", std::string("/etc")})},
      {req(msg::req::CreateDir{"host", "/"})},
      {req(msg::req::ListFiles{"host", std::string("b.txt")})},
  });
  ASSERT_EQ(said.size(), 10u);
  auto* listed = said[0].as<evt::FilesList>();
  ASSERT_TRUE(listed) << said[0].text;
  EXPECT_EQ(listed->current_path, "/");
  EXPECT_FALSE(listed->parent_path.has_value());
  ASSERT_EQ(listed->entries.size(), 2u);  // ".hidden" is not listed on a phone host
  EXPECT_EQ(listed->entries[0].name, "A");
  // Entries carry the path as the controller sees it, starting at the shared root, and not the
  // location on the host.
  EXPECT_EQ(listed->entries[1].path, "/b.txt");
  auto* stat = said[1].as<evt::FileStat>();
  ASSERT_TRUE(stat && stat->exists && stat->entry);
  EXPECT_EQ(stat->entry->size_bytes, 2u);
  // A missing file is a normal answer with exists set to false, not an error.
  EXPECT_FALSE(said[2].as<evt::FileStat>()->exists);
  EXPECT_EQ(said[3].as<evt::ActionOk>()->detail, "created");
  EXPECT_EQ(said[4].as<evt::ActionOk>()->detail, "deleted");
  EXPECT_FALSE(fs::exists(files_->shared_root() / "x"));
  EXPECT_EQ(error_code_of(said[5]), "FILESYSTEM_SCOPE_DENIED");
  EXPECT_EQ(error_code_of(said[6]), "DELETE_PROTECTED_PATH");
  // No etc folder exists in the shared root, so the path is judged as a system path and refused.
  EXPECT_EQ(error_code_of(said[7]), "FILESYSTEM_SCOPE_DENIED");
  EXPECT_EQ(error_code_of(said[8]), "create_dir_failed");  // no code in "cannot recreate root directory"
  EXPECT_EQ(error_code_of(said[9]), "list_files_failed");
}

TEST_F(RequestTest, McpFileRequestsWaitForAnUnlockedScreen) {
  ASSERT_TRUE(start_host());
  // Set after the host has started, so the gate has to look at the lock state when a request comes
  // in, not once at the start.
  files_->lock_state = srv::HostLockState{true, true};
  put_file(files_->shared_root() / "f", "x");
  const auto said = talk({
      {req(msg::req::ListFiles{"host", std::nullopt, true})},
      {req(msg::req::ListFiles{"host", std::nullopt, false})},
      {dl_init("d", "f", true)},
      {req(msg::req::CreateDir{"host", "n", true})},
  });
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0].as<evt::Error>()->message, "HOST_SCREEN_LOCKED: verify system password or security code first");
  // The same listing without the mcp flag goes through, so the gate depends on the request and not
  // on the lock alone.
  EXPECT_TRUE(said[1].as<evt::FilesList>());
  EXPECT_EQ(error_code_of(said[2]), "HOST_SCREEN_LOCKED");
  EXPECT_EQ(error_code_of(said[3]), "HOST_SCREEN_LOCKED");
}

// A local process swaps a file and a link to a secret outside the scope while the
// controller downloads the same name again and again: it never reads the secret.
TEST_F(RequestTest, SymlinkSwappedDuringDownloadsNeverEscapes) {
  ASSERT_TRUE(start_host());
  // Beside the home folder and thus not below the shared root, so only a followed link could lead
  // a download there.
  const fs::path outside = files_->home().parent_path() / "outside";
  put_file(outside / "secret.txt", "SECRET");
  put_file(files_->shared_root() / "inside.txt", "inside");
  std::atomic<bool> stop{false};
  // Each turn puts a hard link to inside.txt under the name x and then a symbolic link to the
  // secret. Both are made as x.tmp and renamed over x, so after the first turn the name is never
  // absent, only changing.
  std::thread swapper([&] {
    const auto x = files_->shared_root() / "x", tmp = files_->shared_root() / "x.tmp";
    for (int i = 0; i < 1'000'000 && !stop.load(); ++i) {
      ::link((files_->shared_root() / "inside.txt").c_str(), tmp.c_str());
      ::rename(tmp.c_str(), x.c_str());
      ::symlink((outside / "secret.txt").c_str(), tmp.c_str());
      ::rename(tmp.c_str(), x.c_str());
    }
  });
  int served = 0, refused = 0;
  std::vector<std::string> contents;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    for (int i = 0; i < 150; ++i) {
      // Four ids are used in turn and none is closed, so no more than four transfers can be open
      // at once. That stays below the eight that DownloadRefusals opens before it is refused.
      const std::string id = "t" + std::to_string(i % 4);
      const auto init = dl_init(id, "x");
      HostSaid ready = co_await ask(*c, init, 1);
      // A refusal is a fair outcome here: x may not exist yet, or may be the link at that moment.
      // What counts is what the successful downloads deliver.
      if (!ready.as<evt::DownloadReady>()) {
        ++refused;
        continue;
      }
      ++served;
      const auto chunk = dl_chunk(id, 0, 100);
      HostSaid got = co_await ask(*c, chunk, 2);
      contents.push_back(decoded(got));
    }
  });
  // The thread has to be joined before its object goes away, since destroying a joinable
  // std::thread ends the program. A failed CO_ assertion above leaves only the coroutine, so this
  // place is still reached.
  stop = true;
  swapper.join();
  // Each round adds to exactly one counter, so the sum shows that the session lasted through all
  // 150 rounds.
  EXPECT_EQ(served + refused, 150);
  for (const auto& got : contents) EXPECT_EQ(got, "inside");
}

}  // namespace
}  // namespace tavo::test
