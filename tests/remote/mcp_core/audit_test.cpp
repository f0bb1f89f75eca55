#include "remote/mcp_core/audit.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <map>
#include <thread>
#include <sstream>

#include "remote/mcp_core/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(test::slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(McpAudit, RotatesBeforeALineWouldPassTheCap) {
  test::TempDir dir("tavo-mcp-audit");
  const fs::path current = dir / "mcp_audit.jsonl";
  const fs::path older = dir / "mcp_audit.jsonl.1";
  const std::string line = std::string(99, 'x') + "\n";  // 100 bytes

  // Up to the cap exactly: no rotation.
  test::put_file(current, std::string(kAuditMaxFileBytes - 100, 'a'));
  append_audit_line(dir.path(), line);
  EXPECT_EQ(fs::file_size(current), kAuditMaxFileBytes);
  EXPECT_EQ(test::mode_of(current), 0600u);  // a file found wider is narrowed
  EXPECT_FALSE(fs::exists(older));

  // 5,242,800 bytes and a 100-byte line: the file becomes the older generation (replacing
  // the one before) and the line starts a new file.
  test::put_file(older, "previous generation\n");
  test::put_file(current, std::string(5'242'800, 'b'));
  append_audit_line(dir.path(), line);
  EXPECT_EQ(fs::file_size(older), 5'242'800u);
  EXPECT_EQ(test::slurp(current), line);
  EXPECT_EQ(test::mode_of(current), 0600u);
  EXPECT_EQ(test::mode_of(older), 0600u);

  // A single line longer than the cap still goes in, after the rotation of what was there.
  const std::string huge = std::string(300, 'h') + "\n";
  append_audit_line(dir.path(), huge, 200);
  EXPECT_EQ(test::slurp(older), line);
  EXPECT_EQ(test::slurp(current), huge);
}

TEST(McpAudit, CreatesAPrivateDataDirectoryAndDropsWhatItCannotWrite) {
  test::TempDir dir("tavo-mcp-audit");
  const fs::path data = dir / "nested" / "data";
  append_audit_line(data, "{\"a\":1}\n");
  EXPECT_EQ(test::mode_of(data), 0700u);
  EXPECT_EQ(test::slurp(data / "mcp_audit.jsonl"), "{\"a\":1}\n");
  test::put_file(dir / "file", "not a folder");
  append_audit_line(dir / "file", "{}\n");  // no crash, nothing written
  append_audit_line("", "{}\n");
  EXPECT_EQ(test::slurp(dir / "file"), "not a folder");
}

// The file stays open between appends; a file moved, removed or replaced since the last
// append is left alone and the line goes to the file the path names (made anew, 0600).
TEST(McpAudit, FollowsThePathWhenTheFileChangesBetweenAppends) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& dir);
    const char* current;  // the current file after the second append
    const char* moved;    // what "moved" holds, if anything
  };
  const Case cases[] = {
      {"removed", [](const fs::path& d) { fs::remove(d / "mcp_audit.jsonl"); }, "2\n", nullptr},
      {"rotated by another program", [](const fs::path& d) { fs::rename(d / "mcp_audit.jsonl", d / "moved"); },
       "2\n", "1\n"},
      {"replaced", [](const fs::path& d) {
         test::put_file(d / "moved", "other\n");
         fs::rename(d / "moved", d / "mcp_audit.jsonl");
       }, "other\n2\n", nullptr},
      {"data directory removed", [](const fs::path& d) { fs::remove_all(d); }, "2\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tavo-mcp-audit");
    const fs::path data = dir / "data";
    append_audit_line(data, "1\n");
    c.change(data);
    append_audit_line(data, "2\n");
    EXPECT_EQ(test::slurp(data / "mcp_audit.jsonl"), c.current);
    EXPECT_EQ(test::mode_of(data / "mcp_audit.jsonl"), 0600u);
    if (c.moved) EXPECT_EQ(test::slurp(data / "moved"), c.moved);
  }
}

TEST(McpAudit, RedactsSecretsByKeyAndByValue) {
  const json::value in = json::parse(R"({
    "access_token":"a","X-Auth-Token":"b","pin_code":1234,"Authorization":{"x":1},"secret.value":"c",
    " Credentials ":[1],"bearer":true,"pwd":"d",
    "userPassword":"kept","tokens":"kept","api_key":"kept","idem_key":"kept",
    "snapshot_token":"snap_1_a","next_snapshot_token":"snap_2_b","parent_snapshot_token":"p",
    "nested":{"list":["Bearer abc","bearer x","BEARER y","x enc:v1:zz y",{"Password":"e"}]},
    "中pin":"f","n":5,"nil":null})");
  const json::value want = json::parse(R"({
    "access_token":"[REDACTED]","X-Auth-Token":"[REDACTED]","pin_code":"[REDACTED]","Authorization":"[REDACTED]",
    "secret.value":"[REDACTED]"," Credentials ":"[REDACTED]","bearer":"[REDACTED]","pwd":"[REDACTED]",
    "userPassword":"kept","tokens":"kept","api_key":"kept","idem_key":"kept",
    "snapshot_token":"snap_1_a","next_snapshot_token":"snap_2_b","parent_snapshot_token":"p",
    "nested":{"list":["[REDACTED]","[REDACTED]","BEARER y","[REDACTED]",{"Password":"[REDACTED]"}]},
    "中pin":"[REDACTED]","n":5,"nil":null})");
  EXPECT_EQ(redact_sensitive_audit_value(in), want);
}

// The program and a bridge of the same data directory append at once, each from one
// thread or from several, across a rotation: every line whole, none lost, each writer's
// lines in its order, and the older generation cut within a line of the cap.
TEST(McpAudit, TwoProcessesAppendAcrossARotation) {
  constexpr int kLines = 10'000;  // per process
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    test::TempDir dir("tavo-mcp-audit");
    const std::string filler = std::string(99, 'f') + "\n";
    std::string prefill;
    // About 300 KiB below the cap: the two processes' 2 MiB pass it once.
    while (prefill.size() + filler.size() <= kAuditMaxFileBytes - 300 * 1024) prefill += filler;
    const std::size_t prefilled = prefill.size() / filler.size();
    // The last filler comes through an append, so the children start with the file this
    // process holds open.
    test::put_file(dir / "mcp_audit.jsonl", prefill.substr(filler.size()));
    append_audit_line(dir.path(), filler);

    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
          writers.emplace_back([&, w = process * threads + t] {
            for (int i = 0; i < kLines / threads; ++i) {
              const std::string line = "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(70, 'p') +
                                       "\",\"w\":" + std::to_string(w) + "}\n";
              append_audit_line(dir.path(), line);
            }
          });
        }
        for (auto& writer : writers) writer.join();
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<int, int> next;  // writer -> the index its next line must carry
    std::size_t fillers = 0;
    std::size_t longest = 0;
    for (const char* name : {"mcp_audit.jsonl.1", "mcp_audit.jsonl"}) {
      for (const auto& line : lines_of(dir / name)) {
        longest = std::max(longest, line.size() + 1);
        if (line == filler.substr(0, 99)) {
          ++fillers;
          continue;
        }
        const json::value v = json::parse(line);  // throws on a torn line
        const int w = static_cast<int>(v.at("w").as_int64());
        EXPECT_EQ(v.at("i").as_int64(), next[w]) << "writer " << w;
        next[w] = static_cast<int>(v.at("i").as_int64()) + 1;
      }
    }
    EXPECT_EQ(fillers, prefilled);
    ASSERT_EQ(next.size(), 2u * threads);
    for (const auto& [w, count] : next) EXPECT_EQ(count, kLines / threads) << "writer " << w;
    EXPECT_LE(fs::file_size(dir / "mcp_audit.jsonl"), kAuditMaxFileBytes);
    const auto older = fs::file_size(dir / "mcp_audit.jsonl.1");
    EXPECT_LE(older, kAuditMaxFileBytes);
    EXPECT_LT(kAuditMaxFileBytes - older, longest);
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
