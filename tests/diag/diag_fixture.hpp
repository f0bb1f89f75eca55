#pragma once
// A temporary data directory and a hand-driven clock for the diagnostics and crash tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "diag/clock.hpp"
#include "diag/diag_log.hpp"
#include "diag/log_state.hpp"
#include "support/temp_dir.hpp"

namespace tavo::diag::testing {

using TempDir = tavo::test::TempDir;

/// The clock the log and the guard read: wall time 2025-03-01T09:05:07.042+08:00 at the
/// start, both clocks moved only by `advance`.
class FakeClock {
 public:
  static constexpr std::int64_t kStartWallMs = 1'740'791'107'042;  // 2025-03-01T01:05:07.042Z

  FakeClock() {
    wall_ms() = kStartWallMs;
    mono_ms() = 1'000'000;
    set_diag_clock(DiagClock{
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms().load())); },
        [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms().load())); },
        [](std::chrono::system_clock::time_point) { return std::chrono::seconds(8 * 3600); }});
  }
  ~FakeClock() { set_diag_clock(DiagClock{}); }

  void advance(std::chrono::milliseconds d) {
    wall_ms() += d.count();
    mono_ms() += d.count();
  }
  void set_wall_ms(std::int64_t ms) { wall_ms() = ms; }

 private:
  static std::atomic<std::int64_t>& wall_ms() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<std::int64_t>& mono_ms() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

/// Scrubs 20,000 copies of each piece (each ends in a space or a line break, so that it
/// scrubs on its own) as one text and expects the piece's scrubbed form 20,000 times: many
/// hits in one text must neither change the result nor cost more than one scan per pass.
template <class Scrub>
void expect_repeated_pieces_scrub_alone(Scrub scrub, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    SCOPED_TRACE(piece);
    std::string many;
    std::string expected;
    const std::string one = scrub(piece);
    for (int i = 0; i < 20'000; ++i) {
      many += piece;
      expected += one;
    }
    EXPECT_EQ(scrub(many), expected);
  }
}

/// The time stamp of every line written at the fake clock's start.
inline constexpr std::string_view kStamp = "2025-03-01T09:05:07.042+08:00";

/// A started-fresh diagnostic log in a temporary data directory, with the fake clock.
class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_diag_state_for_testing(); }
  void TearDown() override { detail::reset_diag_state_for_testing(); }

  std::filesystem::path diag_dir() const { return dir.path() / "diagnostics"; }
  std::filesystem::path current() const { return diag_dir() / "tavo-diag.log"; }
  std::filesystem::path previous() const { return diag_dir() / "tavo-diag.1.log"; }
  void start(std::string_view version = "0.1.8.0065") {
    init_diagnostic_logger("tavo-remote", version, dir.path());
  }
  /// The files' texts, once the lines that wait for the writer thread are written.
  std::string current_text() const {
    detail::flush_diagnostic_log_for_testing();
    return read_text(current());
  }
  std::string previous_text() const {
    detail::flush_diagnostic_log_for_testing();
    return read_text(previous());
  }
  /// The current file's lines after the start-up line.
  std::vector<std::string> lines_after_boot() const {
    auto lines = split_lines(current_text());
    if (!lines.empty() && lines.front().find("[app.boot]") != std::string::npos) {
      lines.erase(lines.begin());
    }
    return lines;
  }

  FakeClock clock;
  TempDir dir;
};

}  // namespace tavo::diag::testing
