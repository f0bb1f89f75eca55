// The terminal session manager over a hand-driven back end: the table and its limits,
// hydration on attach, flow control, connections coming and going, and the refusals of
// platforms without terminals.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "remote/pty/pty_session.hpp"
#include "remote/pty/pty_test_support.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/pty/vt_screen.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::pty {
namespace {

using namespace std::chrono_literals;
using pty_test::EventLog;
using pty_test::FakeBackend;
using pty_test::Summary;
using Call = pty_test::FakeTerminal::Call;

class PtyManager : public ::testing::Test {
 protected:
  PtyManager() : backend_(std::make_shared<FakeBackend>()) {
    manager_ = std::make_unique<PtySessionManager>(dir_ / "tavo-mux", backend_);
  }

  std::shared_ptr<EventLog> sink() { return std::make_shared<EventLog>(); }

  HydratedTerminalSession open(std::string_view conn, std::uint16_t num,
                               const std::shared_ptr<EventLog>& events, PtyOpenParams params = {}) {
    auto r = manager_->open_terminal(conn, num, std::move(params), events);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HydratedTerminalSession{};
  }

  std::optional<Summary> summary(std::string_view term_id) {
    return pty_test::find_summary(*manager_, term_id);
  }
  bool wait_summary(std::string_view term_id, const std::function<bool(const Summary&)>& pred) {
    return pty_test::wait_summary(*manager_, term_id, pred);
  }

  test::TempDir dir_{"tavo-pty"};
  std::shared_ptr<FakeBackend> backend_;
  std::unique_ptr<PtySessionManager> manager_;
};

TEST_F(PtyManager, OpensAListedSessionWithItsFirstViewer) {
  auto listener = sink();
  manager_->register_connection_listener("conn-a", listener, true);
  auto events = sink();
  PtyOpenParams p;
  p.custom_title = "  build  ";
  p.shell = "/bin/zsh";
  p.cwd = "/srv";
  p.env = {{"A", "1"}};
  p.cols = 100;
  p.rows = 30;
  p.persistent = true;
  const auto h = open("conn-a", 7, events, p);
  EXPECT_TRUE(std::regex_match(h.summary.term_id, std::regex("term-[0-9a-f]{12}"))) << h.summary.term_id;
  EXPECT_EQ(h.hydrate_mode, "delta");
  EXPECT_TRUE(h.payload.empty());
  EXPECT_EQ(h.term_num, 7);
  EXPECT_EQ(h.summary.custom_title, "build");
  EXPECT_EQ(h.summary.shell, "/bin/zsh");
  EXPECT_EQ(h.summary.cwd, "/srv");
  EXPECT_EQ(h.summary.state, "idle_shell");
  EXPECT_EQ(h.summary.cols, 100);
  EXPECT_EQ(h.summary.rows, 30);
  EXPECT_EQ(h.summary.attached_viewers, 1);
  EXPECT_EQ(backend_->request(0).env.at("A"), "1");
  EXPECT_EQ(manager_->list_terminals(), std::vector<Summary>{h.summary});
  EXPECT_EQ(manager_->active_count(), 1u);
  EXPECT_TRUE(listener->wait_until([&](const auto& ev) {
    auto m = EventLog::of<PtyOutboundEvent::Metadata>(ev);
    return !m.empty() && m.back()->sessions.size() == 1;
  }));

  // The first viewer has every byte from offset 0 on.
  backend_->terminal(0)->emit("hello");
  EXPECT_TRUE(events->wait_for_output(7, "hello"));

  // Requested sizes: none gives 80 x 24; others are clamped like an attach.
  struct SizeCase {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  for (const SizeCase c : {SizeCase{0, 0, 80, 24}, SizeCase{0, 50, 80, 24}, SizeCase{10, 3, 20, 6},
                           SizeCase{1000, 1000, 400, 200}}) {
    PtyOpenParams sized;
    sized.cols = c.cols;
    sized.rows = c.rows;
    const auto s = open("conn-a", 1, sink(), sized).summary;
    EXPECT_EQ(s.cols, c.want_cols);
    EXPECT_EQ(s.rows, c.want_rows);
  }
}

TEST_F(PtyManager, CountsOnlyLiveSessionsAgainstTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(open("c", static_cast<std::uint16_t>(i + 1), sink()).summary.term_id);
  const auto refused = manager_->open_terminal("c", 99, {}, sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SESSION_TERMINAL_LIMIT: reached maximum 32 concurrent PTY sessions");

  backend_->terminal(0)->end(0);
  ASSERT_TRUE(wait_summary(ids[0], [](const Summary& s) { return s.state == "exited"; }));
  EXPECT_EQ(manager_->active_count(), 31u);
  EXPECT_TRUE(manager_->open_terminal("c", 99, {}, sink()));
}

TEST_F(PtyManager, KeepsTheNewestFifteenTombstones) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(open("c", 1, sink()).summary.term_id);
  for (int i = 0; i < 20; ++i) backend_->terminal(static_cast<std::size_t>(i))->end(i);
  for (const auto& id : ids)
    ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.state == "exited"; }));
  const std::vector<Summary> before = manager_->list_terminals();
  ASSERT_EQ(before.size(), 20u);
  const std::string fresh = open("c", 1, sink()).summary.term_id;

  const std::vector<Summary> after = manager_->list_terminals();
  ASSERT_EQ(after.size(), 16u);
  std::uint64_t newest_dropped = 0, oldest_kept = UINT64_MAX;
  for (const auto& s : before) {
    const bool kept = std::any_of(after.begin(), after.end(), [&](const Summary& a) { return a.term_id == s.term_id; });
    if (kept) oldest_kept = std::min(oldest_kept, s.created_at_ms);
    else newest_dropped = std::max(newest_dropped, s.created_at_ms);
  }
  EXPECT_LE(newest_dropped, oldest_kept);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end(),
                             [](const Summary& a, const Summary& b) { return a.created_at_ms < b.created_at_ms; }));
  EXPECT_TRUE(summary(fresh));
}

/// Feeds a snapshot payload into a fresh screen of the session's size and renders it.
std::string screen_of(const HydratedTerminalSession& h) {
  VtScreenBuffer screen(h.summary.cols, h.summary.rows);
  screen.feed(std::span<const std::uint8_t>(h.payload));
  return screen.render_plain_text(0);
}

TEST_F(PtyManager, AttachSendsTheMissedBytesOrAScreen) {
  const auto h = open("c1", 1, sink());
  const std::string id = h.summary.term_id;
  backend_->terminal(0)->emit("\x1b[1mhello\x1b[0m world\r\n$ ");
  const std::uint64_t end = 23;
  ASSERT_TRUE(wait_summary(id, [&](const Summary& s) { return s.current_offset == end; }));

  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> known;
    std::uint16_t cols, rows;  // 80 x 24 asks for no change
    std::string_view mode;
    std::string_view payload;  // for deltas
  };
  const Case cases[] = {
      {"up to date", end, 80, 24, "delta", ""},
      {"missed some", 8, 80, 24, "delta", "o\x1b[0m world\r\n$ "},
      {"missed all", 0, 0, 0, "delta", "\x1b[1mhello\x1b[0m world\r\n$ "},
      {"beyond the end", end + 1, 80, 24, "vt_snapshot", ""},
      {"no offset", std::nullopt, 80, 24, "vt_snapshot", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = manager_->attach_terminal("c2", id, 5, c.cols, c.rows, c.known, sink());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->hydrate_mode, c.mode);
    EXPECT_EQ(a->term_num, 5);
    if (c.mode == "delta") {
      EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), c.payload);
    } else {
      EXPECT_EQ(screen_of(*a), "hello world\n$");
    }
  }
  EXPECT_EQ(summary(id)->attached_viewers, 2) << "c2's attachments under one number replace each other";

  // A resize forces a screen even when the offset is good.
  const auto resized = manager_->attach_terminal("c3", id, 1, 100, 30, end, sink());
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->hydrate_mode, "vt_snapshot");
  EXPECT_EQ(resized->summary.cols, 100);

  // Output older than the ring holds can only come back as a screen. (Viewers that do not
  // acknowledge would hold the terminal back: they leave first.)
  for (const char* conn : {"c1", "c2", "c3"}) ASSERT_TRUE(manager_->detach_terminal(conn, id));
  backend_->terminal(0)->emit(std::string(kOutputRingCapacity + 10, 'x'));
  ASSERT_TRUE(wait_summary(id, [&](const Summary& s) { return s.current_offset == end + kOutputRingCapacity + 10; }));
  const auto old = manager_->attach_terminal("c4", id, 1, 0, 0, 5, sink());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->hydrate_mode, "vt_snapshot");
  const auto recent = manager_->attach_terminal("c4", id, 1, 0, 0, end + 11, sink());
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->hydrate_mode, "delta");
  EXPECT_EQ(recent->payload.size(), kOutputRingCapacity - 1);

  EXPECT_EQ(manager_->attach_terminal("c", "term-000000000000", 1, 0, 0, 0, sink()).error(),
            "terminal session 'term-000000000000' not found");
}

TEST_F(PtyManager, ClampsSizesAndResizesOnlyWhenAsked) {
  const std::string id = open("c", 1, sink()).summary.term_id;
  auto term = backend_->terminal(0);
  struct Case {
    std::uint16_t cols, rows;
    std::optional<std::string> resize_call;
    std::uint16_t want_cols, want_rows;
  };
  const Case attach_cases[] = {
      {10, 3, "20x6 0x0", 20, 6},
      {20, 6, std::nullopt, 20, 6},  // same size: nothing to do
      {500, 0, std::nullopt, 20, 6},  // 0 rows asks for no resize
      {0, 500, std::nullopt, 20, 6},
      {1000, 1000, "400x200 0x0", 400, 200},
  };
  for (const auto& c : attach_cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    const std::size_t before = term->calls().size();
    const auto a = manager_->attach_terminal("c", id, 1, c.cols, c.rows, std::nullopt, sink());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->summary.cols, c.want_cols);
    EXPECT_EQ(a->summary.rows, c.want_rows);
    const auto calls = term->calls();
    if (c.resize_call) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), (Call{"resize", *c.resize_call}));
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }

  // Packets from the connection clamp wider and pass the pixel size on.
  ASSERT_TRUE(manager_->resize_by_term_num("c", 1, 5, 300, 640, 480));
  EXPECT_EQ(term->calls().back(), (Call{"resize", "10x240 640x480"}));
  EXPECT_EQ(summary(id)->rows, 240);
  EXPECT_TRUE(manager_->resize_by_term_num("c", 2, 50, 50, 0, 0)) << "unknown number: nothing, quietly";
  term->end(0);
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.state == "exited"; }));
  const std::size_t calls_before = term->calls().size();
  EXPECT_TRUE(manager_->resize_by_term_num("c", 1, 50, 50, 0, 0));
  EXPECT_EQ(term->calls().size(), calls_before) << "an exited session is not resized";
}

/// Waits until `events` received exactly `bytes` of terminal `num`'s output (contiguous).
::testing::AssertionResult receives(EventLog& events, std::uint16_t num, std::size_t bytes) {
  const bool reached = events.wait_until(
      [&](const auto& ev) {
        std::size_t n = 0;
        for (const auto* o : EventLog::of<PtyOutboundEvent::Output>(ev))
          if (o->term_num == num) n += o->bytes.size();
        return n >= bytes;
      },
      10s);
  const auto out = events.output(num);
  if (!out) return ::testing::AssertionFailure() << "output offsets are not contiguous";
  if (!reached || out->size() != bytes)
    return ::testing::AssertionFailure() << "received " << out->size() << " bytes, wanted " << bytes;
  return ::testing::AssertionSuccess();
}

TEST_F(PtyManager, AViewersWindowHoldsOutputBackUntilItAcknowledges) {
  auto events = sink();
  open("c", 1, events);
  const std::size_t total = 2 * 1024 * 1024;
  backend_->terminal(0)->emit(std::string(total, 'y'));

  // The first window's worth arrives, in packets of at most 32 KiB; then the terminal waits.
  ASSERT_TRUE(receives(*events, 1, kInitialViewerWindow));
  for (const auto& o : events->all<PtyOutboundEvent::Output>())
    EXPECT_LE(o.bytes.size(), PtyOutboundEvent::kMaxOutputChunk);

  struct Step {
    std::string_view name;
    std::uint64_t offset;
    std::uint32_t window;
    std::size_t received;  // total the viewer has afterwards
  };
  const Step steps[] = {
      // A window below 16 KiB is not adopted; the acknowledgement itself counts.
      {"small window ignored", 1000, 8192, 1000 + kInitialViewerWindow},
      {"window adopted", 1000, 16384, 1000 + kInitialViewerWindow},  // 17384 < in flight
      {"lower offset keeps the acknowledged one, takes the window", 500, 300000, 1000 + 300000},
      // Acknowledging what was never sent opens no more than what was sent plus the cap.
      {"acknowledgement beyond what was sent", UINT64_MAX, UINT32_MAX, 301000 + kMaxViewerWindow},
      {"and the rest", UINT64_MAX, UINT32_MAX, total},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    manager_->ack_by_term_num("c", 1, s.offset, s.window);
    EXPECT_TRUE(receives(*events, 1, std::min(s.received, total)));
  }
  manager_->ack_by_term_num("c", 2, 0, 1 << 20);  // another number: ignored
}

TEST_F(PtyManager, ConnectionsComeAndGo) {
  auto a_listener = sink();
  auto b_listener = sink();
  auto outsider = sink();
  manager_->register_connection_listener("a", a_listener, true);
  manager_->register_connection_listener("b", b_listener, true);
  // Session lists name commands, titles and folders: not for a connection without the
  // terminal scope, and a registration without it withdraws an earlier one.
  manager_->register_connection_listener("viewer-only", outsider, false);
  manager_->register_connection_listener("b", b_listener, false);

  PtyOpenParams keep;
  keep.persistent = true;
  const std::string shared_id = open("a", 1, sink()).summary.term_id;
  const std::string kept_id = open("a", 2, sink(), keep).summary.term_id;
  ASSERT_TRUE(manager_->attach_terminal("b", shared_id, 1, 0, 0, std::nullopt, sink()));

  manager_->on_connection_disconnected("a");
  EXPECT_TRUE(summary(shared_id)) << "b still watches it";
  EXPECT_EQ(summary(shared_id)->attached_viewers, 1);
  EXPECT_EQ(summary(kept_id)->attached_viewers, 0);
  const auto a_seen = a_listener->count();

  manager_->on_connection_disconnected("b");
  EXPECT_FALSE(summary(shared_id)) << "its last viewer left";
  EXPECT_EQ(backend_->terminal(0)->calls().back(), (Call{"close", "force"}));
  EXPECT_TRUE(summary(kept_id)) << "persistent sessions outlive their viewers";
  EXPECT_TRUE(backend_->terminal(1)->calls().empty());
  EXPECT_EQ(a_listener->count(), a_seen) << "a's listener went with it";
  EXPECT_EQ(outsider->count(), 0u);
  EXPECT_EQ(b_listener->count(), 0u);

  // A listener whose queue closed is dropped at the next broadcast.
  auto gone = sink();
  manager_->register_connection_listener("gone", gone, true);
  gone->close();
  manager_->broadcast_metadata();
  auto later = sink();
  manager_->register_connection_listener("later", later, true);
  manager_->broadcast_metadata();
  EXPECT_EQ(later->count(), 1u);

  // Detaching never closes, even a session that is not persistent.
  const std::string plain_id = open("c", 3, sink()).summary.term_id;
  ASSERT_TRUE(manager_->detach_terminal("c", plain_id));
  EXPECT_EQ(summary(plain_id)->attached_viewers, 0);
  EXPECT_TRUE(manager_->detach_terminal("c", "term-unknown"));
}

TEST_F(PtyManager, RenamesCloseAndExits) {
  auto events = sink();
  const std::string id = open("c", 4, events).summary.term_id;
  auto term = backend_->terminal(0);

  const std::string seventy(70, 'n');
  auto renamed = manager_->rename_terminal(id, "  " + seventy + "  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->at(0).custom_title, std::string(64, 'n'));
  EXPECT_EQ(term->calls().back(), (Call{"title", std::string(64, 'n')}));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xe7\x95\x8c";  // 70 characters of three bytes
  EXPECT_EQ(manager_->rename_terminal(id, wide)->at(0).custom_title->size(), 64u * 3);
  const std::size_t calls = term->calls().size();
  EXPECT_FALSE(manager_->rename_terminal(id, "   ")->at(0).custom_title);
  EXPECT_FALSE(manager_->rename_terminal(id, std::nullopt)->at(0).custom_title);
  EXPECT_EQ(term->calls().size(), calls) << "clearing the name tells the terminal nothing";
  EXPECT_EQ(manager_->rename_terminal("term-x", "t").error(), "terminal session 'term-x' not found");

  // The process ends: viewers hear it, the session stays listed as a tombstone.
  backend_->set_foreground("vim");
  term->emit("bye");
  term->end(3);
  ASSERT_TRUE(events->wait_until([](const auto& ev) { return !EventLog::of<PtyOutboundEvent::Exited>(ev).empty(); }));
  const auto exited = events->all<PtyOutboundEvent::Exited>();
  EXPECT_EQ(exited[0].term_id, id);
  EXPECT_EQ(exited[0].term_num, 4);
  EXPECT_EQ(exited[0].exit_code, 3);
  EXPECT_EQ(events->output(4), "bye");
  const auto s = summary(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "exited");
  EXPECT_EQ(s->foreground_cmd, "/bin/fake-sh");
  EXPECT_EQ(s->exit_code, 3);
  EXPECT_EQ(manager_->active_count(), 0u);
  EXPECT_EQ(manager_->write_by_term_num("c", 4, {}).error(), "terminal session has exited");
  EXPECT_EQ(manager_->write_by_term_id(id, {}).error(), "terminal process has already exited");
  EXPECT_EQ(manager_->signal_by_term_id(id, 1).error(), "terminal has already exited");

  // Closing removes it at once; an unknown id closes quietly.
  ASSERT_TRUE(manager_->close_terminal(id, false));
  EXPECT_FALSE(summary(id));
  EXPECT_TRUE(manager_->close_terminal(id, false));

  // A live session closed through the manager: its terminal is told, its reader reaps it,
  // and its viewers hear no exit notice.
  auto live_events = sink();
  const std::string live = open("c", 5, live_events).summary.term_id;
  auto live_term = backend_->terminal(1);
  ASSERT_TRUE(manager_->close_terminal(live, true));
  EXPECT_EQ(live_term->calls().back(), (Call{"close", "force"}));
  for (int i = 0; i < 1000 && !live_term->reaped(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(live_term->reaped());
  EXPECT_TRUE(live_events->all<PtyOutboundEvent::Exited>().empty());

  open("c", 6, sink());
  open("c", 7, sink());
  manager_->close_all_terminals(false);
  EXPECT_TRUE(manager_->list_terminals().empty());
  EXPECT_EQ(backend_->terminal(3)->calls().back(), (Call{"close", "gentle"}));
}

TEST_F(PtyManager, InputSignalsAndReadsReachTheRightSession) {
  const std::string id = open("c", 1, sink()).summary.term_id;
  auto term = backend_->terminal(0);
  const std::string text = "ls\r";
  const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  term->emit("\x07" "ding\r\n");
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.bell_pending; }));
  EXPECT_TRUE(manager_->signal_by_term_num("c", 1, 2));
  EXPECT_TRUE(summary(id)->bell_pending) << "a signal does not count as looking";
  ASSERT_TRUE(manager_->write_by_term_num("c", 1, input));
  EXPECT_FALSE(summary(id)->bell_pending);
  ASSERT_TRUE(manager_->write_by_term_id(id, input));
  EXPECT_EQ(term->calls(), (std::vector<Call>{{"signal", "2"}, {"write", "ls\r"}, {"write", "ls\r"}}));

  EXPECT_EQ(manager_->write_by_term_num("c", 2, input).error(), "no attached terminal for term_num 2");
  EXPECT_EQ(manager_->signal_by_term_num("d", 1, 1).error(), "no attached terminal for term_num 1");
  EXPECT_EQ(manager_->write_by_term_id("term-x", input).error(), "terminal 'term-x' not found");
  EXPECT_EQ(manager_->signal_by_term_id("term-x", 1).error(), "terminal 'term-x' not found");
  EXPECT_EQ(manager_->read_by_term_id("term-x", true, std::nullopt).error(), "terminal 'term-x' not found");

  term->emit("\x1b[32mgreen\x1b[0m\r\n");
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.current_offset == 23; }));
  struct ReadCase {
    bool screen;
    std::optional<std::uint64_t> start;
    std::string_view text;
  };
  const ReadCase reads[] = {
      {false, std::nullopt, "ding\ngreen\n"},
      {false, 7, "green\n"},
      {false, 23, ""},
      {false, 99, ""},
      {true, std::nullopt, "ding\ngreen"},
  };
  for (const auto& r : reads) {
    const auto got = manager_->read_by_term_id(id, r.screen, r.start);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, r.text);
    EXPECT_EQ(got->next_offset, 23u);
  }

  EXPECT_EQ(manager_->open_local_co_view("term x").error(), "invalid terminal session identifier");
  EXPECT_EQ(manager_->open_local_co_view(std::string(65, 'a')).error(), "invalid terminal session identifier");
  EXPECT_EQ(manager_->open_local_co_view("term-x").error(), "terminal session 'term-x' not found");
  EXPECT_EQ(manager_->open_local_co_view(id), "co-view " + id);
  EXPECT_EQ(manager_->probe_mux_info().socket_path, dir_ / "tavo-mux" / "tavo-mux.sock");
}

TEST_F(PtyManager, TerminalsSetTheClipboardOnlyWhenTheHostAllows) {
  auto events = sink();
  open("c", 1, events);
  auto term = backend_->terminal(0);
  term->emit("\x1b]52;c;aGVsbG8=\x07" "first");
  ASSERT_TRUE(events->wait_for_output(1, "first"));
  EXPECT_TRUE(events->all<PtyOutboundEvent::Clipboard>().empty());

  manager_->set_clipboard_from_terminals(true);
  // Within one read the last clipboard text wins.
  term->emit("\x1b]52;c;!!!\x07second\x1b]52;c;aGVsbG8=\x07third");
  ASSERT_TRUE(events->wait_for_output(1, "third"));
  const auto clips = events->all<PtyOutboundEvent::Clipboard>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "hello");
  EXPECT_EQ(clips[0].target, "host");
}

TEST_F(PtyManager, ListsTheForegroundCommand) {
  auto listener = sink();
  manager_->register_connection_listener("c", listener, true);
  const std::string id = open("c", 1, sink()).summary.term_id;
  backend_->set_foreground("vim notes.txt");
  ASSERT_TRUE(listener->wait_until([&](const auto& ev) {
    auto m = EventLog::of<PtyOutboundEvent::Metadata>(ev);
    return !m.empty() && !m.back()->sessions.empty() && m.back()->sessions[0].state == "running_task";
  }));
  EXPECT_EQ(summary(id)->foreground_cmd, "vim notes.txt");
}

TEST_F(PtyManager, StaysConsistentUnderConcurrentUse) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(open("owner", static_cast<std::uint16_t>(i + 1), sink(), {.persistent = true}).summary.term_id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string conn = "conn-" + std::to_string(t);
      auto events = std::make_shared<EventLog>();
      manager_->register_connection_listener(conn, events, true);
      for (int round = 0; round < 40; ++round) {
        const std::string& id = ids[static_cast<std::size_t>(round % 4)];
        const auto num = static_cast<std::uint16_t>(round % 3 + 1);
        (void)manager_->attach_terminal(conn, id, num, 80, static_cast<std::uint16_t>(24 + t), round % 2 ? std::optional<std::uint64_t>(0) : std::nullopt, events);
        backend_->terminal(static_cast<std::size_t>(round % 4))->emit("out " + std::to_string(round) + "\r\n");
        const std::string key = "k";
        (void)manager_->write_by_term_num(conn, num, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), 1));
        manager_->ack_by_term_num(conn, num, UINT64_MAX, 1 << 20);
        (void)manager_->resize_by_term_num(conn, num, 90, 30, 0, 0);
        (void)manager_->rename_terminal(id, "r" + std::to_string(round));
        if (round % 10 == 9) manager_->on_connection_disconnected(conn);
        if (round % 7 == 0) (void)manager_->detach_terminal(conn, id);
        (void)manager_->list_terminals();
      }
      manager_->on_connection_disconnected(conn);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(manager_->list_terminals().size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(summary(id)->attached_viewers, 1) << "only the owner is left";
}

TEST(PtyManagerWithoutTerminals, RefusesAsPhonePlatformsDo) {
  test::TempDir dir("tavo-pty");
  PtySessionManager manager(dir / "tavo-mux");
  const auto opened = manager.open_terminal("c", 1, {}, std::make_shared<EventLog>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "PLATFORM_CAP_UNSUPPORTED: interactive PTY server is not supported on mobile sandbox");
  EXPECT_TRUE(manager.list_terminals().empty());
  EXPECT_EQ(manager.active_count(), 0u);
  EXPECT_TRUE(manager.detach_terminal("c", "term-x"));
  EXPECT_TRUE(manager.close_terminal("term-x", true));
  manager.close_all_terminals(true);
  EXPECT_EQ(manager.open_local_co_view("term-x").error(), "terminal session 'term-x' not found");
  EXPECT_EQ(manager.open_local_co_view("").error(), "invalid terminal session identifier");
  EXPECT_EQ(manager.write_by_term_num("c", 1, {}).error(), "no attached terminal for term_num 1");
  EXPECT_EQ(manager.attach_terminal("c", "term-x", 1, 0, 0, 0, nullptr).error(),
            "terminal session 'term-x' not found");
  const TerminalMuxInfo info = manager.probe_mux_info();
  EXPECT_EQ(info.backend, "unsupported");
  EXPECT_EQ(info.socket_path, dir / "tavo-mux" / "tavo-mux.sock");
  EXPECT_TRUE(info.available_shells.empty());
  EXPECT_FALSE(info.supports_local_co_view);
  EXPECT_EQ(test::mode_of(dir / "tavo-mux"), 0700u);
}

}  // namespace
}  // namespace tavo::remote::pty
