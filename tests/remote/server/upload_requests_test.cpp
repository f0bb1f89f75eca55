// Uploads through a real session: chunks in any order, verification, placement inside the
// filesystem scope, instant re-uploads, hostile names and sizes, and sessions that never
// write each other's staging files.

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/server/request_fixture.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace fs = std::filesystem;

std::string sha_hex(std::string_view s) { return hex_encode(sha256(s)); }

msg::TrpRpcRequest init(std::string id, std::string name, std::string_view content, std::optional<std::string> kind,
                        std::optional<std::string> dest = std::nullopt, std::optional<std::string> sha = std::nullopt) {
  msg::req::UploadPackageInit r;
  r.upload_id = std::move(id);
  r.target_id = "host";
  r.file_name = std::move(name);
  r.total_bytes = content.size();
  r.sha256 = sha ? *sha : sha_hex(content);
  r.transfer_kind = std::move(kind);
  r.dest_dir = std::move(dest);
  return r;
}
msg::TrpRpcRequest chunk(std::string id, std::uint64_t offset, std::string base64) {
  return msg::req::UploadPackageChunk{std::move(id), offset, std::move(base64)};
}
msg::TrpRpcRequest commit(std::string id) { return msg::req::UploadPackageCommit{std::move(id)}; }

std::vector<std::string> part_files(const fs::path& staging) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(staging))
    if (e.path().filename().string().starts_with("part-")) out.push_back(e.path().filename().string());
  return out;
}

// The session's end runs after its controller has gone; its clean-up is looked for a
// bounded number of times (nothing signals it to the test).
bool part_files_gone(const fs::path& staging) {
  for (int i = 0; i < 250; ++i) {
    if (part_files(staging).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(RequestTest, UploadsAreVerifiedPlacedAndReusedByHash) {
  ASSERT_TRUE(start_host());
  std::string content;
  for (int i = 0; i < 700; ++i) content += "line " + std::to_string(i) + "\n";
  const std::size_t half = content.size() / 2;
  // The declared hash may come in upper case with separators.
  std::string loud;
  for (char ch : sha_hex(content)) loud += static_cast<char>(std::toupper(ch)), loud += ch == 'a' ? ":" : "";
  const auto said = talk({
      {init("up-1", "../../etc/report.txt", content, "file", std::nullopt, loud)},
      {chunk("up-1", half, b64(content.substr(half)))},  // out of order, overlapping
      {chunk("up-1", 0, b64(content.substr(0, half + 10)))},
      {commit("up-1"), 1},
      // The same content again: the cache's bytes stand for it, no chunk is taken.
      {init("up-2", "again.txt", content, "FILE", std::string("  "))},
      {chunk("up-2", 0, "not base64 at all !!")},
      {commit("up-2"), 1},
      {commit("up-2")},
      {chunk("up-2", 0, b64("x"))},
  });
  ASSERT_EQ(said.size(), 9u);
  EXPECT_EQ(said[0].as<evt::UploadReady>()->instant_dedup_hit, false);
  EXPECT_EQ(said[1].as<evt::UploadAck>()->received_bytes, content.size());
  EXPECT_EQ(said[2].as<evt::UploadAck>()->received_bytes, content.size());
  auto* placed = said[3].as<evt::InstallStatus>();
  ASSERT_TRUE(placed) << said[3].text;
  EXPECT_EQ(said[3].req_id, 4u);
  EXPECT_EQ(placed->status, "succeeded");
  EXPECT_EQ(placed->detail, "/Download/TaVoShare/report.txt");  // only the final name counts
  EXPECT_EQ(slurp(files_->shared_root() / "Download/TaVoShare/report.txt"), content);
  EXPECT_TRUE(said[4].as<evt::UploadReady>()->instant_dedup_hit);
  EXPECT_EQ(said[5].as<evt::UploadAck>()->received_bytes, content.size());
  EXPECT_EQ(said[6].as<evt::InstallStatus>()->detail, "/Download/TaVoShare/again.txt");
  EXPECT_EQ(error_code_of(said[7]), "unknown_upload");
  EXPECT_EQ(error_code_of(said[8]), "unknown_upload");
  EXPECT_TRUE(fs::exists(files_->staging() / (sha_hex(content) + ".txt")));
  EXPECT_TRUE(part_files(files_->staging()).empty());
}

// The commit places the verified file by rename and the cache keeps a copy of its own: a
// file changed where it was placed, and then gone, leaves the cache's bytes whole, so the
// same upload again is an instant hit that places the bytes sent. Under a umask of 077 the
// placed file is as private as the cache's files, which told a shared name from an own
// one before.
TEST_F(RequestTest, AFileChangedWhereItWasPlacedLeavesTheCacheWhole) {
  const mode_t umask_before = ::umask(077);
  ASSERT_TRUE(start_host());
  const std::string content(4096, 'a');
  auto said = talk({{init("up-1", "shared.txt", content, "file")}, {chunk("up-1", 0, b64(content))}, {commit("up-1"), 1}});
  ASSERT_EQ(said.size(), 3u);
  ASSERT_EQ(said[2].as<evt::InstallStatus>()->status, "succeeded") << said[2].text;
  const fs::path placed = files_->shared_root() / "Download/TaVoShare/shared.txt";
  const fs::path cached = files_->staging() / (sha_hex(content) + ".txt");
  EXPECT_FALSE(fs::equivalent(placed, cached));
  {
    std::fstream f(placed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('b');
  }
  fs::remove(placed);
  EXPECT_EQ(slurp(cached), content);
  said = talk({{init("up-2", "again.txt", content, "file")}, {commit("up-2"), 1}});
  ASSERT_EQ(said.size(), 2u);
  EXPECT_TRUE(said[0].as<evt::UploadReady>()->instant_dedup_hit);
  EXPECT_EQ(said[1].as<evt::InstallStatus>()->status, "succeeded") << said[1].text;
  EXPECT_EQ(slurp(files_->shared_root() / "Download/TaVoShare/again.txt"), content);
  ::umask(umask_before);
}

// An entry of the cache stands for an upload only by its bytes: one changed in place under
// the same size and times, or a link put in its place (to a file of the right bytes and mode
// outside the data directory), or a pipe, is no hit; the chunks are asked for and the placed
// file holds what was sent.
TEST_F(RequestTest, ACacheEntryStandsForAnUploadOnlyByItsBytes) {
  ASSERT_TRUE(start_host());
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "row " + std::to_string(i) + "\n";
  auto said = talk({{init("up-1", "kept.txt", content, "file")}, {chunk("up-1", 0, b64(content))}, {commit("up-1"), 1}});
  ASSERT_EQ(said.size(), 3u);
  ASSERT_EQ(said[2].as<evt::InstallStatus>()->status, "succeeded") << said[2].text;
  const fs::path cached = files_->staging() / (sha_hex(content) + ".txt");
  ASSERT_TRUE(slurp(cached) == content);
  const fs::path outside = files_->shared_root().parent_path() / "outside.txt";

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"changed in place, same size and times",
       [&] {
         struct stat before{};
         ASSERT_EQ(::stat(cached.c_str(), &before), 0);
         {
           std::fstream f(cached, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(100);
           f.put('X');
         }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), times, 0), 0);
       }},
      {"a link to a file outside",
       [&] {
         {
           std::ofstream(outside, std::ios::binary) << content;
         }
         fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
         fs::remove(cached);
         fs::create_symlink(outside, cached);
       }},
      {"a pipe", [&] {
         fs::remove(cached);
         ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0);
       }},
  };
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::string id = "up-" + std::to_string(n++);
    const std::string name = "placed-" + id + ".txt";
    said = talk({{init(id, name, content, "file")}, {chunk(id, 0, b64(content))}, {commit(id), 1}});
    ASSERT_EQ(said.size(), 3u);
    EXPECT_FALSE(said[0].as<evt::UploadReady>()->instant_dedup_hit);
    EXPECT_EQ(said[1].as<evt::UploadAck>()->received_bytes, content.size());
    ASSERT_EQ(said[2].as<evt::InstallStatus>()->status, "succeeded") << said[2].text;
    const fs::path placed = files_->shared_root() / "Download/TaVoShare" / name;
    EXPECT_FALSE(fs::is_symlink(placed));
    EXPECT_TRUE(slurp(placed) == content) << "the placed file holds other bytes than those sent";
    // The upload's verified bytes take the entry's name again.
    EXPECT_FALSE(fs::is_symlink(cached));
    EXPECT_TRUE(slurp(cached) == content) << "the entry holds other bytes";
  }
  EXPECT_TRUE(slurp(outside) == content) << "the file outside is left as it was";
  EXPECT_TRUE(part_files(files_->staging()).empty());
}

// An upload id may be used again while the commit of its last upload still runs: each
// upload keeps a staging file of its own, so neither commit moves or removes the other's.
TEST_F(RequestTest, AnIdUsedAgainDuringItsCommitKeepsBothUploads) {
  ASSERT_TRUE(start_host());
  const std::string first(300'000, 'a');
  const std::string second(200'000, 'b');
  const fs::path staging = files_->staging();
  // The first commit goes on only once the second has reached the same point (bounded):
  // by then the second upload's bytes are staged.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int moves = 0;
  };
  auto gate = std::make_shared<Gate>();
  files_->before_move = [gate](const fs::path&) {
    std::unique_lock lock(gate->mu);
    const int mine = ++gate->moves;
    gate->cv.notify_all();
    if (mine == 1) gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->moves >= 2; });
  };
  const auto said = talk({
      {init("same", "first.txt", first, "file")},
      {chunk("same", 0, b64(first))},
      {commit("same"), 0},
      {init("same", "second.txt", second, "file")},
      {chunk("same", 0, b64(second))},
      {commit("same"), 2},
  });
  ASSERT_EQ(said.size(), 6u);
  int succeeded = 0;  // the first commit's answer may come before the second chunk's
  for (const auto& s : said) {
    if (auto* done = s.as<evt::InstallStatus>()) {
      EXPECT_EQ(done->status, "succeeded") << done->detail;
      succeeded += done->status == "succeeded";
    }
  }
  EXPECT_EQ(succeeded, 2);
  EXPECT_TRUE(slurp(files_->shared_root() / "Download/TaVoShare/first.txt") == first) << "the first upload's file";
  EXPECT_TRUE(slurp(files_->shared_root() / "Download/TaVoShare/second.txt") == second) << "the second upload's file";
  EXPECT_TRUE(part_files(staging).empty());
}

TEST_F(RequestTest, UploadRefusalsAndFailedCommits) {
  srv::HostRequestConfig config;
  config.max_upload_bytes = 3 << 20;
  ASSERT_TRUE(start_host(config));
  const std::string good = "good bytes";
  const std::string big(2'097'153, 'b');
  msg::req::UploadPackageInit oversized;
  oversized.upload_id = "big";
  oversized.file_name = "x.bin";
  oversized.sha256 = sha_hex("x");
  oversized.total_bytes = (3 << 20) + 1;
  const auto said = talk({
      {init("a.b", "x", good, "file")},
      {init("ok", "x", good, "file", std::nullopt, std::string(63, 'a'))},
      {req(oversized)},
      {chunk("nobody", 0, b64("x"))},
      {init("bad", "x.bin", good, "file")},
      {chunk("bad", 0, "@@@")},
      {chunk("bad", 1, b64(good))},               // one byte past the end
      {chunk("bad", 0, b64("WRONG"))},            // a missing range and wrong bytes
      {commit("bad"), 1},
      {init("huge", "x.bin", std::string(3 << 20, 'z'), "file")},
      {chunk("huge", 0, b64(big))},               // more than 2 MiB in one chunk
      {init("esc", "x.txt", good, "file", std::string("../../outside"))},
      {chunk("esc", 0, b64(good))},
      {commit("esc"), 1},
      {init("sys", "y.txt", good, "file", std::string("/etc"))},
      {chunk("sys", 0, b64(good))},
      {commit("sys"), 1},
  });
  ASSERT_EQ(said.size(), 17u);
  EXPECT_EQ(error_code_of(said[0]), "bad_upload_id");
  EXPECT_EQ(error_code_of(said[1]), "bad_sha256");
  EXPECT_EQ(error_code_of(said[2]), "quota_exceeded");
  EXPECT_EQ(error_code_of(said[3]), "unknown_upload");
  EXPECT_TRUE(said[4].as<evt::UploadReady>());
  EXPECT_EQ(error_code_of(said[5]), "bad_base64");
  EXPECT_EQ(said[6].as<evt::Error>()->message, "upload chunk offset/size exceeds declared package length");
  EXPECT_EQ(said[7].as<evt::UploadAck>()->received_bytes, 5u);
  auto* mismatch = said[8].as<evt::InstallStatus>();
  ASSERT_TRUE(mismatch) << said[8].text;
  EXPECT_EQ(mismatch->status, "failed");
  EXPECT_TRUE(mismatch->detail.starts_with("SHA-256 mismatch (expected " + sha_hex(good) + ", got ")) << mismatch->detail;
  EXPECT_TRUE(said[9].as<evt::UploadReady>());
  EXPECT_EQ(error_code_of(said[10]), "quota_exceeded");
  auto* escaped = said[13].as<evt::InstallStatus>();
  ASSERT_TRUE(escaped) << said[13].text;
  EXPECT_EQ(escaped->status, "failed");
  EXPECT_EQ(escaped->detail, "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden");
  auto* system = said[16].as<evt::InstallStatus>();
  ASSERT_TRUE(system) << said[16].text;
  EXPECT_EQ(system->detail, "FILESYSTEM_SCOPE_DENIED: system path outside sandbox_shared is forbidden");
  EXPECT_FALSE(fs::exists(files_->shared_root() / "../outside"));
  // Only the uploads still declared keep part files, until the session's end.
  EXPECT_TRUE(part_files_gone(files_->staging()));
}

// The hash taken while the chunks arrive stands for the file only while it covers every
// byte as written: a chunk that rewrites hashed bytes leaves the check to the file itself.
TEST_F(RequestTest, TheHashTakenWhileReceivingIsTheFilesOwn) {
  ASSERT_TRUE(start_host());
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 977);
  const std::size_t a = 100'000, b = 200'000;
  struct Slice {
    std::size_t offset;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::vector<Slice> slices;
    std::string file;  // what the slices leave in the staged file
  };
  std::string patched = content;
  patched.replace(a + 5, 3, "XYZ");
  const Case cases[] = {
      {"in-order", {{0, content.substr(0, a)}, {a, content.substr(a, b - a)}, {b, content.substr(b)}}, content},
      {"resent", {{0, content.substr(0, a)}, {0, content.substr(0, a)}, {a, content.substr(a)}}, content},
      {"rewritten", {{0, content.substr(0, b)}, {b, content.substr(b)}, {a + 5, "XYZ"}}, patched},
      {"gap-filled", {{0, content.substr(0, a)}, {b, content.substr(b)}, {a, content.substr(a, b - a)}}, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    // Declared: the hash of the original bytes. Only the rewritten file differs from them.
    steps.push_back({init(c.name, c.name + ".bin", content, "file")});
    for (const auto& p : c.slices) steps.push_back({chunk(c.name, p.offset, b64(p.bytes))});
    steps.push_back({commit(c.name), 1});
    const auto said = talk(steps);
    ASSERT_EQ(said.size(), steps.size());
    auto* status = said.back().as<evt::InstallStatus>();
    ASSERT_TRUE(status) << said.back().text;
    if (c.file == content) {
      EXPECT_EQ(status->status, "succeeded") << status->detail;
      EXPECT_EQ(slurp(files_->shared_root() / ("Download/TaVoShare/" + c.name + ".bin")), content);
    } else {
      EXPECT_EQ(status->detail, "SHA-256 mismatch (expected " + sha_hex(content) + ", got " + sha_hex(c.file) + ")");
      EXPECT_FALSE(fs::exists(files_->shared_root() / ("Download/TaVoShare/" + c.name + ".bin")));
    }
    std::error_code ec;
    fs::remove(files_->staging() / (sha_hex(content) + ".bin"), ec);  // no instant re-upload next
  }
}

// Writes past this size fail with EFBIG for the whole process while it stands, as on a disk
// that refuses more; the old limit comes back with it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::optional<rlim_t> limit) {
    if (!limit) return;
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = *limit;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    if (!set_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool set_ = false;
};

// Chunks sent without waiting for their answers, the commit right behind them: each chunk
// is answered in turn as when sent one at a time, the commit only once every chunk before
// it is written, and a chunk that cannot be decoded or written costs the upload, never the
// target a half file.
TEST_F(RequestTest, ChunksSentAheadAreAnsweredInTurnAndTheCommitWaitsForThem) {
  ASSERT_TRUE(start_host());
  // The largest chunk a controller may send, in pieces; one case sends it whole.
  constexpr std::size_t kPiece = 128 * 1024, kPieces = 16;
  std::string content(kPiece * kPieces, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
  struct Case {
    std::string name;
    std::size_t piece;                   // bytes per piece
    std::vector<std::size_t> pieces;     // sent in this order
    std::optional<std::size_t> garbled;  // the position in `pieces` sent as text that is not base64
    std::optional<rlim_t> file_limit;    // writes past it fail
  };
  std::vector<std::size_t> in_order(kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) in_order[i] = i;
  const Case cases[] = {
      {"in-order", kPiece, in_order, std::nullopt, std::nullopt},
      {"shuffled-and-resent", kPiece, {3, 0, 1, 2, 2, 5, 4, 6, 7, 9, 8, 10, 12, 11, 13, 15, 14, 0}, std::nullopt,
       std::nullopt},
      {"whole", content.size(), {0}, std::nullopt, std::nullopt},
      {"garbled", kPiece, in_order, 5, std::nullopt},
      {"write-fails", kPiece, in_order, std::nullopt, 10 * kPiece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name + ".bin";
    std::vector<Step> steps{{init(c.name, name, content, "file")}};
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const std::size_t p = c.pieces[i];
      steps.push_back({chunk(c.name, p * c.piece, c.garbled == i ? "%%%" : b64(content.substr(p * c.piece, c.piece)))});
    }
    steps.push_back({commit(c.name)});
    std::vector<HostSaid> said;
    {
      const FileSizeLimit limit(c.file_limit);
      said = talk_at_once(steps);
    }
    ASSERT_EQ(said.size(), steps.size());
    for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i].req_id, i + 1) << said[i].text;
    ASSERT_TRUE(said[0].as<evt::UploadReady>()) << said[0].text;
    // What each chunk's answer says, worked out as the host keeps count.
    std::uint64_t received = 0;
    bool whole = !c.garbled && !c.file_limit;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const HostSaid& s = said[i + 1];
      const std::uint64_t end = (c.pieces[i] + 1) * c.piece;
      if (c.garbled == i) {
        EXPECT_EQ(error_code_of(s), "bad_base64");
      } else if (c.file_limit && end > *c.file_limit) {
        EXPECT_EQ(error_code_of(s), "io_error");
      } else {
        received = std::max(received, end);
        ASSERT_TRUE(s.as<evt::UploadAck>()) << s.text;
        EXPECT_EQ(s.as<evt::UploadAck>()->received_bytes, received);
      }
    }
    auto* status = said.back().as<evt::InstallStatus>();
    ASSERT_TRUE(status) << said.back().text;
    const fs::path target = files_->shared_root() / "Download/TaVoShare" / name;
    if (whole) {
      EXPECT_EQ(status->status, "succeeded") << status->detail;
      EXPECT_TRUE(slurp(target) == content);
    } else {
      EXPECT_EQ(status->status, "failed");
      EXPECT_TRUE(status->detail.starts_with("SHA-256 mismatch (expected " + sha_hex(content))) << status->detail;
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(part_files(files_->staging()).empty());
    std::error_code ec;
    fs::remove(files_->staging() / (sha_hex(content) + ".bin"), ec);  // no instant re-upload next
  }
}

// Every form of a chunk request with the same data (plain, escaped, its params before its
// method) gets the same answer, broken base64 included.
TEST_F(RequestTest, ChunkDataIsTakenAlikeInEveryFormOfTheRequest) {
  ASSERT_TRUE(start_host());
  const std::string content = "0123456789abcdef\xff\xfe\xfd\xfc";  // its base64 holds a '/'
  const std::string data = b64(content);
  ASSERT_NE(data.find('/'), std::string::npos);
  auto escaped = [](std::string text) {
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
    return text;
  };
  auto in_order = [](std::string_view id, std::string_view text) {
    return R"({"method":"upload_package_chunk","params":{"upload_id":")" + std::string(id) +
           R"(","offset":0,"data_base64":")" + std::string(text) + R"("},"req_id":7})";
  };
  auto params_first = [](std::string_view id, std::string_view text) {
    return R"({"req_id":7,"params":{"data_base64":")" + std::string(text) + R"(","offset":0,"upload_id":")" +
           std::string(id) + R"("},"method":"upload_package_chunk"})";
  };
  struct Case {
    std::string name;
    std::string text;        // the request, for the upload named `name`
    std::uint64_t acked;     // bytes acknowledged; 0: refused with `code`
    std::string code = "";
  };
  const std::string shorter = data.substr(0, data.size() - 4);  // the last quantum gone: 18 bytes
  const Case cases[] = {
      {"plain", in_order("plain", data), content.size()},
      {"escaped", in_order("escaped", escaped(data)), content.size()},
      {"params-first", params_first("params-first", data), content.size()},
      {"escaped-params-first", params_first("escaped-params-first", escaped(data)), content.size()},
      {"shorter", in_order("shorter", shorter), 18},
      {"shorter-escaped", in_order("shorter-escaped", escaped(shorter)), 18},
      {"shorter-params-first", params_first("shorter-params-first", shorter), 18},
      {"not-base64", in_order("not-base64", "YW.j"), 0, "bad_base64"},
      {"not-base64-escaped", in_order("not-base64-escaped", "YW\\u002aj"), 0, "bad_base64"},
      {"not-base64-params-first", params_first("not-base64-params-first", "YW.j"), 0, "bad_base64"},
      {"not-a-string",
       R"({"method":"upload_package_chunk","params":{"upload_id":"not-a-string","offset":0,"data_base64":7},"req_id":7})",
       0, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostSaid> said;
    run([&]() -> asio::awaitable<void> {
      auto ctl = co_await admitted();
      CO_ASSERT_TRUE(ctl);
      said.push_back(co_await ask(*ctl, init(c.name, c.name + ".bin", content, "file"), 1));
      CO_ASSERT_TRUE(co_await ctl->send_json(c.text));
      said.push_back(co_await ctl->next_event());
      said.push_back(co_await ask(*ctl, commit(c.name), 8));
    });
    ASSERT_EQ(said.size(), 3u);
    ASSERT_TRUE(said[0].as<evt::UploadReady>()) << said[0].text;
    EXPECT_EQ(said[1].req_id, 7u) << said[1].text;
    if (c.acked != 0) {
      ASSERT_TRUE(said[1].as<evt::UploadAck>()) << said[1].text;
      EXPECT_EQ(said[1].as<evt::UploadAck>()->received_bytes, c.acked);
    } else {
      EXPECT_EQ(error_code_of(said[1]), c.code) << said[1].text;
    }
    auto* status = said[2].as<evt::InstallStatus>();
    ASSERT_TRUE(status) << said[2].text;
    const fs::path placed = files_->shared_root() / "Download/TaVoShare" / (c.name + ".bin");
    if (c.acked == content.size()) {
      EXPECT_EQ(status->status, "succeeded") << status->detail;
      EXPECT_TRUE(slurp(placed) == content);
    } else {
      EXPECT_EQ(status->status, "failed");
      EXPECT_FALSE(fs::exists(placed));
    }
    std::error_code ec;
    fs::remove(files_->staging() / (sha_hex(content) + ".bin"), ec);  // no instant re-upload next
  }
}

// The target name shows the old file until a verified upload replaces it whole.
TEST_F(RequestTest, AnUnfinishedUploadLeavesTheTargetAsItWas) {
  ASSERT_TRUE(start_host());
  const fs::path target = files_->shared_root() / "Download/TaVoShare/keep.txt";
  put_file(target, "old content");
  const std::string content(5000, 'n');
  const auto said = talk({
      {init("short", "keep.txt", content, "file")},
      {chunk("short", 0, b64(content.substr(0, 3000)))},
      {commit("short"), 1},  // bytes missing: the hash fails
      {init("cut", "keep.txt", content, "file")},
      {chunk("cut", 0, b64(content.substr(0, 3000)))},
      // the session ends here, the upload never committed
  });
  ASSERT_EQ(said.size(), 5u);
  ASSERT_TRUE(said[2].as<evt::InstallStatus>()) << said[2].text;
  EXPECT_EQ(said[2].as<evt::InstallStatus>()->status, "failed");
  EXPECT_TRUE(part_files_gone(files_->staging()));
  EXPECT_EQ(slurp(target), "old content");
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), "keep.txt") << "left behind: " << e.path();
}

TEST_F(RequestTest, PackagesAreTakenInAndSessionsHoldAtMostEightUploads) {
  ASSERT_TRUE(start_host());
  const std::string pkg = "PK fake package";
  std::vector<Step> steps = {{init("p", "Game.APKS", pkg, std::nullopt)}, {chunk("p", 0, b64(pkg))}, {commit("p"), 1}};
  for (int i = 0; i < 8; ++i) steps.push_back({init("u" + std::to_string(i), "f.bin", pkg, "file")});
  steps.push_back({init("u0", "f.bin", pkg, "file")});  // refused even for a declared id
  const auto said = talk(steps);
  ASSERT_EQ(said.size(), 12u);
  auto* installed = said[2].as<evt::InstallStatus>();
  ASSERT_TRUE(installed) << said[2].text;
  EXPECT_EQ(installed->package_name, "com.example.app");
  EXPECT_EQ(files_->locked([&] { return files_->installed; }), std::vector<std::string>{sha_hex(pkg) + ".apks"});
  EXPECT_EQ(error_code_of(said[11]), "too_many_uploads");
  // The session ended: its part files are gone.
  EXPECT_TRUE(part_files_gone(files_->staging()));
}

// Two controllers using the same upload id at once each get their own bytes.
TEST_F(RequestTest, SessionsNeverWriteEachOthersStagingFiles) {
  ASSERT_TRUE(start_host());
  const std::string a(4000, 'a'), b(4000, 'b');
  const auto init_a = init("same", "a.txt", a, "file"), init_b = init("same", "b.txt", b, "file");
  const auto chunk_a = chunk("same", 0, b64(a)), chunk_b = chunk("same", 0, b64(b));
  const auto commit_req = commit("same");
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto ca = co_await admitted();
    auto cb = co_await admitted();
    CO_ASSERT_TRUE(ca && cb);
    for (auto [c, r] : std::initializer_list<std::pair<ScriptedController*, const msg::TrpRpcRequest*>>{
             {&*ca, &init_a}, {&*cb, &init_b}, {&*ca, &chunk_a}, {&*cb, &chunk_b}, {&*ca, &commit_req},
             {&*cb, &commit_req}}) {
      const bool sent = co_await c->send_request(*r, 1);
      CO_ASSERT_TRUE(sent);
      HostSaid reply = co_await c->next_event();
      said.push_back(reply);
    }
  });
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(said[4].as<evt::InstallStatus>()->status, "succeeded");
  EXPECT_EQ(said[5].as<evt::InstallStatus>()->status, "succeeded");
  EXPECT_EQ(slurp(files_->shared_root() / "Download/TaVoShare/a.txt"), a);
  EXPECT_EQ(slurp(files_->shared_root() / "Download/TaVoShare/b.txt"), b);
}

}  // namespace
}  // namespace tavo::test
