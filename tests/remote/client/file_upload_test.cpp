// Uploads against a scripted host: what init, chunks and commit carry (size, digest as
// sha256sum computes it, offsets, names, kinds), the deduplication shortcut, empty files,
// and every way an upload fails before or during the exchange.

#include <gtest/gtest.h>

#include "proto/messages/text_form.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/ws/base64.hpp"
#include "request_test_support.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;

// How the scripted host answers an upload.
struct HostPlan {
  bool dedup = false;
  std::optional<pm::TrpRpcMessage> init_reply;   // instead of upload_ready
  std::optional<pm::TrpRpcMessage> chunk_reply;  // instead of upload_ack
  std::optional<pm::TrpRpcMessage> commit_reply;  // instead of install_status "succeeded"
  std::string status = "succeeded";
};

// What the host received of one upload.
struct Received {
  std::vector<pm::req::UploadPackageInit> inits;
  std::vector<std::uint64_t> offsets;
  std::vector<std::size_t> sizes;
  std::string data;
  std::size_t commits = 0;
};

Answer upload_host(HostPlan plan, std::shared_ptr<Received> got) {
  return [plan, got](FakeHostConn& conn, const pm::TrpRpcRequest& r,
                     std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    pm::TrpRpcMessage reply = pm::evt::ActionOk{};
    if (const auto* init = std::get_if<pm::req::UploadPackageInit>(&r)) {
      got->inits.push_back(*init);
      reply = plan.init_reply.value_or(pm::evt::UploadReady{init->upload_id, plan.dedup});
    } else if (const auto* chunk = std::get_if<pm::req::UploadPackageChunk>(&r)) {
      auto bytes = ws::base64_decode(chunk->data_base64);
      if (!bytes) co_return fail("chunk is not base64");
      got->offsets.push_back(chunk->offset);
      got->sizes.push_back(bytes->size());
      got->data.append(bytes->begin(), bytes->end());
      reply = plan.chunk_reply.value_or(pm::evt::UploadAck{chunk->upload_id, got->data.size()});
    } else if (const auto* commit = std::get_if<pm::req::UploadPackageCommit>(&r)) {
      ++got->commits;
      reply = plan.commit_reply.value_or(
          pm::evt::InstallStatus{commit->upload_id, "display-0", std::string("com.example.app"), plan.status,
                                 "stored as /Downloads/" + got->inits.back().file_name});
    }
    co_return co_await conn.send_event(reply, id);
  };
}

class UploadTest : public ::testing::Test {
 protected:
  // Runs `upload` against a host following `plan`; returns its outcome as text.
  template <class Upload>
  std::string run(HostPlan plan, Upload upload) {
    got_ = std::make_shared<Received>();
    log_ = std::make_shared<HostLog>();
    const Answer answer = upload_host(std::move(plan), got_);
    return run_scripted([&](FakeHost& fh) { return serve_requests(fh, "host-upload", answer, log_); },
                        [&](ClientHarness& h, TrpRemoteClient& s) { return h.run(upload(s)); });
  }

  test::TempDir dir_{"tavo-upload"};
  std::shared_ptr<Received> got_;
  std::shared_ptr<HostLog> log_;
};

TEST_F(UploadTest, APushSendsTheFileInChunksThatRebuildIt) {
  const auto path = dir_ / "local name.bin";
  const std::string content = patterned_bytes(kUploadLeastChunkBytes + 1, 1);
  test::put_file(path, content);
  const auto outcome = run({}, [&](TrpRemoteClient& c) -> asio::awaitable<std::string> {
    std::optional<std::string> dest = "/Downloads/in";
    std::optional<std::string> name = "  report.bin ";
    co_return outcome_text(co_await upload_and_push_file_as(c, "display-0", path, dest, name),
                           [](auto& r) { return r.first + (r.second ? " (dedup)" : ""); });
  });
  EXPECT_EQ(outcome, "stored as /Downloads/report.bin");
  ASSERT_EQ(got_->inits.size(), 1U);
  const auto& init = got_->inits[0];
  EXPECT_EQ(init.file_name, "report.bin");
  EXPECT_EQ(init.total_bytes, kUploadLeastChunkBytes + 1);
  EXPECT_EQ(init.sha256, sha256sum_of(path));
  EXPECT_EQ(init.transfer_kind, std::optional<std::string>("file"));
  EXPECT_EQ(init.dest_dir, std::optional<std::string>("/Downloads/in"));
  EXPECT_FALSE(init.auto_launch);
  EXPECT_FALSE(init.mcp_origin);
  EXPECT_EQ(init.upload_id.size(), 36U);
  // Both leave before any answer: the first chunks are the least.
  EXPECT_EQ(got_->offsets, (std::vector<std::uint64_t>{0, kUploadLeastChunkBytes}));
  EXPECT_EQ(got_->sizes, (std::vector<std::size_t>{kUploadLeastChunkBytes, 1}));
  EXPECT_EQ(got_->data, content);
  EXPECT_EQ(got_->commits, 1U);
  // Every request of the upload names the same upload.
  for (const auto& t : log_->texts()) EXPECT_NE(t.find(init.upload_id), std::string::npos) << t;
}

TEST_F(UploadTest, OutcomesOfTheExchange) {
  const auto file = dir_ / "app.apk";
  test::put_file(file, patterned_bytes(1000, 2));
  const auto empty = dir_ / "empty.txt";
  test::put_file(empty, "");
  const pm::TrpRpcMessage wrong_init = pm::evt::ActionOk{"nope", "not an upload"};
  const pm::TrpRpcMessage wrong_commit = pm::evt::UploadAck{"u", 1};
  struct Case {
    const char* name;
    HostPlan plan;
    std::filesystem::path path;
    bool package;                 // a package upload with auto-launch, else a push
    std::string outcome;
    std::size_t chunks;
    std::size_t commits;
  };
  const Case cases[] = {
      {"the host already holds it", {.dedup = true}, file, false, "stored as /Downloads/app.apk dedup", 0, 1},
      {"an empty file", {}, empty, false, "stored as /Downloads/empty.txt", 0, 1},
      {"a package, confirmed on the device", {.status = "user_confirm_required"}, file, true,
       "com.example.app: stored as /Downloads/app.apk", 1, 1},
      {"a failed install gives its detail", {.status = "failed"}, file, true,
       "error: stored as /Downloads/app.apk", 1, 1},
      {"any answer acknowledges a chunk", {.chunk_reply = pm::evt::ActionOk{"odd", "but fine"}}, file, false,
       "stored as /Downloads/app.apk", 1, 1},
      {"an error answering a chunk ends the upload",
       {.chunk_reply = pm::evt::Error{"upload_failed", "disk full"}}, file, false,
       "error: upload_failed: disk full", 1, 0},
      {"a wrong answer to init", {.init_reply = wrong_init}, file, false,
       "error: unexpected UploadPackageInit reply: " + pm::event_text_form(wrong_init), 0, 0},
      {"a wrong answer to the commit", {.commit_reply = wrong_commit}, file, false,
       "error: unexpected commit reply: " + pm::event_text_form(wrong_commit), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(c.plan, [&](TrpRemoteClient& s) -> asio::awaitable<std::string> {
      if (c.package) {
        co_return outcome_text(co_await upload_and_install_package(s, "display-0", c.path, true), [](auto& o) {
          return o.package_name.value_or("-") + ": " + o.detail + (o.instant_dedup_hit ? " dedup" : "");
        });
      }
      std::optional<std::string> no_dir;
      co_return outcome_text(co_await upload_and_push_file_to(s, "display-0", c.path, no_dir),
                             [](auto& r) { return r.first + (r.second ? " dedup" : ""); });
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(got_->sizes.size(), c.chunks);
    EXPECT_EQ(got_->commits, c.commits);
    ASSERT_EQ(got_->inits.size(), 1U);
    const auto& init = got_->inits[0];
    EXPECT_EQ(init.file_name, c.path.filename().string()) << "no name given: the local file's";
    EXPECT_EQ(init.sha256, sha256sum_of(c.path));
    EXPECT_EQ(init.transfer_kind, c.package ? std::nullopt : std::optional<std::string>("file"));
    EXPECT_EQ(init.dest_dir, std::nullopt);
    EXPECT_EQ(init.auto_launch, c.package);
  }
}

// A host that holds its answers to the first chunks until it has `hold` of them unanswered
// (or the last one), then answers them in order, and every later chunk at once; an error
// for the chunk that holds the byte at `fail_at`.
struct WindowedHost {
  std::size_t hold = 1;
  std::optional<std::uint64_t> fail_at;
  std::size_t most_unanswered = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::optional<std::size_t> failed;  // the index of the chunk refused
  std::size_t commits = 0;
};

Answer windowed_host(std::shared_ptr<WindowedHost> host, std::uint64_t total) {
  auto unanswered = std::make_shared<std::vector<std::pair<pm::TrpRpcMessage, std::optional<std::uint64_t>>>>();
  return [host, total, unanswered](FakeHostConn& conn, const pm::TrpRpcRequest& r,
                                   std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    if (const auto* init = std::get_if<pm::req::UploadPackageInit>(&r))
      co_return co_await conn.send_event(pm::evt::UploadReady{init->upload_id, false}, id);
    if (const auto* commit = std::get_if<pm::req::UploadPackageCommit>(&r)) {
      ++host->commits;
      co_return co_await conn.send_event(
          pm::evt::InstallStatus{commit->upload_id, "display-0", std::nullopt, "succeeded", "stored"}, id);
    }
    const auto& chunk = std::get<pm::req::UploadPackageChunk>(r);
    const auto bytes = ws::base64_decode(chunk.data_base64);
    host->offsets.push_back(chunk.offset);
    host->sizes.push_back(bytes->size());
    const std::uint64_t end = chunk.offset + bytes->size();
    pm::TrpRpcMessage reply = pm::evt::UploadAck{chunk.upload_id, end};
    if (host->fail_at && chunk.offset <= *host->fail_at && *host->fail_at < end) {
      reply = pm::evt::Error{"io_error", "chunk write failed"};
      host->failed = host->offsets.size() - 1;
    }
    unanswered->emplace_back(std::move(reply), id);
    host->most_unanswered = std::max(host->most_unanswered, unanswered->size());
    if (unanswered->size() < host->hold && end < total) co_return Result<void>{};
    for (auto& [m, rid] : *unanswered) TRY_CO_VOID(co_await conn.send_event(m, rid));
    unanswered->clear();
    host->hold = 1;
    co_return Result<void>{};
  };
}

// Every chunk starts where the one before it ended, and is no longer than the most.
void expect_in_file_order(const WindowedHost& host) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < host.offsets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host.offsets[i], at);
    EXPECT_GT(host.sizes[i], 0U);
    EXPECT_LE(host.sizes[i], kUploadChunkBytes);
    at += host.sizes[i];
  }
}

class WindowTest : public UploadTest {
 protected:
  std::string upload(std::shared_ptr<WindowedHost> host, const std::filesystem::path& path) {
    const Answer answer = windowed_host(host, std::filesystem::file_size(path));
    auto log = std::make_shared<HostLog>();
    return run_scripted([&](FakeHost& fh) { return serve_requests(fh, "host-upload", answer, log); },
                        [&](ClientHarness& h, TrpRemoteClient& s) {
                          return h.run([&]() -> asio::awaitable<std::string> {
                            std::optional<std::string> none;
                            co_return outcome_text(co_await upload_and_push_file_to(s, "display-0", path, none),
                                                   [](auto& r) { return r.first; });
                          }());
                        });
  }
};

// Several chunks leave before the first answer, always in file order, and never more than
// the most a window holds, however fast the host answers.
TEST_F(WindowTest, ChunksLeaveInFileOrderAheadOfTheAnswers) {
  const auto path = dir_ / "big.bin";
  const std::uint64_t total = 3 * kUploadWindow * kUploadLeastChunkBytes + 5;
  test::put_file(path, patterned_bytes(total, 4));
  auto host = std::make_shared<WindowedHost>(WindowedHost{.hold = kUploadLeastWindow});
  EXPECT_EQ(upload(host, path), "stored");
  EXPECT_GE(host->most_unanswered, kUploadLeastWindow);
  EXPECT_LE(host->most_unanswered, kUploadWindow);
  expect_in_file_order(*host);
  EXPECT_EQ(host->offsets.back() + host->sizes.back(), total);
  EXPECT_EQ(host->commits, 1U);
}

// A refused chunk ends the upload: nothing is committed, so the host places no file, and
// no chunk leaves beyond those already sent when the refusal came.
TEST_F(WindowTest, ARefusedChunkEndsTheUploadWithoutACommit) {
  const auto path = dir_ / "big.bin";
  const std::uint64_t total = 4 * kUploadWindow * kUploadLeastChunkBytes;
  test::put_file(path, patterned_bytes(total, 5));
  for (const std::uint64_t at : {std::uint64_t{0}, 3 * kUploadLeastChunkBytes, total / 2, total - 1}) {
    SCOPED_TRACE(at);
    for (const std::size_t hold : {std::size_t{1}, kUploadLeastWindow}) {
      auto host = std::make_shared<WindowedHost>(WindowedHost{.hold = hold, .fail_at = at});
      EXPECT_EQ(upload(host, path), "error: io_error: chunk write failed");
      EXPECT_EQ(host->commits, 0U);
      ASSERT_TRUE(host->failed);
      EXPECT_LE(host->offsets.size(), *host->failed + 1 + kUploadWindow);
      expect_in_file_order(*host);
    }
  }
}

// A chunk holds about an eighth of a second of what the host answered lately, in whole
// least chunks: on a link of 1 or 2 Mbit/s the least (a picture's acknowledgement or the
// person's input waits behind no more than that), on a fast one up to the most.
TEST(UploadChunkLength, AboutAnEighthOfASecondOfWhatTheHostAnswered) {
  using namespace std::chrono_literals;
  struct Case {
    std::uint64_t answered;
    std::chrono::milliseconds span;
    std::size_t length;
  } cases[] = {
      {0, 0ms, kUploadLeastChunkBytes},            // nothing answered yet
      {0, 2000ms, kUploadLeastChunkBytes},
      {250'000, 2000ms, kUploadLeastChunkBytes},     // 1 Mbit/s
      {500'000, 2000ms, kUploadLeastChunkBytes},     // 2 Mbit/s
      {2'500'000, 2000ms, 4 * kUploadLeastChunkBytes},  // 10 Mbit/s: 156,250 to whole 32 KiB
      {25'000'000, 2000ms, kUploadChunkBytes},       // a 100 Mbit/s LAN: the most
      {1'000'000'000, 2000ms, kUploadChunkBytes},    // loopback
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    EXPECT_EQ(upload_chunk_length(c.answered, c.span), c.length);
  }
}

// Unanswered: two chunks whatever was answered; beyond that no more than three quarters of
// a second of what was, and never more than the window's most.
TEST(UploadMaySend, TwoChunksAndThenThreeQuartersOfASecondWithinTheWindow) {
  using namespace std::chrono_literals;
  const std::size_t least = kUploadLeastChunkBytes, most = kUploadChunkBytes;
  struct Case {
    const char* name;
    std::uint64_t unanswered;
    std::size_t chunks;
    std::size_t length;
    std::uint64_t answered;
    bool may;
  } cases[] = {
      {"the first", 0, 0, least, 0, true},
      {"the second before any answer", least, 1, least, 0, true},
      {"a third before any answer", 2 * least, 2, least, 0, false},
      {"a third at 1 Mbit/s (94 kB in 0.75 s)", 2 * least, 2, least, 250'000, false},
      {"a third at 2 Mbit/s (188 kB in 0.75 s)", 2 * least, 2, least, 500'000, true},
      {"a seventh at 2 Mbit/s", 6 * least, 6, least, 500'000, false},
      {"a large one on a LAN", 2 * most, 2, most, 25'000'000, true},
      {"the window's most on loopback", 64 * least, kUploadWindow, least, 1'000'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_may_send(c.unanswered, c.chunks, c.length, c.answered, 2000ms), c.may);
  }
}

TEST_F(UploadTest, LocalFailuresComeBeforeAnyRequest) {
  const auto missing = dir_ / "missing.bin";
  const auto folder = dir_ / "a-folder";
  std::filesystem::create_directories(folder);
  struct Case {
    std::filesystem::path path;
    std::string outcome;
  };
  const Case cases[] = {
      {missing, "error: unable to stat " + missing.string() + ": No such file or directory"},
      {folder, "error: unable to read " + folder.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto outcome = run({}, [&](TrpRemoteClient& s) -> asio::awaitable<std::string> {
      std::optional<std::string> none;
      co_return outcome_text(co_await upload_and_push_file_as_with_origin(s, "display-0", c.path, none, none, true),
                             [](auto& r) { return r.first; });
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_TRUE(log_->texts().empty());
  }
}

}  // namespace
}  // namespace tavo::remote::client
