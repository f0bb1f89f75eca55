/*
 * Logs events through the logging macro, or hands them straight to a subscriber, and checks which
 * ones reach the diagnostic log file and how their text reads there. Each test calls `start()`
 * first, then reads the file back with `lines_after_boot()`, which flushes pending lines and drops
 * the start-up line.
 */
#include "diag/bridge.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "diag/diag_fixture.hpp"

namespace tavo::diag {
namespace {

using testing::DiagLogTest;
using BridgeTest = DiagLogTest;
using log::Level;

TEST_F(BridgeTest, PassesWarningsOfAnyModuleAndInfoOfOwnModules) {
  start();  // installs the receiver
  TAVO_LOG(Level::info, "hyper::client", "connecting");
  TAVO_LOG(Level::warn, "hyper::client", "slow handshake");
  TAVO_LOG(Level::debug, "tavo::remote::client", "frame");
  TAVO_LOG(Level::trace, "tavo::remote::client", "bytes");
  TAVO_LOG(Level::info, "tavo::remote::client", "connected",
           {log::field("peer", "1.2.3.4"), log::field("attempt", 2)});
  TAVO_LOG(Level::error, "tavo::remote::vault", "failed to decrypt saved host PIN",
           {log::field("host_id", "h1"), log::field("error", "bad tag")});
  const auto lines = lines_after_boot();
  // Five events give three lines: the `hyper::client` info and the `tavo` debug and trace are
  // dropped. ASSERT ends the test on a mismatch, so the indexing below stays in range.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("[WARN] [hyper::client] slow handshake"));
  EXPECT_TRUE(lines[1].ends_with("[INFO] [tavo::remote::client] connected peer=1.2.3.4 attempt=2"));
  EXPECT_TRUE(lines[2].ends_with(
      "[ERROR] [tavo::remote::vault] failed to decrypt saved host PIN host_id=h1 error=bad tag"));
}

TEST_F(BridgeTest, SkipsArgumentsOfEventsNobodyWants) {
  start();
  // Counts how often the message expression runs; only the third event passes the filter, so the
  // macro must test level and module before evaluating its arguments.
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("x");
  };
  TAVO_LOG(Level::debug, "tavo::x", message());
  TAVO_LOG(Level::info, "other", message());
  TAVO_LOG(Level::info, "tavo::x", message());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(BridgeTest, BuildsTheTextFromMessageAndFields) {
  start();
  TaVoDiagSubscriber subscriber;
  const log::Field no_message[] = {log::field("a", 1), log::field("b", true)};
  // Calling `receive` directly bypasses the macro.
  subscriber.receive(log::Event{Level::warn, "tavo::t", no_message});
  // A debug-formatted `message` is stored bare, while other debug fields keep their quotes and
  // escapes.
  const log::Field debug_message[] = {log::debug_field("message", "quoted"),
                                      log::debug_field("name", "x\"y"), log::field("ratio", 0.5),
                                      log::field("whole", 1.0)};
  subscriber.receive(log::Event{Level::warn, "tavo::t", debug_message});
  // With duplicate `message` fields the last one wins.
  const log::Field replaced[] = {log::field("message", "first"), log::field("message", "second")};
  subscriber.receive(log::Event{Level::warn, "tavo::t", replaced});
  const log::Field empty_message[] = {log::field("message", "")};
  subscriber.receive(log::Event{Level::warn, "tavo::t", empty_message});
  subscriber.receive(log::Event{Level::warn, "tavo::t", {}});
  const auto lines = lines_after_boot();
  // The empty message and the event without fields write no line, so five events leave three.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("[tavo::t] a=1 b=true"));
  EXPECT_TRUE(lines[1].ends_with(R"([tavo::t] quoted name="x\"y" ratio=0.5 whole=1.0)"));
  EXPECT_TRUE(lines[2].ends_with("[tavo::t] second"));
}

}  // namespace
}  // namespace tavo::diag
