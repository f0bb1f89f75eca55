// The views of attached terminals against the rule they implement, written out plainly:
// the retained output is the newest 256 KiB, the text is the stripped whole of it, the
// read position counts its characters and loses, at each cut, the characters of the cut
// bytes stripped on their own.

#include <random>

#include <gtest/gtest.h>

#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/pty/output_clean.hpp"
#include "remote/mcp_core/fake_hosts.hpp"

namespace tavo::test {
namespace {

using mcp::McpTermExit;
using mcp::McpTermReadMode;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The rule, spelled out: strips the whole retained output on every step.
struct PlainView {
  std::string raw;
  std::size_t cursor = 0;

  void absorb(std::string_view b) {
    raw += b;
    if (raw.size() > mcp::kMaxRetainedTermOutput) {
      const std::size_t excess = raw.size() - mcp::kMaxRetainedTermOutput;
      const std::size_t removed = char_count(remote::pty::strip_ansi_for_incremental(raw.substr(0, excess)));
      cursor = cursor > removed ? cursor - removed : 0;
      raw.erase(0, excess);
    }
  }
  std::string take() {
    const std::string text = remote::pty::strip_ansi_for_incremental(raw);
    const std::size_t n = char_count(text);
    std::size_t from = std::min(cursor, n);
    cursor = n;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      if ((text[i] & 0xC0) != 0x80 && from-- == 0) break;
    }
    return text.substr(i);
  }
};

class TerminalViews : public ::testing::Test {
 protected:
  FakeMcpHosts hosts_;
  mcp::McpClient client_ = hosts_.make_session("host-a", {});
  mcp::McpTerminalViews views_;

  void attach(std::string_view replay = {}) {
    views_.attach("host-a", "t1", client_, 3, 80, 24, bytes_of(replay));
  }
  std::string take(std::string_view b) { return views_.absorb_and_take("host-a", "t1", bytes_of(b), {}).value(); }
  std::string read(McpTermReadMode mode, std::string_view b = {}) {
    return views_.absorb_and_read("host-a", "t1", bytes_of(b), {}, mode, 40).text;
  }
};

// Output made of the pieces that change how text is cut: escapes of every kind (also
// broken ones and line feeds inside them), CR, CR LF, multi-byte and broken UTF-8.
std::string hostile_output(std::mt19937& rng, std::size_t size) {
  static const std::string_view kPieces[] = {
      "plain words ", "\n", "\r\n", "\r", "\x1b[1;32m", "\x1b[0m", "\x1b]0;title\x07", "\x1b]2;t\x1b\\",
      "\x1b[12\n3m",  "\x1b]0;a\nb\x07", "\x1b\n", "\x1b", "\x1b[", "\x1b]", "é", "\xe2\x82", "\x82", "→ ok\n",
      "\t", "\x01", "\x1b(B", "\x1b]8;;\x1b", "x\n\x1b[K",
  };
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  while (out.size() < size) out += kPieces[pick(rng)];
  return out;
}

// Random output in random pieces, read incrementally at random moments (a full-ring read
// in between must not move the cursor), always gives what the plain rule gives, also while
// the oldest output is cut.
TEST_F(TerminalViews, IncrementalReadsFollowTheRuleAcrossCutsOfTheOldestOutput) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // A replay just short of the retained size, so that the oldest output is cut soon.
    const std::string replay = hostile_output(rng, 250'000);
    attach(replay);
    PlainView plain;
    plain.absorb(replay);
    // Large pieces in some runs, so that a single absorb cuts across many marks.
    std::uniform_int_distribution<std::size_t> piece(1, seed % 2 ? 2'000 : 90'000);
    std::size_t fed = 0;
    while (fed < (seed % 2 ? 30'000u : 200'000u)) {
      const std::string b = hostile_output(rng, piece(rng));
      fed += b.size();
      plain.absorb(b);
      switch (rng() % 3) {
        case 0:
          ASSERT_EQ(take(b), plain.take()) << "after " << fed << " bytes";
          break;
        case 1:
          ASSERT_EQ(read(McpTermReadMode::full_ring, b), remote::pty::strip_ansi_for_incremental(plain.raw));
          break;
        default:
          ASSERT_EQ(read(McpTermReadMode::incremental, b), plain.take()) << "after " << fed << " bytes";
      }
    }
  }
}

// Read from its start, "\x1b[\x1b[" ends its escape at the second "[", so the line feed
// after "12" is a place where the text can be cut; read from the second escape on, that
// line feed lies inside an escape, which "a" ends. The oldest output is cut right at the
// second escape: the text of what stays is read from there. (The lead's length puts one of
// the places the view remembers right after "12\n".)
TEST_F(TerminalViews, ACutInsideAnEscapeReadsWhatStaysFromItsNewFirstByte) {
  const std::string lead(1'020, '\n');
  std::string replay = lead + "\x1b[\x1b[12\nafter\n";
  while (replay.size() < 200'000) replay += "some line of output\n";
  std::string more;
  while (replay.size() + more.size() < lead.size() + 2 + mcp::kMaxRetainedTermOutput) more += "new line\n";
  more.resize(lead.size() + 2 + mcp::kMaxRetainedTermOutput - replay.size());
  attach(replay);
  PlainView plain;
  plain.absorb(replay);
  ASSERT_EQ(take(""), plain.take());
  plain.absorb(more);
  ASSERT_EQ(take(more), plain.take());
  EXPECT_EQ(read(McpTermReadMode::full_ring).substr(0, 10), "fter\nsome ");
  plain.absorb("last\n");
  EXPECT_EQ(take("last\n"), plain.take());
}

TEST_F(TerminalViews, OnlyNewTextComesOutAndTheSnapshotShowsTheScreen) {
  attach("\x1b[2J$ ");
  EXPECT_EQ(take("echo hi\r\n"), "$ echo hi\n");
  EXPECT_EQ(take("hi\r\n$ "), "hi\n$ ");
  EXPECT_EQ(take(""), "");
  EXPECT_EQ(read(McpTermReadMode::full_ring), "$ echo hi\nhi\n$ ");
  EXPECT_EQ(read(McpTermReadMode::vt_snapshot), "$ echo hi\nhi\n$");
  EXPECT_EQ(read(McpTermReadMode::incremental, "\x1b[31mred\x1b[0m"), "red");
}

TEST_F(TerminalViews, AnExitNoticeWaitsForTheReadThatReportsIt) {
  attach();
  const McpTermExit exit{0, "exited"};
  EXPECT_EQ(views_.absorb_and_take("host-a", "t1", bytes_of("bye\n"), exit), "bye\n");
  // A re-attach of the same terminal keeps the notice too.
  attach();
  const auto first = views_.absorb_and_read("host-a", "t1", {}, {}, McpTermReadMode::full_ring, 40);
  EXPECT_EQ(first.exited, exit);
  EXPECT_EQ(views_.absorb_and_read("host-a", "t1", {}, {}, McpTermReadMode::full_ring, 40).exited, std::nullopt);
  // Without a view the drained notice is reported as it came.
  const McpTermExit killed{std::nullopt, "killed"};
  EXPECT_EQ(views_.absorb_and_read("host-a", "t9", bytes_of("x"), killed, McpTermReadMode::incremental, 40).exited,
            killed);
  EXPECT_EQ(views_.absorb_and_take("host-a", "t9", bytes_of("x"), {}), std::nullopt);
}

TEST_F(TerminalViews, ANumberHoldsOnlyOnTheClientInstanceThatAttached) {
  attach();
  EXPECT_EQ(views_.term_num_on("host-a", "t1", client_), 3);
  const auto again = hosts_.make_session("host-a", {});
  EXPECT_EQ(views_.term_num_on("host-a", "t1", again), std::nullopt);
  EXPECT_EQ(views_.term_num_on("host-b", "t1", client_), std::nullopt);
  views_.attach("host-a", "t1", again, 7, 80, 24, {});
  EXPECT_EQ(views_.term_num_on("host-a", "t1", again), 7);
  EXPECT_EQ(views_.term_num_on("host-a", "t1", client_), std::nullopt);
}

TEST(TerminalViewsOfTheEngine, AHostLosesItsViewsWhenUnboundAndEveryViewGoesOnAReset) {
  auto hosts = std::make_shared<FakeMcpHosts>();
  auto engine = mcp::McpAdapterEngine::create(hosts);
  const auto a = hosts->make_session("host-a", {});
  const auto b = hosts->make_session("host-b", {});
  auto& views = engine->terminal_views();
  views.attach("host-a", "t1", a, 1, 80, 24, {});
  views.attach("host-a", "t2", a, 2, 80, 24, {});
  views.attach("host-b", "t1", b, 1, 80, 24, {});
  EXPECT_TRUE(engine->has_active_bound_session("host-a")) << "an attached terminal keeps its host";
  engine->unmark_host_bound(" host-a ");
  EXPECT_EQ(views.size(), 1u);
  EXPECT_FALSE(engine->has_active_bound_session("host-a"));
  EXPECT_EQ(views.term_num_on("host-b", "t1", b), 1);
  EXPECT_TRUE(engine->has_active_bound_session(" host-b "));
  engine->reset_all_sessions();
  EXPECT_EQ(views.size(), 0u);
  EXPECT_FALSE(engine->has_active_bound_session("host-b"));
}

}  // namespace
}  // namespace tavo::test
