// Terminal requests and one-shot commands through a real session: a phone host without
// terminals, a desktop host with a real terminal manager, the screen-lock verification and
// its count in the host's brute-force guard.

#include <set>

#include <gtest/gtest.h>

#include "remote/pty/session_manager.hpp"
#include "remote/server/request_fixture.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;

msg::TrpRpcRequest exec(std::string command, std::vector<std::string> args, bool mcp = false) {
  msg::req::ExecCommand r;
  r.req_tag = "tag-1";
  r.target_id = "host";
  r.command = std::move(command);
  r.args = std::move(args);
  r.mcp_origin = mcp;
  return r;
}
msg::TrpRpcRequest verify(std::string credential) {
  return msg::req::VerifyTerminalAccess{"host", std::move(credential), false};
}

TEST_F(RequestTest, PhoneHostsAnswerTerminalRequestsWithTheirRefusals) {
  files_->identity.platform = "ios";
  ASSERT_TRUE(start_host());
  const auto said = talk({
      {exec("true", {})},
      {req(msg::req::CheckTerminalEnvironment{"host"})},
      {req(msg::req::OpenLocalTerminalCoView{"host", "t1"})},
      {req(msg::req::ListTerminals{"host"})},
      {req(msg::req::OpenTerminal{"host"})},
      {req(msg::req::AttachTerminal{"host", "t1"})},
      {req(msg::req::DetachTerminal{"host", "t1"})},
      {req(msg::req::RenameTerminal{"host", "t1", std::string("x")})},
      {req(msg::req::CloseTerminal{"host", "t1", true})},
  });
  ASSERT_EQ(said.size(), 9u);
  EXPECT_EQ(said[0].as<evt::Error>()->code, "PERM_TERMINAL_DISABLED");
  EXPECT_EQ(said[0].as<evt::Error>()->message, "被控端未开启远程命令执行");
  auto* env = said[1].as<evt::TerminalEnvironment>();
  ASSERT_TRUE(env) << said[1].text;
  EXPECT_FALSE(env->ready);
  EXPECT_EQ(env->mux_backend, "disabled");
  EXPECT_EQ(env->os_platform, "ios");
  EXPECT_EQ(env->hint, "PERM_TERMINAL_DISABLED");
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(error_code_of(said[i]), "PERM_TERMINAL_DISABLED") << i;
  EXPECT_EQ(said[6].as<evt::ActionOk>()->action, "detach_terminal");
  EXPECT_EQ(said[6].as<evt::ActionOk>()->detail, "t1");
  for (int i : {7, 8}) EXPECT_EQ(said[i].as<evt::Error>()->message, "当前被控端不支持远程终端") << i;

  // A phone with the terminal switch on still runs no commands.
  files_->remote_terminal = true;
  const auto phone = talk({{exec("true", {}), 1}});
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_EQ(phone[0].as<evt::Error>()->message, "PLATFORM_CAP_UNSUPPORTED: host shell execution unavailable on mobile OS");
  EXPECT_EQ(phone[0].req_id, 1u);
}

TEST_F(RequestTest, McpRefusalComesBeforeEverythingElse) {
  files_->mcp_denial = "PERM_MCP_DISABLED: terminal execution is off for agents";
  ASSERT_TRUE(start_host());
  msg::req::AttachTerminal attach{"host", "t1"};
  attach.mcp_origin = true;
  const auto said = talk({{exec("true", {}, true)},
                          {exec("true", {}, false)},
                          {req(attach)},
                          {req(msg::req::AttachTerminal{"host", "t1"})}});
  EXPECT_EQ(said.at(0).as<evt::Error>()->message, "PERM_MCP_DISABLED: terminal execution is off for agents");
  EXPECT_EQ(error_code_of(said.at(1)), "PERM_TERMINAL_DISABLED");
  EXPECT_EQ(said.at(2).as<evt::Error>()->message, "PERM_MCP_DISABLED: terminal execution is off for agents");
  EXPECT_EQ(error_code_of(said.at(3)), "PERM_TERMINAL_DISABLED");

  // The refusal keeps the code its text begins with.
  const std::string denial = "MCP_SCOPE_DENIED: scope 'terminal_exec' is not granted on the controlled host";
  files_->locked([&] { files_->mcp_denial = denial; });
  const auto scoped = talk({{exec("true", {}, true)}, {req(attach)}, {req(msg::req::OpenTerminal{.target_id = "host", .mcp_origin = true})}});
  for (const auto& s : scoped) {
    EXPECT_EQ(error_code_of(s), "MCP_SCOPE_DENIED") << s.text;
    EXPECT_EQ(s.as<evt::Error>()->message, denial);
  }
}

TEST_F(RequestTest, CommandsRunOnDesktopHostsAndAnswerLater) {
  files_->identity.platform = "linux";
  files_->remote_terminal = true;
  ASSERT_TRUE(start_host());
  const auto said = talk({{exec("printf", {"%s-%s", "a", "$(id)"}), 1}, {exec("/bin/sh", {"-c", "exit 3"}), 1}});
  ASSERT_EQ(said.size(), 2u);
  auto* out = said[0].as<evt::ExecCommandResult>();
  ASSERT_TRUE(out) << said[0].text;
  EXPECT_EQ(said[0].req_id, 1u);
  EXPECT_EQ(out->req_tag, "tag-1");
  EXPECT_EQ(out->stdout_text, "a-$(id)");
  EXPECT_EQ(said[1].as<evt::ExecCommandResult>()->exit_code, 3);
  auto activity = files_->locked([&] { return files_->activity; });
  EXPECT_EQ(std::count(activity.begin(), activity.end(), "exec_command"), 2);
}

// A peer that starts twenty commands at once gets two run and eighteen refused, the host
// keeps answering it meanwhile, and the slots come back as the commands end.
TEST_F(RequestTest, ASessionRunsAtMostTwoCommandsAtOnce) {
  files_->identity.platform = "linux";
  files_->remote_terminal = true;
  ASSERT_TRUE(start_host());
  TempDir flags("tavo-exec-limit");
  const auto go = flags / "go";
  msg::req::ExecCommand waiting;
  waiting.req_tag = "waiting";
  waiting.target_id = "host";
  waiting.command = "/bin/sh";
  waiting.args = {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; echo done", go.string()};
  waiting.timeout_ms = 120'000;

  std::vector<HostSaid> refused, ran;
  HostSaid answered, later;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    // The next event that answers a request (pushes are skipped).
    auto answer = [&](std::chrono::milliseconds limit) -> asio::awaitable<HostSaid> {
      for (int skipped = 0;; ++skipped) {
        HostSaid said = co_await c->next_event(limit);
        if (said.kind != HostSaid::Kind::event || said.req_id || skipped == 100) co_return said;
      }
    };
    for (std::uint64_t id = 1; id <= 20; ++id) {
      const bool sent = co_await c->send_request(msg::TrpRpcRequest(waiting), id);
      CO_ASSERT_TRUE(sent);
    }
    for (int i = 0; i < 18; ++i) refused.push_back(co_await answer(5s));
    const bool asked = co_await c->send_request(req(msg::req::CheckTerminalEnvironment{"host"}), 21);
    CO_ASSERT_TRUE(asked);
    answered = co_await answer(5s);
    put_file(go, "");
    for (int i = 0; i < 2; ++i) ran.push_back(co_await answer(60s));
    const bool again = co_await c->send_request(exec("true", {}), 22);
    CO_ASSERT_TRUE(again);
    later = co_await answer(60s);
  });

  ASSERT_EQ(refused.size(), 18u);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    auto* e = refused[i].as<evt::Error>();
    ASSERT_TRUE(e) << refused[i].text;
    EXPECT_EQ(e->code, "SESSION_LIMIT");
    EXPECT_EQ(e->message, "SESSION_LIMIT: at most 2 commands run at once on a connection");
    EXPECT_EQ(refused[i].req_id, i + 3);
  }
  EXPECT_EQ(answered.req_id, 21u);
  EXPECT_TRUE(answered.as<evt::TerminalEnvironment>()) << answered.text;
  ASSERT_EQ(ran.size(), 2u);
  std::set<std::uint64_t> ran_ids;
  for (const auto& r : ran) {
    auto* out = r.as<evt::ExecCommandResult>();
    ASSERT_TRUE(out) << r.text;
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_text, "done\n");
    if (r.req_id) ran_ids.insert(*r.req_id);
  }
  EXPECT_EQ(ran_ids, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(later.req_id, 22u);
  EXPECT_TRUE(later.as<evt::ExecCommandResult>()) << later.text;
}

TEST_F(RequestTest, LockedScreensNeedVerificationWhichCountsAgainstGuessing) {
  files_->identity.platform = "linux";
  files_->remote_terminal = true;
  files_->lock_state = srv::HostLockState{true, true};
  TempDir mux("tavo-mux-test");
  files_->pty = std::make_shared<remote::pty::PtySessionManager>(mux.path() / "tavo-mux",
                                                                 remote::pty::linux_pty_backend());
  ASSERT_TRUE(start_host());
  msg::req::OpenTerminal open;
  open.target_id = "host";
  open.shell = "/bin/sh";
  open.cols = 80;
  open.rows = 24;
  const auto said = talk({
      {req(open)},
      {exec("true", {})},
      {verify("wrong")},
      {verify("unlock-me")},
      {req(open)},
      {req(open)},
      {req(msg::req::ListTerminals{"host"})},
  });
  ASSERT_EQ(said.size(), 7u);
  EXPECT_EQ(error_code_of(said[0]), "HOST_SCREEN_LOCKED");
  EXPECT_EQ(error_code_of(said[1]), "HOST_SCREEN_LOCKED");
  auto* failed = said[2].as<evt::TerminalAccessResult>();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->verified);
  EXPECT_EQ(failed->attempts_used, 1);
  EXPECT_EQ(failed->max_attempts, 5);
  EXPECT_EQ(failed->message, "TERM_VERIFY_FAILED");
  EXPECT_EQ(said[3].as<evt::TerminalAccessResult>()->message, "verified");
  auto* first = said[4].as<evt::TerminalAttached>();
  auto* second = said[5].as<evt::TerminalAttached>();
  ASSERT_TRUE(first && second) << said[4].text << said[5].text;
  EXPECT_EQ(first->term_num, 1);
  EXPECT_EQ(second->term_num, 2);
  EXPECT_EQ(said[6].as<evt::TerminalsSnapshot>()->sessions.size(), 2u);

  // Wrong credentials count in the host's guard like wrong PINs: with the first session's
  // failure, the fifth one locks the host, so the next guesses are not even checked, and
  // a new controller with the right PIN is locked out too.
  const int checks_before = files_->credential_checks.load();
  std::vector<Step> guesses;
  for (int i = 0; i < 6; ++i) guesses.push_back({verify("guess" + std::to_string(i))});
  const auto tries = talk(guesses);
  ASSERT_EQ(tries.size(), 6u);
  EXPECT_EQ(tries[3].as<evt::TerminalAccessResult>()->attempts_used, 4);
  EXPECT_EQ(tries[3].as<evt::TerminalAccessResult>()->message, "TERM_VERIFY_FAILED");
  EXPECT_EQ(tries[4].as<evt::TerminalAccessResult>()->message, "TERM_VERIFY_RATE_LIMITED");
  EXPECT_EQ(tries[5].as<evt::TerminalAccessResult>()->message, "TERM_VERIFY_RATE_LIMITED");
  EXPECT_EQ(files_->credential_checks.load() - checks_before, 4);
  std::vector<HostSaid> locked_out;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    HelloOptions o;
    o.pin = "424242";
    const bool sent = co_await c->send_request(c->hello(o), 0);
    CO_ASSERT_TRUE(sent);
    HostSaid reply = co_await c->next_event();
    locked_out.push_back(reply);
  });
  ASSERT_EQ(locked_out.size(), 1u);
  EXPECT_EQ(error_code_of(locked_out[0]), "rate_limited");
}

}  // namespace
}  // namespace tavo::test
