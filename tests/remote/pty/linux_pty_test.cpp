// Real shells on real pseudo-terminals through the session manager: input and output,
// sizes, signals and exit statuses, closing, a viewer that reconnects, and screens compared
// with tmux running the same program.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "remote/pty/pty_test_support.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/pty/tmux_peer.hpp"
#include "remote/pty/vt_screen.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty_test::EventLog;
using pty_test::Summary;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class RealPty : public ::testing::Test {
 protected:
  RealPty() : manager_(std::make_unique<PtySessionManager>(dir_ / "tavo-mux", linux_pty_backend())) {}

  /// A plain POSIX shell in the test folder.
  HydratedTerminalSession open_sh(std::string_view conn, std::uint16_t num,
                                  const std::shared_ptr<EventLog>& events, PtyOpenParams p = {}) {
    if (!p.shell) p.shell = "/bin/sh";
    if (!p.cwd) p.cwd = dir_.path().string();
    p.env.emplace("ENV", "");
    p.env.emplace("LC_ALL", "C.UTF-8");
    auto r = manager_->open_terminal(conn, num, std::move(p), events);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HydratedTerminalSession{};
  }

  void type(std::string_view conn, std::uint16_t num, std::string_view text) {
    const auto r = manager_->write_by_term_num(conn, num, bytes_of(text));
    EXPECT_TRUE(r) << r.error();
  }

  std::optional<Summary> summary(std::string_view term_id) {
    return pty_test::find_summary(*manager_, term_id);
  }
  bool wait_summary(std::string_view term_id, const std::function<bool(const Summary&)>& pred) {
    return pty_test::wait_summary(*manager_, term_id, pred);
  }

  ::tavo::test::TempDir dir_{"tavo-realpty"};
  std::unique_ptr<PtySessionManager> manager_;
};

TEST_F(RealPty, RunsAShellWithItsSizeDirectoryAndEnvironment) {
  auto events = std::make_shared<EventLog>();
  PtyOpenParams p;
  p.env = {{"GREETING", "hi there"}};
  p.cols = 90;
  p.rows = 30;
  const auto h = open_sh("c", 1, events, p);
  EXPECT_EQ(h.summary.shell, "/bin/sh");
  EXPECT_EQ(h.summary.cwd, dir_.path().string());
  EXPECT_GT(h.summary.pid, 1u);

  type("c", 1, "echo \"[$GREETING|$TAVO_IN_MUX|$TERM]\"; pwd; stty size\n");
  EXPECT_TRUE(events->wait_for_output(1, "[hi there|1|xterm-256color]"));
  EXPECT_TRUE(events->wait_for_output(1, dir_.path().string() + "\r\n30 90\r\n")) << *events->output(1);

  ASSERT_TRUE(manager_->resize_by_term_num("c", 1, 120, 40, 0, 0));
  type("c", 1, "stty size\n");
  EXPECT_TRUE(events->wait_for_output(1, "40 120\r\n")) << *events->output(1);
  EXPECT_EQ(summary(h.summary.term_id)->cols, 120);

  // UTF-8 both ways, and a line long enough to span several reads and packets.
  type("c", 1, "printf '\\303\\251t\\303\\251 %s\\n' $(seq 1 20000 | tail -n 1)\n");
  EXPECT_TRUE(events->wait_for_output(1, "\xc3\xa9t\xc3\xa9 20000"));
  type("c", 1, "seq 1 30000 | tr -d '\\n'; echo\n");
  EXPECT_TRUE(events->wait_for_output(1, "2999930000\r\n"));
  EXPECT_TRUE(events->output(1)) << "offsets stay contiguous";
}

TEST_F(RealPty, SignalsReachTheForegroundJob) {
  auto events = std::make_shared<EventLog>();
  const std::string id = open_sh("c", 1, events).summary.term_id;
  // The prompt set on the job's line shows when the shell is back from the interrupt: a
  // line typed while it still handles it may be thrown away with the interrupted one.
  const auto prompted = [](const std::vector<PtyOutboundEvent>& all) {
    std::string text;
    for (const auto* o : EventLog::of<PtyOutboundEvent::Output>(all))
      if (o->term_num == 1) text.append(o->bytes.begin(), o->bytes.end());
    return text.find("tavo-prompt> ") != std::string::npos;
  };
  type("c", 1, "PS1='tavo-''prompt> '; sleep 30\n");  // the echo of the typed line differs
  // The probe sees the job in front of the shell.
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.foreground_cmd == "sleep"; }));
  EXPECT_EQ(summary(id)->state, "running_task");
  ASSERT_TRUE(manager_->signal_by_term_num("c", 1, 1));  // interrupt
  ASSERT_TRUE(events->wait_until(prompted)) << events->output(1).value_or("");
  type("c", 1, "echo \"after-$?\"\n");
  EXPECT_TRUE(events->wait_for_output(1, "after-130")) << events->output(1).value_or("");
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.state == "idle_shell"; }));
  EXPECT_EQ(manager_->signal_by_term_num("c", 1, 9).error(), "unknown terminal signal code 9");
}

TEST_F(RealPty, AnInterruptReachesTheJobAndNotTheShellBehindIt) {
  // Bash runs its interrupt trap when it hears the interrupt itself, never for a job that
  // the interrupt ended: a shell that heard it would also drop a line begun meanwhile.
  TAVO_REQUIRE_PROGRAM(bash, "bash");
  auto events = std::make_shared<EventLog>();
  const std::string id = open_sh("c", 1, events, {.shell = bash}).summary.term_id;
  type("c", 1, "trap 'echo shell-''interrupted' INT; sleep 30\n");
  ASSERT_TRUE(wait_summary(id, [](const Summary& s) { return s.foreground_cmd == "sleep"; }));
  ASSERT_TRUE(manager_->signal_by_term_num("c", 1, 1));
  type("c", 1, "echo \"after-$?\"\n");
  ASSERT_TRUE(events->wait_for_output(1, "after-130")) << events->output(1).value_or("");
  EXPECT_EQ(events->output(1).value_or("").find("shell-interrupted"), std::string::npos) << *events->output(1);
}

TEST_F(RealPty, ReportsHowTheProcessEnded) {
  struct Case {
    std::string_view name;
    std::string input;                // typed into the shell
    std::optional<std::uint8_t> signal;  // then sent
    std::int32_t code;
    std::string_view reason;
  };
  const Case cases[] = {
      {"exit status", "exit 3\n", std::nullopt, 3, "process exited with status 3"},
      {"killed", "", 3, 137, "process killed by signal 9"},
      {"hung up", "", 5, 129, "process killed by signal 1"},
  };
  std::uint16_t num = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<EventLog>();
    const std::string id = open_sh("c", num, events).summary.term_id;
    type("c", num, "echo re\"\"ady\n");  // the echo of the typed line differs
    ASSERT_TRUE(events->wait_for_output(num, "ready\r\n"));
    if (!c.input.empty()) type("c", num, c.input);
    if (c.signal) ASSERT_TRUE(manager_->signal_by_term_num("c", num, *c.signal));
    ASSERT_TRUE(events->wait_until([](const auto& ev) { return !EventLog::of<PtyOutboundEvent::Exited>(ev).empty(); }));
    const auto exited = events->all<PtyOutboundEvent::Exited>().at(0);
    EXPECT_EQ(exited.term_id, id);
    EXPECT_EQ(exited.term_num, num);
    EXPECT_EQ(exited.exit_code, c.code);
    EXPECT_EQ(exited.reason, c.reason);
    EXPECT_EQ(summary(id)->state, "exited");
    EXPECT_EQ(summary(id)->exit_code, c.code);
    ++num;
  }
  EXPECT_EQ(manager_->active_count(), 0u);
}

TEST_F(RealPty, ClosingEndsAndReapsTheProcess) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto events = std::make_shared<EventLog>();
    const auto h = open_sh("c", 1, events);
    type("c", 1, "echo u\"\"p\n");
    ASSERT_TRUE(events->wait_for_output(1, "up\r\n"));
    const auto pid = static_cast<pid_t>(h.summary.pid);
    ASSERT_TRUE(manager_->close_terminal(h.summary.term_id, force));
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;  // ended and reaped
      if (!gone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(manager_->list_terminals().empty());
  }
}

TEST_F(RealPty, RefusesWhatItCannotStart) {
  struct Case {
    std::string_view name;
    PtyOpenParams params;
    std::string error;
  };
  const Case cases[] = {
      {"unknown shell name", {.shell = "no-such-shell"}, "shell not found: no-such-shell"},
      {"shell path that is not a program", {.shell = "/etc/passwd"}, "shell not found: /etc/passwd"},
      {"relative shell path", {.shell = "bin/sh"}, "shell not found: bin/sh"},
      {"missing directory", {.cwd = "/no/such/dir"}, "terminal working directory '/no/such/dir' is not a directory"},
      {"bad variable name", {.env = {{"A=B", "x"}}}, "invalid environment variable name 'A=B'"},
      {"empty variable name", {.env = {{"", "x"}}}, "invalid environment variable name ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOpenParams p = c.params;
    if (!p.shell) p.shell = "/bin/sh";
    const auto r = manager_->open_terminal("c", 1, p, std::make_shared<EventLog>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(manager_->list_terminals().empty());
  // A shell named as in /etc/shells, and the directory given with a leading "~".
  PtyOpenParams p;
  p.shell = "sh";
  p.cwd = "~";
  auto r = manager_->open_terminal("c", 1, p, std::make_shared<EventLog>());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->summary.shell.ends_with("/sh"));
}

TEST_F(RealPty, AViewerThatComesBackCatchesUp) {
  auto first = std::make_shared<EventLog>();
  const std::string id = open_sh("c", 1, first).summary.term_id;
  type("c", 1, "echo o\"\"ne\n");
  ASSERT_TRUE(first->wait_for_output(1, "one\r\n")) << *first->output(1);
  const std::string seen = *first->output(1);

  // The connection drops; a persistent session would keep running, this one is kept
  // alive by a second viewer. Output goes on meanwhile.
  ASSERT_TRUE(manager_->attach_terminal("keeper", id, 1, 0, 0, std::nullopt, std::make_shared<EventLog>()));
  manager_->on_connection_disconnected("c");
  ASSERT_TRUE(manager_->write_by_term_id(id, bytes_of("printf '\\033[1mtwo\\033[0m\\n'\n")));
  ASSERT_TRUE(wait_summary(id, [&](const Summary&) {
    return manager_->read_by_term_id(id, false, seen.size())->text.find("two\n") != std::string::npos;
  }));

  // Back with the offset it had: exactly the bytes it missed.
  auto second = std::make_shared<EventLog>();
  const auto back = manager_->attach_terminal("c", id, 2, 0, 0, seen.size(), second);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->hydrate_mode, "delta");
  const std::string missed(back->payload.begin(), back->payload.end());
  const auto everything = manager_->attach_terminal("audit", id, 1, 0, 0, 0, std::make_shared<EventLog>());
  ASSERT_TRUE(everything);
  EXPECT_EQ(seen + missed, std::string(everything->payload.begin(), everything->payload.end()));
  EXPECT_NE(missed.find("\x1b[1mtwo\x1b[0m"), std::string::npos);

  // Without an offset it gets the screen, which draws what the session shows.
  const auto fresh = manager_->attach_terminal("other", id, 1, 0, 0, std::nullopt, std::make_shared<EventLog>());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->hydrate_mode, "vt_snapshot");
  VtScreenBuffer redrawn(fresh->summary.cols, fresh->summary.rows);
  redrawn.feed(std::span<const std::uint8_t>(fresh->payload));
  EXPECT_EQ(redrawn.render_plain_text(0), manager_->read_by_term_id(id, true, std::nullopt)->text);
  EXPECT_NE(redrawn.render_plain_text(0).find("two"), std::string::npos);

  // New output reaches the returned viewer from where its catch-up ended.
  type("c", 2, "echo th\"\"ree\n");
  EXPECT_TRUE(second->wait_for_output(2, "three\r\n", 10s, back->summary.current_offset));
}

/// Runs `command` in tmux and in one of our terminals, both 80 x 24, sends both the same
/// keys step by step, and compares our session's screen (as a reconnecting viewer draws
/// it) with tmux's after each step.
class ScreensLikeTmux : public RealPty {
 protected:
  struct Step {
    std::string keys;   // bytes typed; empty for the first step
    std::string shown;  // text both screens show once the step is done
    bool at_top = false;  // shown is the screen's first line
  };

  void compare(const ::tavo::test::TmuxServer& tmux, std::string_view name, const std::string& command,
               const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    const std::string session = "s-" + std::string(name);
    const std::string line = "clear; " + command + "; exec cat";
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "-s", session, "-e",
                          "LC_ALL=C.UTF-8", "-c", dir_.path().string(), "sh", "-c", line}));
    auto events = std::make_shared<EventLog>();
    open_sh("c", 1, events);
    type("c", 1, "exec sh -c '" + line + "'\n");

    for (const Step& step : steps) {
      if (!step.keys.empty()) {
        type("c", 1, step.keys);
        std::vector<std::string> send{"send-keys", "-t", session, "-H"};
        for (unsigned char ch : step.keys) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", ch);
          send.push_back(hex);
        }
        ASSERT_TRUE(tmux.run(send));
      }
      std::string theirs, ours;
      bool same = false;
      // Nothing tells when a program has finished drawing: poll, bounded.
      for (int attempt = 0; attempt < 300 && !same; ++attempt) {
        theirs = tmux.screen(session);
        ours = our_screen();
        const std::size_t at = theirs.find(step.shown);
        same = at != std::string::npos && (!step.at_top || at == 0) && ours == theirs;
        if (!same) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(same) << "after " << step.shown << "\n--- tmux\n" << theirs << "\n--- ours\n" << ours;
    }
    manager_->close_all_terminals(true);
  }

  /// The screen a viewer attaching now (without an offset) draws.
  std::string our_screen() {
    const auto list = manager_->list_terminals();
    if (list.empty()) return {};
    const auto a = manager_->attach_terminal("look", list[0].term_id, 1, 0, 0, std::nullopt,
                                             std::make_shared<EventLog>());
    if (!a) return {};
    VtScreenBuffer screen(a->summary.cols, a->summary.rows);
    screen.feed(std::span<const std::uint8_t>(a->payload));
    (void)manager_->detach_terminal("look", list[0].term_id);
    return screen.render_plain_text(0);
  }
};

TEST_F(ScreensLikeTmux, ListingsAndAnEditor) {
  TAVO_REQUIRE_PROGRAM(tmux_path, "tmux");
  TAVO_REQUIRE_PROGRAM(vi_path, "vi");
  ::tavo::test::TmuxServer tmux(tmux_path, dir_ / "tmux.sock");
  for (int i = 0; i < 30; ++i) ::tavo::test::put_file(dir_ / ("file-" + std::to_string(100 + i)), "x");
  fs::create_directories(dir_ / "folder");
  std::string source;
  for (int i = 0; i < 50; ++i) source += "line " + std::to_string(i) + " of the sample\n";
  ::tavo::test::put_file(dir_ / "sample.txt", source);

  compare(tmux, "ls", "ls -C --color=always; printf \"\\033[7m%s\\033[0m\\n\" done", {{"", "done"}});
  compare(tmux, "vi", "vi -u NONE -i NONE -N -n sample.txt",
          {{"", "line 0 of"},
           {":set number\r", "  1 line 0"},
           {"Go", "-- INSERT --"},
           {"typed at the end\x1b", "typed at the end"},
           {"gg\x04", " 12 line 11", true}});
}

}  // namespace
}  // namespace tavo::remote::pty
