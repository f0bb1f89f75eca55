// The reader's inbox on its own: the budgets that keep a misbehaving host from claiming
// memory, the stamps and counts its users compare, and that its users and the reader may
// use it at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/client/session_inbox.hpp"

namespace tavo::remote::client {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 'x') { return std::vector<std::uint8_t>(n, v); }

TEST(SessionInbox, TerminalOutputKeepsTheNewestChunksOfAtMost64Terminals) {
  SessionInbox inbox({});
  for (std::uint16_t term = 0; term < 70; ++term) inbox.on_terminal_output(term, 0, bytes(1));
  const std::uint32_t events = inbox.terminal_events().value();
  EXPECT_EQ(events, 64U) << "output dropped for a 65th terminal raises no event";
  EXPECT_TRUE(inbox.take_terminal_output(64).empty());
  EXPECT_EQ(inbox.take_terminal_output(63).size(), 1U);
  inbox.on_terminal_output(64, 0, bytes(1));
  EXPECT_EQ(inbox.take_terminal_output(64).size(), 1U) << "a taken terminal makes room";

  for (std::uint64_t offset = 0; offset < SessionInbox::kTerminalChunksKept + 3; ++offset) {
    inbox.on_terminal_output(7, offset, bytes(2));
  }
  const auto chunks = inbox.take_terminal_output(7);
  ASSERT_EQ(chunks.size(), SessionInbox::kTerminalChunksKept);
  EXPECT_EQ(chunks.front().first, 3U);
  EXPECT_EQ(chunks.back().first, SessionInbox::kTerminalChunksKept + 2);
  EXPECT_TRUE(inbox.take_terminal_output(7).empty()) << "taking empties";
}

std::size_t total_bytes(const std::deque<TerminalChunk>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.second.size();
  return n;
}

// A host that floods a terminal nobody reads claims no more than the session's budget,
// and a terminal that is read keeps getting its output meanwhile.
TEST(SessionInbox, TerminalOutputOfASessionStaysWithinOneByteBudget) {
  SessionInbox inbox({});
  constexpr std::size_t kChunk = 32'768;
  constexpr std::uint64_t kFloodChunks = 2 * SessionInbox::kTerminalOutputBytesMax / kChunk;
  for (std::uint64_t i = 0; i < kFloodChunks; ++i) inbox.on_terminal_output(1, i * kChunk, bytes(kChunk));
  for (std::uint16_t term = 2; term < 5; ++term) inbox.on_terminal_output(term, 0, bytes(100));

  const auto other = inbox.take_terminal_output(3);
  ASSERT_EQ(other.size(), 1U) << "the flooded terminal gives way, not a quiet one";
  const auto flooded = inbox.take_terminal_output(1);
  const std::size_t kept = total_bytes(flooded) + total_bytes(inbox.take_terminal_output(2)) +
                           total_bytes(inbox.take_terminal_output(4)) + other.front().second.size();
  EXPECT_LE(kept, SessionInbox::kTerminalOutputBytesMax);
  EXPECT_GE(kept, SessionInbox::kTerminalOutputBytesMax - kChunk) << "the budget is used, not wasted";
  ASSERT_FALSE(flooded.empty());
  EXPECT_EQ(flooded.back().first, (kFloodChunks - 1) * kChunk) << "the newest output stays";
  for (std::size_t i = 1; i < flooded.size(); ++i) {
    ASSERT_EQ(flooded[i].first, flooded[i - 1].first + kChunk) << "only the oldest chunks go";
  }

  // Taking gives the room back.
  for (std::uint64_t i = 0; i < SessionInbox::kTerminalOutputBytesMax / kChunk; ++i) {
    inbox.on_terminal_output(5, i * kChunk, bytes(kChunk));
  }
  EXPECT_EQ(total_bytes(inbox.take_terminal_output(5)), SessionInbox::kTerminalOutputBytesMax);
}

TEST(SessionInbox, TerminalExitsAreKeptForAtMost64TerminalsAndTakenOnce) {
  SessionInbox inbox({});
  for (std::uint16_t term = 0; term < 64; ++term) inbox.on_terminal_exit(term, {0, "done"});
  inbox.on_terminal_exit(64, {1, "refused"});
  inbox.on_terminal_exit(3, {9, "again"});  // a known terminal is replaced even when full
  EXPECT_EQ(inbox.terminal_events().value(), 66U) << "every exit raises an event, kept or not";
  EXPECT_FALSE(inbox.take_terminal_exit(64));
  EXPECT_EQ(inbox.take_terminal_exit(3), (TerminalExit{9, "again"}));
  EXPECT_FALSE(inbox.take_terminal_exit(3));
}

TEST(SessionInbox, ALoopbackTunnelThatOverflowsIsClosedOnce) {
  SessionInbox inbox({});
  const auto half = bytes(SessionInbox::kLoopbackBufferMax / 2);
  EXPECT_FALSE(inbox.on_loopback_data("t", half));
  EXPECT_FALSE(inbox.on_loopback_data("t", half)) << "exactly 1 MiB still fits";
  EXPECT_TRUE(inbox.on_loopback_data("t", bytes(1))) << "the byte over the limit closes the tunnel";
  EXPECT_FALSE(inbox.on_loopback_data("t", bytes(1))) << "a closed tunnel is closed only once";
  auto taken = inbox.take_loopback_data("t");
  ASSERT_FALSE(taken);
  EXPECT_EQ(error_code(taken.error()), "LOOPBACK_TUNNEL_OVERFLOW");
  auto after = inbox.take_loopback_data("t");
  ASSERT_TRUE(after) << "the overflow is reported once";
  EXPECT_TRUE(after->empty());

  EXPECT_FALSE(inbox.on_loopback_data("u", bytes(3, 'a')));
  EXPECT_FALSE(inbox.on_loopback_data("u", bytes(2, 'b')));
  EXPECT_EQ(inbox.take_loopback_data("u").value(), (std::vector<std::uint8_t>{'a', 'a', 'a', 'b', 'b'}));
  EXPECT_TRUE(inbox.take_loopback_data("u").value().empty());
}

TEST(SessionInbox, AtMost64LoopbackTunnelsHoldData) {
  SessionInbox inbox({});
  for (int n = 0; n < 64; ++n) EXPECT_FALSE(inbox.on_loopback_data("t" + std::to_string(n), bytes(1)));
  EXPECT_FALSE(inbox.on_loopback_data("t64", bytes(1)));
  EXPECT_TRUE(inbox.take_loopback_data("t64").value().empty()) << "the 65th tunnel's data is dropped";
  EXPECT_EQ(inbox.take_loopback_data("t63").value().size(), 1U);
  inbox.forget_loopback_data("t63");
  EXPECT_FALSE(inbox.on_loopback_data("t64", bytes(2)));
  EXPECT_EQ(inbox.take_loopback_data("t64").value().size(), 2U) << "a forgotten tunnel frees its place";
}

TEST(SessionInbox, StampsAndCountsRiseOnlyOnChange) {
  SessionInbox inbox({});
  EXPECT_EQ(inbox.pushed_clipboard(), (std::pair<std::uint64_t, std::string>{0, ""}));
  for (const char* text : {"a", "a", "b", ""}) inbox.on_pushed_clipboard(text);
  EXPECT_EQ(inbox.pushed_clipboard(), (std::pair<std::uint64_t, std::string>{3, ""}));

  EXPECT_EQ(inbox.latest_input_ack().first, 0U);
  EXPECT_FALSE(inbox.latest_input_ack().second);
  for (std::uint32_t seq : {5U, 6U, 6U}) {
    inbox.on_input_ack(proto::wire::InputAckPacket{seq, proto::wire::InputAckStatus::Applied, 0});
  }
  EXPECT_EQ(inbox.latest_input_ack().first, 3U) << "every acknowledgement counts";
  EXPECT_EQ(inbox.latest_input_ack().second->input_seq, 6U);
}

TEST(SessionInbox, TheTerminalListIsReplacedOrUpdatedInPlace) {
  SessionInbox inbox({});
  proto::records::RemoteTerminalSummary a, b;
  a.term_id = "a";
  b.term_id = "b";
  inbox.on_terminals_snapshot({a, b});
  EXPECT_EQ(inbox.terminal_events().value(), 1U);
  a.osc_title = "renamed";
  inbox.upsert_terminal(a);
  proto::records::RemoteTerminalSummary c;
  c.term_id = "c";
  inbox.upsert_terminal(c);
  const auto list = inbox.terminals();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].osc_title, "renamed");
  EXPECT_EQ(list[2].term_id, "c");
  inbox.set_terminals({});
  EXPECT_TRUE(inbox.terminals().empty());
  EXPECT_EQ(inbox.terminal_events().value(), 1U) << "only the host's list raises an event";
}

// The reader fills while a user drains: chunks come out in order and never twice (and the
// ThreadSanitizer build sees both sides at once).
TEST(SessionInbox, AUserDrainsWhileTheReaderFills) {
  SessionInbox inbox({});
  constexpr std::uint64_t kChunks = 20'000;
  std::atomic<bool> filled{false};
  std::thread reader([&] {
    for (std::uint64_t offset = 0; offset < kChunks; ++offset) {
      inbox.on_terminal_output(1, offset, bytes(1));
      inbox.on_pushed_clipboard(std::to_string(offset));
    }
    filled = true;
  });
  std::optional<std::uint64_t> last;
  auto drain = [&] {
    for (const auto& chunk : inbox.take_terminal_output(1)) {
      if (last) ASSERT_GT(chunk.first, *last) << "out of order or handed out twice";
      last = chunk.first;
    }
  };
  while (!filled) {
    drain();
    (void)inbox.pushed_clipboard();
  }
  reader.join();
  drain();
  EXPECT_EQ(last, kChunks - 1);
  EXPECT_EQ(inbox.pushed_clipboard().first, kChunks);
}

}  // namespace
}  // namespace tavo::remote::client
