#include "remote/server/command_exec.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "remote/server/path_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::server {
namespace {

namespace msg = proto::messages;
using namespace std::chrono_literals;

msg::req::ExecCommand cmd(std::string command, std::vector<std::string> args = {}) {
  msg::req::ExecCommand r;
  r.req_tag = "t1";
  r.target_id = "host";
  r.command = std::move(command);
  r.args = std::move(args);
  return r;
}

msg::evt::ExecCommandResult run_ok(const msg::req::ExecCommand& r, const ExecLimits& limits = {}) {
  auto out = run_exec_command(r, limits);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *out : msg::evt::ExecCommandResult{};
}

// Whether a process is gone (or only waits to be reaped by its new parent) within 30 s.
bool process_ended(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether a file appears within a minute.
bool appears(const std::filesystem::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CommandExec, RunsArgumentVectorsWithoutAShell) {
  struct Case {
    msg::req::ExecCommand req;
    std::optional<std::int32_t> exit_code;
    std::string out, err;
  };
  auto with_stdin = cmd("cat");
  with_stdin.stdin_text = std::string("line one\nline two");
  auto big_stdin = cmd("wc", {"-c"});
  big_stdin.stdin_text = std::string(300000, 'x');  // more than a pipe holds at once
  const Case cases[] = {
      {cmd("true"), 0, "", ""},
      {cmd("false"), 1, "", ""},
      {cmd("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}), 7, "out\n", "err\n"},
      // Arguments reach the program as they are: no expansion, no second command.
      {cmd("echo", {"$(id)", ";", "rm", "-rf", "*"}), 0, "$(id) ; rm -rf *\n", ""},
      {cmd("printf", {"%s|", "a b", "\"q\""}), 0, "a b|\"q\"|", ""},
      {with_stdin, 0, "line one\nline two", ""},
      {big_stdin, 0, "300000\n", ""},
      {cmd("/bin/sh", {"-c", "kill -TERM $$"}), std::nullopt, "", ""},
      {cmd("printf", {"\\377A"}), 0, "\xEF\xBF\xBD" "A", ""},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.command + (c.req.args.empty() ? "" : " " + c.req.args[0]));
    const auto r = run_ok(c.req);
    EXPECT_EQ(r.req_tag, "t1");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

TEST(CommandExec, NamedShellsMustBeLoginShells) {
  auto via_shell = cmd("echo \"$1-$2\"; echo $0", {"a b", "c"});
  via_shell.shell = "sh";
  const auto r = run_ok(via_shell);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_text.starts_with("a b-c\n")) << r.stdout_text;

  tavo::test::TempDir dir("tavo-shells");
  test::put_file(dir / "shells", "# comment\n/bin/sh\n  /usr/bin/no-such-shell\nrelative/sh\n");
  EXPECT_EQ(resolve_exec_shell("sh", (dir / "shells").string()), "/bin/sh");
  EXPECT_EQ(resolve_exec_shell(" /bin/sh ", (dir / "shells").string()), "/bin/sh");
  for (std::string_view refused : {"python3", "/usr/bin/python3", "no-such-shell", "relative/sh", ""}) {
    SCOPED_TRACE(refused);
    auto got = resolve_exec_shell(refused, (dir / "shells").string());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("INVALID_ARGUMENT: ")) << got.error();
  }
}

TEST(CommandExec, TimeOutKillsTheWholeProcessGroup) {
  // A loaded machine may not have run the shell as far as its background child before a
  // short time-out: that run says nothing of the group, so a longer one is tried.
  auto r = cmd("/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"});
  msg::evt::ExecCommandResult out;
  for (std::uint64_t timeout_ms : {300, 2'000, 8'000}) {
    r.timeout_ms = timeout_ms;
    out = run_ok(r);
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.exit_code.has_value());
    EXPECT_LT(out.duration_ms, timeout_ms + 10'000u);
    if (!out.stdout_text.empty()) break;
  }
  ASSERT_FALSE(out.stdout_text.empty()) << "the shell never started its background child";
  const pid_t background = std::stoi(out.stdout_text);
  EXPECT_TRUE(process_ended(background)) << background;
}

TEST(CommandExec, BackgroundChildrenDoNotHoldTheAnswer) {
  ExecLimits limits;
  limits.drain_after_exit = 100ms;
  const auto out = run_ok(cmd("/bin/sh", {"-c", "sleep 30 & echo $!"}), limits);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_LT(out.duration_ms, 10'000u);
  EXPECT_TRUE(process_ended(std::stoi(out.stdout_text)));
}

TEST(CommandExec, OutputIsCappedPerStream) {
  auto r = cmd("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero >&2"});
  r.max_output_bytes = 1000;
  const auto out = run_ok(r);
  EXPECT_EQ(out.exit_code, 0);  // the command ran to its end; the excess was dropped
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.stdout_text, std::string(1000, 'a'));
  EXPECT_EQ(out.stderr_text.size(), 10u);

  ExecLimits small;
  small.max_output_bytes = 16;
  r.max_output_bytes = 1u << 30;  // asking for more than the host allows gets the host's cap
  EXPECT_EQ(run_ok(r, small).stdout_text.size(), 16u);

  // A flood larger than one wake-up reads is still read to its end under the default cap.
  const auto flood = run_ok(cmd("head", {"-c", "5000000", "/dev/zero"}));
  EXPECT_EQ(flood.exit_code, 0);
  EXPECT_TRUE(flood.truncated);
  EXPECT_EQ(flood.stdout_text.size(), 1u << 20);
}

TEST(CommandExec, SuppliedEnvironmentCannotSteerLoading) {
  auto r = cmd("env");
  r.env = {{"LD_PRELOAD", "/tmp/evil.so"}, {"LD_LIBRARY_PATH", "/tmp"}, {"BASH_ENV", "/tmp/x"},
           {"DYLD_INSERT_LIBRARIES", "x"}, {"BASH_FUNC_ls%%", "() { id; }"}, {"TAVO_FOO", "bar baz"},
           {"A=B", "c"}};
  const auto out = run_ok(r);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stdout_text.find("TAVO_FOO=bar baz\n"), std::string::npos);
  for (std::string_view gone : {"LD_PRELOAD=", "LD_LIBRARY_PATH=/tmp", "BASH_ENV=", "DYLD_", "BASH_FUNC_", "A=B"})
    EXPECT_EQ(out.stdout_text.find(gone), std::string::npos) << gone;
  EXPECT_TRUE(is_allowed_exec_env_name("PATH"));
  EXPECT_FALSE(is_allowed_exec_env_name("LD_AUDIT"));
  EXPECT_FALSE(is_allowed_exec_env_name(""));
}

TEST(CommandExec, WorkingDirectoryAndStartFailures) {
  tavo::test::TempDir dir("tavo-exec-cwd");
  auto r = cmd("pwd");
  r.cwd = " " + dir.path().string() + " ";
  EXPECT_EQ(run_ok(r).stdout_text, dir.path().string() + "\n");

  struct Bad {
    msg::req::ExecCommand req;
    std::string_view code;
  };
  auto missing_cwd = cmd("pwd");
  missing_cwd.cwd = (dir / "nope").string();
  auto bad_shell = cmd("id");
  bad_shell.shell = "python3";
  const Bad bad[] = {
      {cmd("no-such-program-tavo"), "EXEC_START_FAILED"},
      {cmd("/no/such/program"), "EXEC_START_FAILED"},
      {cmd(""), "INVALID_ARGUMENT"},
      {missing_cwd, "INVALID_ARGUMENT"},
      {bad_shell, "INVALID_ARGUMENT"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.req.command);
    auto got = run_exec_command(b.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(error_code(got.error()), b.code) << got.error();
  }
}

TEST(CommandExec, PhonesAnswerThatTheyCannotRunCommands) {
  for (std::string_view platform : {"ios", "android", "harmony"}) {
    const auto reply = exec_platform_refusal(platform);
    ASSERT_TRUE(reply.has_value()) << platform;
    const auto* e = std::get_if<msg::evt::Error>(&*reply);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "PLATFORM_CAP_UNSUPPORTED");
    EXPECT_EQ(e->message, "PLATFORM_CAP_UNSUPPORTED: host shell execution unavailable on mobile OS");
  }
  for (std::string_view platform : {"linux", "macos", "windows"}) EXPECT_FALSE(exec_platform_refusal(platform));
  const auto linux_reply = exec_command_reply(run_exec_command(cmd("true")));
  ASSERT_TRUE(std::holds_alternative<msg::evt::ExecCommandResult>(linux_reply));
  const auto failed = exec_command_reply(run_exec_command(cmd("no-such-program-tavo")));
  ASSERT_TRUE(std::holds_alternative<msg::evt::Error>(failed));
  EXPECT_EQ(std::get<msg::evt::Error>(failed).code, "EXEC_START_FAILED");
}

// Commands wait on the runtime, not on pool threads: with eight of them running, a blocking
// job still finds a free thread, and no command had to end to make room for it.
TEST(CommandExec, RunningCommandsLeaveTheBlockingPoolFree) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  tavo::test::TempDir dir("tavo-exec-pool");
  constexpr int kCommands = 8;
  std::array<SessionCommands, kCommands / SessionCommands::kMaxRunning> sessions;
  std::atomic<int> ended{0};
  std::vector<std::promise<Result<msg::evt::ExecCommandResult>>> results(kCommands);
  std::vector<std::future<Result<msg::evt::ExecCommandResult>>> answers;
  for (int i = 0; i < kCommands; ++i) {
    answers.push_back(results[i].get_future());
    auto slot = sessions[i / SessionCommands::kMaxRunning].try_take();
    ASSERT_TRUE(slot.has_value()) << i;
    auto r = cmd("/bin/sh", {"-c", "touch \"$0\"; exec sleep 300", (dir / std::to_string(i)).string()});
    r.timeout_ms = 600'000;
    (*rt)->spawn([](msg::req::ExecCommand r, SessionCommands::Slot slot, std::atomic<int>& ended,
                    std::promise<Result<msg::evt::ExecCommandResult>>& out) -> asio::awaitable<void> {
      auto got = co_await exec_command(std::move(r), {}, std::move(slot));
      ++ended;
      out.set_value(std::move(got));
    }(std::move(r), std::move(*slot), ended, results[i]));
  }
  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(appears(dir / std::to_string(i)));
  }

  std::promise<int> job;
  asio::post((*rt)->blocking_pool(), [&] { job.set_value(ended.load()); });
  auto job_done = job.get_future();
  ASSERT_EQ(job_done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(job_done.get(), 0);

  // The session's end kills what it still runs; each command then answers as killed.
  for (auto& s : sessions) s.end_session();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
    auto got = a.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->exit_code.has_value());
    EXPECT_FALSE(got->timed_out);
  }
  for (auto& s : sessions) EXPECT_TRUE(s.try_take().has_value());  // every slot came back
}

TEST(SessionCommands, AFewRunAtOnceAndSlotsComeBack) {
  SessionCommands commands;
  auto first = commands.try_take();
  auto second = commands.try_take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(commands.try_take());
  first.reset();
  auto again = commands.try_take();
  ASSERT_TRUE(again);
  EXPECT_FALSE(commands.try_take());
  // A command that starts after the session ended is refused its group's tracking, so
  // its caller kills it rather than leave it running.
  commands.end_session();
  EXPECT_FALSE(again->track(0x3fffffff));  // no such process: nothing to hit if tracked
}

}  // namespace
}  // namespace tavo::remote::server
