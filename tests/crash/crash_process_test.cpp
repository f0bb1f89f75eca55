// Real crashes: this test program starts itself again as a child that sets up the log and
// the crash hooks in a temporary data directory and then fails (a write through a null
// pointer, an uncaught exception on another thread, an abort) or ends cleanly. The parent,
// a later process on the same data directory, must find the child's crash as a pending
// report with its breadcrumbs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "crash/guard.hpp"
#include "crash/pending.hpp"
#include "diag/diag_fixture.hpp"
#include "diag/diag_log.hpp"
#include "json/read_record.hpp"
#include "support/child_process.hpp"


namespace tavo::crash {
namespace {

namespace fs = std::filesystem;
using diag::testing::read_text;
using diag::testing::TempDir;

constexpr const char* kModeVar = "TAVO_CRASH_CHILD";
constexpr const char* kDirVar = "TAVO_CRASH_CHILD_DIR";
constexpr std::string_view kVersion = "0.1.8.0065";

// ---- the child ------------------------------------------------------------------------

// A real write through a null pointer, not the sanitizer's report of one.
[[gnu::noinline]] __attribute__((no_sanitize("undefined", "address"))) void write_through_null() {
  int* volatile p = nullptr;
  *p = 42;
}

// Deep enough to overflow any stack; the frame is written so that each call touches it.
[[gnu::noinline]] int recurse_deeply(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: only keeps the recursion from looking endless
  return recurse_deeply(depth + 1) + frame[0];
}

constexpr std::string_view kSecretText = "failure at /home/alice/x for bob@example.com Bearer abc";

[[noreturn]] void run_child(std::string_view mode, const char* dir) {
  diag::init_diagnostic_logger("tavo-remote", kVersion, dir);
  init_in_process_crash_hooks("tavo-remote", kVersion, dir);
  diag::record_diag(diag::DiagLevel::warn, "test.crash", "about to fail near /home/alice/work");
  if (mode == "segv") write_through_null();
  if (mode == "throw") {
    std::thread([] { throw std::runtime_error("uncaught failure for bob@example.com"); }).join();
  }
  if (mode == "overflow") start_thread("tavo-test-deep", [] { recurse_deeply(0); }).join();
  if (mode == "thread_panic") {
    start_thread("tavo-test-panic", [] { throw std::runtime_error(std::string(kSecretText)); }).join();
  }
  if (mode == "abort") std::abort();
  if (mode == "info_exit") diag::record_diag(diag::DiagLevel::info, "test.exit", "last words before exit");
  std::exit(0);  // "clean", and any mode that did not end the process
}

// Runs before main, so the child never starts the tests.
const bool g_is_child = [] {
  const char* mode = std::getenv(kModeVar);
  const char* dir = std::getenv(kDirVar);
  if (mode != nullptr && dir != nullptr) run_child(mode, dir);
  return false;
}();

// ---- the parent -----------------------------------------------------------------------

struct ChildEnd {
  pid_t pid = -1;
  int status = 0;
  bool finished = false;
};

/// Sets an environment variable for the children started meanwhile, and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Starts this program as a child in `mode` and waits at most 60 s for it to end. The
/// sanitizer's own signal stacks are switched off in the child, so that a stack overflow
/// reaches the crash hooks only through the stacks the program gives its threads.
ChildEnd run_crash_child(std::string_view mode, const fs::path& dir) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  ScopedEnv no_sanitizer_stacks("ASAN_OPTIONS",
                                std::string(asan != nullptr ? asan : "") + ":use_sigaltstack=0");
  test::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=NoSuchTest"},
      {std::string(kModeVar) + "=" + std::string(mode), std::string(kDirVar) + "=" + dir.string()},
      (dir / "child-stderr.txt").string());
  ChildEnd end;
  end.pid = child.pid();
  if (!child.started()) return end;
  if (const auto status = child.wait(std::chrono::seconds(60))) {
    end.status = *status;
    end.finished = true;
  }
  return end;  // a child still running is killed and reaped with `child`
}

/// Ended by a signal, or (under AddressSanitizer, whose report ends the process) with a
/// failure status.
bool ended_abnormally(int status) {
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

class CrashProcessTest : public ::testing::Test {
 protected:
  fs::path guard_dir() const { return dir.path() / "crash_guard"; }
  std::string child_stderr() const { return read_text(dir.path() / "child-stderr.txt"); }

  /// Runs a failing child; checks its panic record and returns the report the next start
  /// makes of it.
  LocalCrashPendingReport crash_and_reload(std::string_view mode) {
    const ChildEnd end = run_crash_child(mode, dir.path());
    EXPECT_TRUE(end.finished) << "the child hung";
    EXPECT_TRUE(ended_abnormally(end.status)) << child_stderr();
    const fs::path record_file = guard_dir() / panic_record_file_name(static_cast<std::uint32_t>(end.pid));
    EXPECT_TRUE(fs::exists(record_file)) << child_stderr();
    auto record = json::read_json<CapturedPanicRecord>(read_text(record_file));
    EXPECT_TRUE(record) << (record ? "" : record.error());
    // A warning written just before the crash is in the log file.
    EXPECT_NE(read_text(dir.path() / "diagnostics" / "tavo-diag.log")
                  .find("[WARN] [test.crash] about to fail near /home/<USER>/work"),
              std::string::npos);

    auto report = load_pending_crash_report(std::nullopt, dir.path(), "9.9.9");
    EXPECT_TRUE(report);
    if (!report) return {};
    EXPECT_FALSE(fs::exists(record_file));
    EXPECT_FALSE(fs::exists(guard_dir() / active_marker_file_name(static_cast<std::uint32_t>(end.pid))));
    EXPECT_TRUE(fs::exists(*report->pending_file_path));
    EXPECT_EQ(report->product, "tavo-remote");
    EXPECT_EQ(report->app_version, kVersion);
    EXPECT_EQ(report->crash_kind, "panic");
    EXPECT_EQ(report->signal_or_code, "panic!");
    EXPECT_EQ(report->breadcrumbs_scrubbed,
              (std::vector<std::string>{"[+0s] [WARN] [test.crash] about to fail near /home/<USER>/work"}));
    EXPECT_TRUE(report->backtrace_scrubbed && report->backtrace_scrubbed->starts_with("#0 "));
    return *report;
  }

  TempDir dir;
};

TEST_F(CrashProcessTest, NullPointerWriteLeavesAReport) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer a write through a null pointer does not fault";
#endif
  const auto report = crash_and_reload("segv");
  EXPECT_EQ(report.error_summary, "fatal signal SIGSEGV (invalid memory reference) at address 0x0");
}

TEST_F(CrashProcessTest, UncaughtExceptionOnAnotherThreadLeavesAReport) {
  const auto report = crash_and_reload("throw");
  // The exception's record stands; the abort that follows it does not replace it.
  EXPECT_EQ(report.error_summary, "uncaught failure for <EMAIL>");
  // Standard error, which a launcher or the journal keeps, shows the scrubbed text only.
  const std::string err = child_stderr();
  EXPECT_NE(err.find("tavo: terminate called: uncaught failure for <EMAIL>"), std::string::npos) << err;
  EXPECT_EQ(err.find("bob@example.com"), std::string::npos) << err;
}

TEST_F(CrashProcessTest, StackOverflowOnAProgramThreadLeavesAReportThatSaysSo) {
  const auto report = crash_and_reload("overflow");
  EXPECT_TRUE(report.error_summary.starts_with("fatal signal SIGSEGV (stack overflow) at address 0x"))
      << report.error_summary;
}

TEST_F(CrashProcessTest, PanicOfAThreadIsReportedScrubbedAndTheProcessGoesOn) {
  const ChildEnd end = run_crash_child("thread_panic", dir.path());
  ASSERT_TRUE(end.finished);
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << child_stderr();
  const std::string err = child_stderr();
  EXPECT_NE(err.find("tavo: panic in tavo-test-panic (thread tavo-test-panic): failure at "
                     "/home/<USER>/x for <EMAIL> Bearer <REDACTED>"),
            std::string::npos)
      << err;
  for (std::string_view secret : {"alice", "bob@", "Bearer abc"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  const auto report = load_pending_crash_report(std::nullopt, dir.path(), "9.9.9");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error_summary, "failure at /home/<USER>/x for <EMAIL> Bearer <REDACTED>");
  EXPECT_EQ(report->location, "tavo-test-panic");
}

TEST_F(CrashProcessTest, AbortLeavesAReport) {
  const auto report = crash_and_reload("abort");
  EXPECT_EQ(report.error_summary, "fatal signal SIGABRT (abort)");
}

TEST_F(CrashProcessTest, CleanRunLeavesNoReport) {
  const ChildEnd end = run_crash_child("clean", dir.path());
  ASSERT_TRUE(end.finished);
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << child_stderr();
  EXPECT_FALSE(fs::exists(guard_dir() / panic_record_file_name(static_cast<std::uint32_t>(end.pid))));
  EXPECT_TRUE(fs::exists(guard_dir() / active_marker_file_name(static_cast<std::uint32_t>(end.pid))));
  EXPECT_FALSE(load_pending_crash_report(std::nullopt, dir.path(), "9.9.9"));
}

TEST_F(CrashProcessTest, NormalExitKeepsTheLastInformationalLines) {
  const ChildEnd end = run_crash_child("info_exit", dir.path());
  ASSERT_TRUE(end.finished);
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << child_stderr();
  EXPECT_NE(read_text(dir.path() / "diagnostics" / "tavo-diag.log")
                .find("[INFO] [test.exit] last words before exit"),
            std::string::npos);
}

}  // namespace
}  // namespace tavo::crash
