#include "diag/diag_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "diag/build_target.hpp"
#include "diag/diag_fixture.hpp"
#include "diag/log_state.hpp"
#include "diag/scrub.hpp"
#include "base/utf8.hpp"
#include "diag/snapshot.hpp"

namespace tavo::diag {
namespace {

using namespace std::chrono_literals;
using testing::DiagLogTest;
using testing::FakeClock;
using testing::read_text;
using testing::split_lines;
using testing::TempDir;
using testing::write_text;

using testing::kStamp;

TEST_F(DiagLogTest, WritesTheLineFormatAndStartUpLine) {
  start();
  record_diag(DiagLevel::warn, "  net.connect ", "  dial failed  ");
  const auto lines = split_lines(current_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("{} [INFO] [app.boot] product=tavo-remote version=0.1.8.0065 "
                                  "os=linux/{} pid={}",
                                  kStamp, kBuildCpuArch, ::getpid()));
  EXPECT_EQ(lines[1], std::string(kStamp) + " [WARN] [net.connect] dial failed");
}

struct TargetCase {
  std::string_view target;
  std::string_view stored;
};

TEST_F(DiagLogTest, NormalisesTargets) {
  const std::string sixty(60, 'x');
  const TargetCase cases[] = {
      {"\xE6\xBC\xA2\xE5\xAD\x97", "app"},
      {" net.connect ", "net.connect"},
      {"a b/c", "abc"},
      {"tavo::remote::vault", "tavo::remote::vault"},
      {sixty, std::string_view(sixty).substr(0, 48)},
  };
  start();
  for (const auto& c : cases) {
    record_diag(DiagLevel::info, c.target, "x");
    clock.advance(4s);  // no folding
  }
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_NE(lines[i].find(fmt::format(" [INFO] [{}] x", cases[i].stored)), std::string::npos);
  }
}

TEST_F(DiagLogTest, CutsLongTextsAndSkipsBlankOnes) {
  start();
  const std::string e_acute = "\xC3\xA9";
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += e_acute;
  std::string exact(512, 'b');
  record_diag(DiagLevel::info, "t", long_text);
  record_diag(DiagLevel::info, "t", exact);
  record_diag(DiagLevel::error, "t", " \n\t ");
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 2u);
  std::string cut;
  for (int i = 0; i < 511; ++i) cut += e_acute;
  cut += "\xE2\x80\xA6";
  EXPECT_EQ(lines[0].substr(lines[0].find("] [t] ") + 6), cut);
  EXPECT_EQ(lines[1].substr(lines[1].find("] [t] ") + 6), exact);
}

TEST_F(DiagLogTest, ScrubsBeforeWriting) {
  start();
  record_diag(DiagLevel::info, "t", "user alice@example.com\nat /home/alice token=abc from 10.1.2.3");
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 1u);
  // The local form keeps addresses; only the upload form masks them.
  EXPECT_NE(lines[0].find("user <EMAIL> at /home/<USER> token=<REDACTED> from 10.1.2.3"),
            std::string::npos);
}

// A message may carry a terminal's escape sequences (a host name, a page's text): none of
// their control characters reaches the file, and control characters alone record nothing.
TEST_F(DiagLogTest, NoControlCharacterReachesTheFile) {
  start();
  record_diag(DiagLevel::warn, "t", "\x1b]0;owned\x07 name\x1b[2J\x1b[1;1H\x08\x08x\tpassword=p,a@example.com\x7f");
  record_diag(DiagLevel::error, "t", "\x1b\x07\x1b\x7f");
  const std::string file = current_text();
  for (const char c : file) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 0x20 && c != '\t' && c != '\n') || b == 0x7f) << "byte " << int(b) << " in " << file;
  }
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[WARN] [t] ]0;owned  name [2J [1;1H  x\tpassword=<REDACTED>,<EMAIL>")) << lines[0];
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

/// What the whole message gives: trimmed, scrubbed, cut to 512 characters.
std::string stored_form_of_whole(std::string_view message) {
  std::string text = scrub_diagnostic_local_text(trim_white_space(message));
  if (count_chars(text) > 512) text = std::string(first_chars(text, 511)) + "\u2026";
  return text;
}

// Only a prefix of a long message is scrubbed, and it is cut where nothing runs across the
// cut: the stored text is the one the whole message gives.
TEST_F(DiagLogTest, LongMessagesAreStoredAsTheirWholeTextWouldBe) {
  const std::string messages[] = {
      repeated("pin=1 ", 1 << 18),                                          // 1.5 MiB of hits
      std::string(5000, 'x') + " tail",                                     // a word across 4 KiB
      repeated("token=" + std::string(1000, 'a') + " ", 100),               // 17 characters per KiB
      "\"password\":\"" + repeated("word ", 2000) + "\" tail",              // a JSON value across 4 KiB
      "Bearer" + std::string(5000, ' ') + "secret more",                    // blanks across 4 KiB
      repeated("\xC3\xA9 ", 3000),                                          // characters of two bytes
      "  /home/alice " + repeated("user@example.com ", 5000) + "  ",        // trimmed at both ends
  };
  start();
  for (const auto& message : messages) {
    record_diag(DiagLevel::info, "t", message);
    clock.advance(4s);
  }
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), std::size(messages));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].substr(lines[i].find("] [t] ") + 6), stored_form_of_whole(messages[i]));
  }
}

// Past 64 KiB the message is cut where it stands; a credential value that long is still
// hidden, and the ellipsis says the text was cut.
TEST_F(DiagLogTest, MessagesPastTheScrubLimitAreCutThere) {
  start();
  record_diag(DiagLevel::info, "t", "token=" + std::string(100'000, 'a') + " after");
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find("] [t] ") + 6), "token=<REDACTED>\u2026");
}

TEST_F(DiagLogTest, FoldsRepeatsWithinThreeSeconds) {
  start();
  for (int i = 0; i < 5; ++i) {
    record_diag(DiagLevel::warn, "net.connect", "timeout");
    clock.advance(200ms);
  }
  record_diag(DiagLevel::warn, "net.connect", "refused");
  record_diag(DiagLevel::error, "net.connect", "refused");  // another level: not a repeat
  record_diag(DiagLevel::error, "net.other", "refused");    // another target: not a repeat
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("[WARN] [net.connect] timeout"));
  EXPECT_TRUE(lines[1].ends_with("[WARN] [net.connect] timeout (repeated 4 more times)"));
  EXPECT_TRUE(lines[2].ends_with("[WARN] [net.connect] refused"));
  EXPECT_TRUE(lines[3].ends_with("[ERROR] [net.connect] refused"));
  EXPECT_TRUE(lines[4].ends_with("[ERROR] [net.other] refused"));
}

TEST_F(DiagLogTest, FoldingWindowStartsAtTheStreaksLine) {
  start();
  record_diag(DiagLevel::info, "t", "tick");
  clock.advance(3000ms);
  record_diag(DiagLevel::info, "t", "tick");  // exactly 3 s: folded
  clock.advance(500ms);
  record_diag(DiagLevel::info, "t", "tick");  // 3.5 s after the streak's line: written again
  const auto lines = lines_after_boot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("[t] tick"));
  EXPECT_TRUE(lines[1].ends_with("[t] tick (repeated 1 more times)"));
  EXPECT_TRUE(lines[2].ends_with("[t] tick"));
}

TEST_F(DiagLogTest, RotatesAtTheLimitIntoOneOlderGeneration) {
  std::filesystem::create_directories(diag_dir());
  const std::string full(0x60000 - 1, 'x');  // with its line feed exactly 393,216 bytes
  write_text(current(), full + "\n");
  write_text(previous(), "an older generation\n");
  start();  // the start-up line is the first append
  EXPECT_EQ(previous_text(), full + "\n");
  const auto lines = split_lines(current_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kStamp) + " [INFO] [diag.gc] rotated previous 384 KiB segment");
  EXPECT_NE(lines[1].find("[app.boot]"), std::string::npos);
}

TEST_F(DiagLogTest, DoesNotRotateBelowTheLimit) {
  std::filesystem::create_directories(diag_dir());
  const std::string almost(0x60000 - 2, 'x');  // 393,215 bytes with its line feed
  write_text(current(), almost + "\n");
  start();
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_TRUE(current_text().starts_with(almost + "\n"));
}

TEST_F(DiagLogTest, KeepsEveryLineWhenRotationCannotRename) {
  std::filesystem::create_directories(previous() / "blocker");  // rename onto it fails
  const std::string full(0x60000 - 1, 'x');
  write_text(current(), full + "\n");
  start();
  record_diag(DiagLevel::info, "t", "still here");
  const std::string text = current_text();
  EXPECT_TRUE(text.starts_with(full + "\n"));
  EXPECT_NE(text.find("[t] still here"), std::string::npos);
}

TEST_F(DiagLogTest, ClearingLeavesOnlyTheClearLine) {
  start();
  record_diag(DiagLevel::error, "t", "bad");
  write_text(previous(), "old\n");
  clear_diagnostic_logs();
  EXPECT_FALSE(std::filesystem::exists(previous()));
  const auto lines = split_lines(current_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(kStamp) + " [INFO] [diag.gc] diagnostic logs cleared by user");
  const auto snap = get_diagnostic_log_snapshot(250, false);
  EXPECT_EQ(snap.total_lines, 1u);
  EXPECT_EQ(snap.warn_error_count, 0u);
}

TEST_F(DiagLogTest, RestartReloadsRingsFromBothFiles) {
  std::filesystem::create_directories(diag_dir());
  write_text(previous(), "p1 [WARN] [a] older\n\n");
  write_text(current(), "c1 [INFO] [a] text with [ERROR] inside\r\n  c2 [INFO] [a] plain  \n");
  start();
  const auto snap = get_diagnostic_log_snapshot(20, true);
  EXPECT_EQ(snap.warn_error_count, 2u);  // " [ERROR] " inside an INFO text counts as an error
  EXPECT_NE(snap.log_text.find("p1 [WARN] [a] older\nc1 [INFO] [a] text with [ERROR] inside\n"),
            std::string::npos);
  const auto all = get_diagnostic_log_snapshot(20, false);
  EXPECT_EQ(all.total_lines, 4u);  // p1, c1, c2 and the start-up line
  EXPECT_NE(all.log_text.find("\nc2 [INFO] [a] plain\n"), std::string::npos);
}

TEST_F(DiagLogTest, SkipsALogFileThatIsNotUtf8) {
  std::filesystem::create_directories(diag_dir());
  write_text(previous(), "p1 [WARN] [a] broken \xff\n");
  start();
  EXPECT_EQ(get_diagnostic_log_snapshot(20, false).total_lines, 1u);
}

void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(FakeClock::kStartWallMs));
  const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(DiagLogTest, StartUpRemovesStaleFiles) {
  const auto guard = dir.path() / "crash_guard";
  std::filesystem::create_directories(diag_dir());
  std::filesystem::create_directories(guard);
  const std::chrono::seconds week(604'800);
  struct File {
    std::filesystem::path path;
    std::chrono::seconds age;
    bool kept;
  };
  const File files[] = {
      {current(), week * 2, true},                 // never deleted
      {previous(), week, false},                   // 7 days old
      {diag_dir() / "young.tmp", 0s, false},       // any ".tmp"
      {diag_dir() / "young.log", week - 1s, true},
      {guard / "active_1.json", week, false},
      {guard / "pending_x.json", week - 1s, true},
      {guard / "future.json", -week, true},        // modified after the clock reading
  };
  for (const auto& f : files) {
    write_text(f.path, "x\n");
    set_age(f.path, f.age);
  }
  link_crash_guard({nullptr, "crash_guard"});  // as the crash guard does when it starts
  start();
  for (const auto& f : files) {
    SCOPED_TRACE(f.path.string());
    EXPECT_EQ(std::filesystem::exists(f.path), f.kept);
  }
}

TEST_F(DiagLogTest, NothingReachesFilesBeforeStart) {
  record_diag(DiagLevel::error, "t", "early");
  EXPECT_FALSE(std::filesystem::exists(diag_dir()));
  EXPECT_EQ(get_diagnostic_log_snapshot(250, false).log_text, "");
}

// The threads of this process (a joined thread is gone from the list).
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// At the program's end the log writes what its thread had not written yet and that
// thread ends, joined; lines that come later are written as they come.
TEST_F(DiagLogTest, TheProgramsEndWritesWhatIsPendingAndEndsTheWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the end is for good: in a process of its own
  EXPECT_EXIT(
      {
        // A first thread made and joined: a sanitizer's own helper thread, started with
        // the first thread of the process, is then counted in `before`.
        std::thread([] {}).join();
        const std::size_t before = thread_count();
        start();
        if (thread_count() != before + 1) std::_Exit(3);  // the writer
        record_diag(DiagLevel::info, "app.test", "last words");  // left for the writer
        shutdown_diagnostic_logger();
        if (read_text(current()).find("[app.test] last words") == std::string::npos) std::_Exit(4);
        if (thread_count() != before) std::_Exit(5);
        record_diag(DiagLevel::info, "app.test", "after the end");
        if (read_text(current()).find("[app.test] after the end") == std::string::npos) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DiagLevelNames, ParseWhatTheFrontEndSends) {
  const std::pair<std::string_view, DiagLevel> cases[] = {
      {"error", DiagLevel::error}, {"ERR", DiagLevel::error},       {"FATAL", DiagLevel::error},
      {"WARNING", DiagLevel::warn}, {" Warn ", DiagLevel::warn},    {"warnings", DiagLevel::info},
      {"critical", DiagLevel::info}, {"debug", DiagLevel::info},    {"", DiagLevel::info},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DiagLevel::parse_str(text), level);
  }
}

}  // namespace
}  // namespace tavo::diag
