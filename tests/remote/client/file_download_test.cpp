// Downloads against a scripted host: the saved file and its digest (sha256sum as the
// reference), hostile names that must not leave the chosen folder, the size limit, digest
// mismatches and broken chunks that leave no partial file, the close request that ends
// every transfer, and a download abandoned by its caller.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "remote/client/file_download.hpp"
#include "remote/ws/base64.hpp"
#include "request_test_support.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DownloadNames, HostNamesStayInsideTheChosenFolder) {
  struct Case {
    std::optional<std::string_view> given;
    std::string_view announced;
    std::string_view saved_as;
  };
  const Case cases[] = {
      {std::nullopt, "../../etc/passwd", "passwd"},
      {std::nullopt, "a:b\\c", "a_b_c"},
      {std::nullopt, "  ...notes.txt.. ", "notes.txt"},
      {std::nullopt, "..", "download.bin"},
      {std::nullopt, ".", "download.bin"},
      {std::nullopt, "   ", "download.bin"},
      {std::nullopt, "", "download.bin"},
      {std::nullopt, "/", "download.bin"},
      {std::nullopt, "dir/..", "download.bin"},
      {std::nullopt, "report.pdf/./", "report.pdf"},
      {std::nullopt, "C:\\Users\\x\\..\\evil.exe", "C__Users_x_.._evil.exe"},
      {std::nullopt, "tab\there\nnew\x7f" "del", "tab_here_new_del"},
      {std::nullopt, "c1\xC2\x85" "control", "c1_control"},
      {std::nullopt, "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {std::nullopt, "bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"  mine.txt ", "theirs.txt", "mine.txt"},
      {"   ", "theirs.txt", "theirs.txt"},
      {"sub/../../x", "theirs.txt", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.announced));
    EXPECT_EQ(download_local_file_name(c.given, c.announced), c.saved_as);
  }
}

// How the scripted host serves one file.
struct Served {
  std::string name = "report.bin";
  std::string content;
  std::optional<std::uint64_t> announced_size;  // else the content's
  std::optional<std::string> digest;            // else the content's, lower-case
  enum class Chunk { normal, not_base64, empty_at_second, error_at_first, error_at_third, wrong_event, silent_at_second, short_first };
  Chunk chunks = Chunk::normal;
  bool wrong_init = false;
};

struct HostSaw {
  std::vector<pm::req::DownloadFileChunk> chunks;
  std::vector<std::string> closes;
  std::string transfer_id;
};

Answer download_host(Served served, std::shared_ptr<HostSaw> saw, std::string digest) {
  return [served, saw, digest](FakeHostConn& conn, const pm::TrpRpcRequest& r,
                               std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    pm::TrpRpcMessage reply = pm::evt::ActionOk{"closed", ""};
    if (const auto* init = std::get_if<pm::req::DownloadFileInit>(&r)) {
      saw->transfer_id = init->transfer_id;
      if (served.wrong_init) {
        reply = pm::evt::ActionOk{"what", "?"};
      } else {
        reply = pm::evt::DownloadReady{init->transfer_id, served.name,
                                       served.announced_size.value_or(served.content.size()),
                                       served.digest.value_or(digest)};
      }
    } else if (const auto* chunk = std::get_if<pm::req::DownloadFileChunk>(&r)) {
      saw->chunks.push_back(*chunk);
      const bool first = saw->chunks.size() == 1;
      const std::size_t from = std::min<std::size_t>(chunk->offset, served.content.size());
      std::string part = served.content.substr(from, chunk->length);
      if (served.chunks == Served::Chunk::short_first && first) part.resize(part.size() / 3);
      const bool eof = from + part.size() >= served.content.size();
      std::string text = ws::base64_encode(part);
      switch (served.chunks) {
        case Served::Chunk::not_base64: text = "@@not base64@@"; break;
        case Served::Chunk::empty_at_second: if (!first) text.clear(); break;
        case Served::Chunk::error_at_first: reply = pm::evt::Error{"E_STOP", "stopped by the test"}; break;
        case Served::Chunk::error_at_third:
          // The chunks asked ahead of the refusal get no answer: the download has ended, and
          // its close must not wait behind them.
          if (saw->chunks.size() > 3) co_return Result<void>{};
          if (saw->chunks.size() == 3) reply = pm::evt::Error{"E_STOP", "stopped by the test"};
          break;
        case Served::Chunk::wrong_event: reply = pm::evt::UploadAck{"x", 0}; break;
        case Served::Chunk::silent_at_second: if (!first) co_return Result<void>{}; break;
        case Served::Chunk::normal:
        case Served::Chunk::short_first: break;
      }
      if (std::holds_alternative<pm::evt::ActionOk>(reply)) {
        reply = pm::evt::DownloadChunk{chunk->transfer_id, chunk->offset, eof && !text.empty(), text};
      }
    } else if (const auto* close = std::get_if<pm::req::DownloadFileClose>(&r)) {
      saw->closes.push_back(close->transfer_id);
    }
    co_return co_await conn.send_event(reply, id);
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  // Downloads from a host serving `served` into `dir` (or to `to_path`); the outcome as
  // text: the saved path relative to the temporary folder, or "error: ...".
  std::string download(Served served, const fs::path& dir, std::optional<fs::path> to_path = std::nullopt) {
    saw_ = std::make_shared<HostSaw>();
    log_ = std::make_shared<HostLog>();
    const std::string digest = hex_digest(served.content);
    const Answer answer = download_host(std::move(served), saw_, digest);
    auto shown = [&](const DownloadResult& r) {
      return fs::path(r.path).lexically_relative(tmp_.path()).string() + " " + std::to_string(r.size);
    };
    return run_scripted([&](FakeHost& fh) { return serve_requests(fh, "host-download", answer, log_); },
                        [&](ClientHarness& h, TrpRemoteClient& s) {
                          if (to_path) {
                            return outcome_text(h.run(download_remote_file_to_path_with_origin(
                                                    s, "display-0", "/remote/file", *to_path, true)),
                                                shown);
                          }
                          return outcome_text(h.run(download_remote_file_to_dir(s, "display-0", "/remote/file", dir)),
                                              shown);
                        });
  }

  std::string hex_digest(const std::string& content) {
    const auto f = tmp_ / "digest-input";
    test::put_file(f, content);
    std::string d = sha256sum_of(f);
    fs::remove(f);
    return d;
  }

  // Every file under the temporary folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(tmp_.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_{"tavo-download"};
  std::shared_ptr<HostSaw> saw_;
  std::shared_ptr<HostLog> log_;
};

TEST_F(DownloadTest, ASavedFileMatchesItsDigestAndTheTransferIsClosed) {
  Served served;
  served.name = "../../outside.bin";
  served.content = patterned_bytes(600'000, 3);
  const auto dir = tmp_ / "in" / "here";
  EXPECT_EQ(download(served, dir), "in/here/outside.bin 600000");
  EXPECT_EQ(files(), std::vector<std::string>{"in/here/outside.bin"}) << "nothing outside, no partial file";
  EXPECT_EQ(test::slurp(dir / "outside.bin"), served.content);
  EXPECT_EQ(sha256sum_of(dir / "outside.bin"), hex_digest(served.content));
  // Two short chunks first, then the largest.
  ASSERT_EQ(saw_->chunks.size(), 4U);
  EXPECT_EQ(saw_->chunks[0].offset, 0U);
  EXPECT_EQ(saw_->chunks[0].length, kDownloadFirstChunkBytes);
  EXPECT_EQ(saw_->chunks[2].offset, 2U * kDownloadFirstChunkBytes);
  EXPECT_EQ(saw_->chunks[2].length, kDownloadChunkBytes);
  EXPECT_EQ(saw_->chunks[3].offset, 2U * kDownloadFirstChunkBytes + kDownloadChunkBytes);
  EXPECT_EQ(saw_->chunks[3].length, 600'000U - 2U * kDownloadFirstChunkBytes - kDownloadChunkBytes);
  EXPECT_EQ(saw_->closes, std::vector<std::string>{saw_->transfer_id});
  EXPECT_EQ(saw_->transfer_id.size(), 36U);
  const auto init = log_->requests("download_file_init");
  ASSERT_EQ(init.size(), 1U);
  EXPECT_EQ(std::get<pm::req::DownloadFileInit>(init[0]).remote_path, "/remote/file");
}

TEST_F(DownloadTest, ChunksAreAskedAheadAndWrittenInOrder) {
  // Two short chunks asked at once, then chunks of the largest ahead as they are taken. A
  // host that gives less than was asked is followed from where its chunk ends.
  struct Case {
    const char* name;
    Served::Chunk chunks;
    std::vector<std::uint64_t> offsets;  // of the chunks asked for, in order
  };
  const std::uint64_t k = kDownloadChunkBytes, f = kDownloadFirstChunkBytes;
  const std::uint64_t third = f / 3;
  std::vector<std::uint64_t> whole{0, f}, after_short{0, f};
  for (std::uint64_t i = 0; i < 10; ++i) whole.push_back(2 * f + i * k), after_short.push_back(third + i * k);
  const Case cases[] = {
      {"whole chunks", Served::Chunk::normal, whole},
      {"a short first chunk", Served::Chunk::short_first, after_short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served{.content = patterned_bytes(10 * k, 7), .chunks = c.chunks};
    const auto dir = tmp_ / c.name;
    EXPECT_EQ(download(served, dir), std::string(c.name) + "/report.bin " + std::to_string(10 * k));
    EXPECT_EQ(test::slurp(dir / "report.bin"), served.content);
    std::vector<std::uint64_t> offsets;
    for (const auto& chunk : saw_->chunks) offsets.push_back(chunk.offset);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(saw_->closes.size(), 1U);
  }
}

TEST(DownloadChunkLength, AboutAnEighthOfASecondOfWhatCameWithinItsBounds) {
  using namespace std::chrono_literals;
  struct Case {
    std::uint64_t received;
    std::chrono::milliseconds elapsed;
    std::uint32_t length;
  } cases[] = {
      {0, 0ms, kDownloadFirstChunkBytes},         // nothing came yet
      {160'000, 1000ms, 16'384},                  // 160 kB/s (a 2 Mbit/s link shared): 20,000 to whole 16 KiB
      {80'000, 1000ms, kDownloadLeastChunkBytes},  // slower still: the least
      {1'000'000, 1000ms, 114'688},               // 1 MB/s: 125,000 to whole 16 KiB
      {100'000'000, 1000ms, kDownloadChunkBytes},  // a LAN: the largest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(download_chunk_length(c.received, c.elapsed), c.length);
  }
}

TEST(DownloadChunkLength, WhileNoStreamIsWatchedTheLargestOnceSomethingCame) {
  using namespace std::chrono_literals;
  EXPECT_EQ(download_chunk_length(0, 0ms, false), kDownloadFirstChunkBytes);
  EXPECT_EQ(download_chunk_length(160'000, 1000ms, false), kDownloadChunkBytes);
}

// What is asked for ahead: two chunks whatever came; beyond that no more than a second of
// what came, within the window. On a 2 Mbit/s link (about 190 kB/s of file) that is less
// than one chunk of the largest beyond the two: a person back on the stage waits behind a
// second or two of them, not the window's eight (11 s there).
TEST(DownloadMayAsk, TwoChunksAndThenASecondOfWhatCameWithinTheWindow) {
  using namespace std::chrono_literals;
  const std::uint32_t k = kDownloadChunkBytes;
  struct Case {
    const char* name;
    std::uint64_t ahead;
    std::size_t chunks;
    std::uint64_t received;
    std::chrono::milliseconds elapsed;
    bool may;
  } cases[] = {
      {"nothing asked yet", 0, 0, 0, 0ms, true},
      {"the second before anything came", k, 1, 0, 0ms, true},
      {"a third before anything came", 2 * k, 2, 0, 0ms, false},
      {"a third on a slow link", 2 * k, 2, 190'000, 1000ms, false},
      {"a third on a fast link", 2 * k, 2, 10'000'000, 1000ms, true},
      {"a ninth on a fast link: the window is full", 8 * k, 8, 100'000'000, 1000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_may_ask(c.ahead, c.chunks, k, c.received, c.elapsed), c.may);
  }
}

TEST_F(DownloadTest, AnEmptyFileIsSavedWithoutChunks) {
  Served served;
  served.name = "empty.txt";
  EXPECT_EQ(download(served, tmp_ / "d"), "d/empty.txt 0");
  EXPECT_TRUE(saw_->chunks.empty());
  EXPECT_EQ(saw_->closes.size(), 1U);
  EXPECT_EQ(test::slurp(tmp_ / "d" / "empty.txt"), "");
}

TEST_F(DownloadTest, FailuresLeaveNoPartialFileAndKeepTheOldOne) {
  const std::string content = patterned_bytes(300'000, 3);
  const std::string right = hex_digest(content);
  struct Case {
    const char* name;
    Served served;
    std::string outcome;
    std::size_t closes;
    std::size_t chunks_asked;      // at most, and exactly unless...
    std::size_t chunks_least = 0;  // ...at least this many (how far ahead depends on the rate)
  };
  Served over_limit{.content = content, .announced_size = kDownloadSizeLimit + 1};
  Served at_limit{.content = content, .announced_size = kDownloadSizeLimit, .chunks = Served::Chunk::error_at_first};
  Served upper_digest{.content = content, .digest = upper(right)};
  Served not_base64{.content = content, .chunks = Served::Chunk::not_base64};
  Served stalled{.content = content, .chunks = Served::Chunk::empty_at_second};
  Served wrong_chunk{.content = content, .chunks = Served::Chunk::wrong_event};
  Served wrong_init{.content = content, .wrong_init = true};
  // Twelve chunks, the third refused: the chunks asked for ahead of it were asked (a second of
  // what came, within the window), no more.
  Served third_refused{.content = patterned_bytes(12 * 262'144, 5), .chunks = Served::Chunk::error_at_third};
  // The two short first chunks of the smaller file are asked for at once, its third once one
  // came; a failure asks for nothing more (16 GiB are 65536 chunks, of which only the first
  // two are asked for).
  const Case cases[] = {
      {"one byte over 16 GiB", over_limit, "error: remote file exceeds 16 GiB safety limit", 1, 0},
      {"exactly 16 GiB is asked for", at_limit, "error: E_STOP: stopped by the test", 1, kDownloadLeastAhead},
      {"a digest in upper case", upper_digest,
       "error: SHA-256 mismatch (expected " + upper(right) + ", got " + right + ")", 1, 3},
      {"a chunk that is not base64", not_base64, "error: invalid base64 in download chunk", 1, 2},
      {"an empty chunk before the end", stalled,
       "error: download stalled: empty chunk at offset 65536 of 300000 bytes", 1, 3},
      {"a wrong answer to a chunk", wrong_chunk,
       "error: unexpected DownloadFileChunk reply: UploadAck { upload_id: \"x\", received_bytes: 0 }", 1, 2},
      {"the third of twelve chunks refused", third_refused, "error: E_STOP: stopped by the test", 1,
       2 + kDownloadWindow, 3},
      {"a wrong answer to init", wrong_init,
       "error: unexpected DownloadFileInit reply: ActionOk { action: \"what\", detail: \"?\" }", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp_ / c.name;
    test::put_file(dir / "report.bin", "the old file");
    EXPECT_EQ(download(c.served, dir), c.outcome);
    EXPECT_EQ(test::slurp(dir / "report.bin"), "the old file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "only the old file is left";
    EXPECT_EQ(saw_->closes.size(), c.closes);
    if (c.chunks_least == 0) {
      ASSERT_EQ(saw_->chunks.size(), c.chunks_asked);
    } else {
      ASSERT_LE(saw_->chunks.size(), c.chunks_asked);
      ASSERT_GE(saw_->chunks.size(), c.chunks_least);
    }
    if (!saw_->chunks.empty()) {
      EXPECT_EQ(saw_->chunks[0].length, kDownloadFirstChunkBytes);
    }
  }
}

TEST_F(DownloadTest, TheSizeLimitIsCheckedBeforeTheFolderIsMade) {
  Served over{.content = "x", .announced_size = kDownloadSizeLimit + 1};
  EXPECT_EQ(download(over, tmp_ / "never" / "made"), "error: remote file exceeds 16 GiB safety limit");
  EXPECT_FALSE(fs::exists(tmp_ / "never"));
  EXPECT_TRUE(saw_->chunks.empty());
  EXPECT_EQ(saw_->closes.size(), 1U);
}

TEST_F(DownloadTest, ToAPathSavesUnderItsLastComponent) {
  Served served{.name = "theirs.bin", .content = patterned_bytes(10, 3)};
  EXPECT_EQ(download(served, {}, tmp_ / "p" / "mine.bin "), "p/mine.bin 10");
  EXPECT_EQ(test::slurp(tmp_ / "p" / "mine.bin"), served.content);
  const auto init = log_->requests("download_file_init");
  ASSERT_EQ(init.size(), 1U);
  EXPECT_TRUE(std::get<pm::req::DownloadFileInit>(init[0]).mcp_origin);
}

TEST_F(DownloadTest, ThePullCommandReportsTheSavedPath) {
  ClientHarness h;
  saw_ = std::make_shared<HostSaw>();
  log_ = std::make_shared<HostLog>();
  Served served{.name = "pulled.txt", .content = "hello"};
  auto hf = h.start(serve_requests(h.host(), "host-pull", download_host(served, saw_, hex_digest("hello")), log_));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto outcome = h.run(pull_remote_file_to_local_inner(**s, "display-0", "/r/pulled.txt", download_folder_at(tmp_ / "Downloads")));
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string saved = (tmp_ / "Downloads" / "pulled.txt").string();
  EXPECT_EQ(write_install_outcome(*outcome),
            R"({"package_name":null,"detail":")" + saved + R"(","instant_dedup_hit":false})");
  EXPECT_FALSE(std::get<pm::req::DownloadFileInit>(log_->requests("download_file_init")[0]).mcp_origin);
  (*s)->disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

// Waits (bounded) until the host has read the request for the second chunk, then gives up.
asio::awaitable<void> give_up_at_second_chunk(std::shared_ptr<HostLog> log) {
  for (int i = 0; i < 2000 && log->requests("download_file_chunk").size() < 2; ++i)
    co_await sleep_for(std::chrono::milliseconds(5));
}

TEST_F(DownloadTest, AnAbandonedDownloadRemovesItsPartialFileAndClosesTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  ClientHarness h;
  saw_ = std::make_shared<HostSaw>();
  log_ = std::make_shared<HostLog>();
  Served served{.content = patterned_bytes(600'000, 3), .chunks = Served::Chunk::silent_at_second};
  auto hf = h.start(
      serve_requests(h.host(), "host-abandon", download_host(served, saw_, hex_digest(served.content)), log_));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  const auto dir = tmp_ / "abandoned";
  // The caller stops waiting while the second chunk is outstanding.
  auto gave_up = [&]() -> asio::awaitable<bool> {
    auto raced = co_await (download_remote_file_to_dir(**s, "display-0", "/r", dir) || give_up_at_second_chunk(log_));
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(h.run(gave_up()));
  EXPECT_TRUE(log_->wait_for([](const auto& texts, const auto&) {
    return std::any_of(texts.begin(), texts.end(),
                       [](const auto& t) { return t.find("download_file_close") != std::string::npos; });
  })) << "the host is told";
  EXPECT_TRUE(fs::is_empty(dir)) << "no partial file is left";
  (*s)->disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

}  // namespace
}  // namespace tavo::remote::client
