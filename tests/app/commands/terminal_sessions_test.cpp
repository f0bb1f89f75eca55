// The terminal session commands over real sessions. Against the state's own local host
// (platform "linux") a real shell is opened, listed, renamed, detached, attached again
// with its output going on, and closed, all through the web shell's invoke path, and the
// host's environment report, access verdicts and co-view refusal come back as it gave
// them. Against our host server whose requests a test scripts, every request the commands
// send is checked field by field, and every answer form and the session's terminal cache
// are driven at will.

#include "app/commands/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/commands/live_shell.hpp"
#include "app/connected_state_fixture.hpp"
#include "json/writer.hpp"
#include "remote/client/terminals.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_handler.hpp"
#include "remote/ws/base64.hpp"
#include "support/host_fake_backend.hpp"

// A namespace of its own: the app tests are compiled several files to a unit.
namespace tavo::app::commands::terminal_sessions_test {
namespace {

using namespace std::chrono_literals;
namespace client = remote::client;
namespace pm = proto::messages;
namespace srv = remote::server;
using proto::records::RemoteTerminalSummary;

constexpr const char* kLocal = "local-host";
constexpr const char* kScripted = "scripted-host";

// Our host's request handling replaced by a script: every request is kept, and each is
// answered with the reply the test set for its method.
class ScriptedRequests final : public srv::HostRequestHandler {
 public:
  void answer(std::string_view method, pm::TrpRpcMessage reply) {
    std::lock_guard guard(mu_);
    replies_[std::string(method)] = std::move(reply);
  }
  std::vector<pm::TrpRpcRequest> seen() const {
    std::lock_guard guard(mu_);
    return seen_;
  }

  boost::asio::awaitable<srv::RequestOutcome> handle_request(pm::TrpRpcRequest& request, std::optional<std::uint64_t>,
                                                             srv::RequestContext) override {
    srv::RequestOutcome out;
    {
      std::lock_guard guard(mu_);
      seen_.push_back(request);
      const auto it = replies_.find(std::string(pm::request_method(request)));
      out.replies.push_back(it != replies_.end() ? it->second
                                                 : srv::error_reply("unsupported_request", "not scripted"));
    }
    co_return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, pm::TrpRpcMessage> replies_;
  std::vector<pm::TrpRpcRequest> seen_;
};

RemoteTerminalSummary summary(std::string term_id, std::optional<std::string> title = std::nullopt) {
  RemoteTerminalSummary s;
  s.term_id = std::move(term_id);
  s.custom_title = std::move(title);
  s.shell = "/bin/sh";
  s.state = "idle_shell";
  s.cols = 80;
  s.rows = 24;
  return s;
}

std::string json_of(const RemoteTerminalSummary& s) {
  std::string text;
  json::write_record_text(text, s);
  return text;
}
std::string json_of(const std::vector<RemoteTerminalSummary>& list) {
  std::string text = "[";
  for (const auto& s : list) text += (text.size() > 1 ? "," : "") + json_of(s);
  return text + "]";
}

class TerminalSessions : public test::ConnectedStateFixture {
 protected:
  // The fixture's state, with a local host that has terminals.
  void SetUp() override {
    build_state("linux");
    handles_->set_state(state_);
  }
  void TearDown() override {
    shell_.reset();
    local_.reset();
    scripted_.reset();
    shutdown_->set(true);
    test::ConnectedStateFixture::TearDown();
  }

  // The answer as JSON text, or "ERR " and the error text.
  std::string run(std::string_view name, boost::json::object payload) {
    if (!rt_) rt_ = std::move(Runtime::create(2, "terminal-sessions-test").value());
    return test::answer_text(
        test::run_async_command(*dispatcher_, name, boost::json::serialize(payload), rt_->executor()));
  }
  std::string run_on(std::string_view name, std::string_view host, boost::json::object more = {}) {
    more["hostId"] = host;
    more["targetId"] = "display-0";
    return run(name, std::move(more));
  }

  void connect_local() {
    local_ = connect();
    put_client(kLocal, local_);
  }

  // Our host server answering by `script_`, its session registered as kScripted.
  void connect_scripted() {
    if (!rt_) rt_ = std::move(Runtime::create(2, "terminal-sessions-test").value());
    auto backend = std::make_shared<test::FakeHostBackend>();
    backend->identity.host_id = kScripted;
    backend->pin = kPin;
    backend->remote_terminal = true;
    srv::HostServerOptions options;
    options.request_handler = script_;
    Runtime::Enter enter(rt_.get());
    const auto port = srv::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown_, std::move(options));
    if (!port) throw std::runtime_error(port.error());
    client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = "127.0.0.1:" + std::to_string(*port);
    r.client_name = "Terminal Sessions Test";
    r.client_platform = "linux";
    r.secret.emplace(kPin);
    auto session = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(r)));
    if (!session) throw std::runtime_error(session.error());
    scripted_ = *session;
    put_client(kScripted, scripted_);
  }

  test::LiveShell& shell() {
    if (!shell_) shell_ = std::make_unique<test::LiveShell>(rt_->executor(), dispatcher_);
    return *shell_;
  }
  // The page's call through the shell: the JSON answer, or "ERR " and the error text.
  std::string invoke(std::string_view name, boost::json::object payload) {
    const auto r = shell().invoke(name, boost::json::serialize(payload));
    return r.status == 200 ? r.body : "ERR " + r.body;
  }
  std::string invoke_local(std::string_view name, boost::json::object more = {}) {
    more["hostId"] = kLocal;
    more["targetId"] = "display-0";
    return invoke(name, std::move(more));
  }
  // Polls a local terminal through the shell until its output since the call holds `text`.
  std::string local_output_until(std::uint16_t term_num, std::string_view text) {
    std::string seen;
    (void)test::eventually([&] {
      const auto view = boost::json::parse(invoke("poll_remote_terminal_output", {{"hostId", kLocal}, {"termNum", term_num}}));
      const auto bytes = remote::ws::base64_decode(view.at("data_base64").as_string()).value();
      seen.append(bytes.begin(), bytes.end());
      return seen.find(text) != std::string::npos;
    });
    return seen;
  }

  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
  std::shared_ptr<ScriptedRequests> script_ = std::make_shared<ScriptedRequests>();
  std::shared_ptr<client::TrpRemoteClient> local_, scripted_;
  std::unique_ptr<test::LiveShell> shell_;
};

// ---- A real shell behind the state's own local host, through the page's invoke path ----

TEST_F(TerminalSessions, ARealShellLivesThroughOpenListRenameDetachAttachAndClose) {
  connect_local();

  // A size below and above the limits reaches the host held to them.
  const auto opened = boost::json::parse(invoke_local(
      "open_remote_terminal", {{"customTitle", "build"}, {"shell", "/bin/sh"}, {"cols", 0}, {"rows", 1000},
                               {"cwd", dir_.path().string()}, {"persistent", true}})).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : opened) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "term_num", "hydrate_mode", "payload_base64"}));
  const auto& first = opened.at("summary").as_object();
  const std::string term_id(first.at("term_id").as_string());
  EXPECT_EQ(first.at("cols").as_int64(), 20);
  EXPECT_EQ(first.at("rows").as_int64(), 200);
  EXPECT_EQ(first.at("custom_title").as_string(), "build");
  const auto first_num = static_cast<std::uint16_t>(opened.at("term_num").as_int64());

  EXPECT_EQ(invoke("write_remote_terminal", {{"hostId", kLocal}, {"termNum", first_num}, {"text", "echo first-$((6*7))\n"}}),
            "null");
  EXPECT_NE(local_output_until(first_num, "first-42").find("first-42"), std::string::npos);

  // The host's list, in the page's form and in the session's cache.
  const auto listed = boost::json::parse(invoke_local("list_remote_terminals")).as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].at("term_id").as_string(), term_id);
  ASSERT_EQ(local_->cached_terminals().size(), 1U);
  EXPECT_EQ(local_->cached_terminals()[0].term_id, term_id);

  const auto renamed =
      boost::json::parse(invoke_local("rename_remote_terminal", {{"termId", term_id}, {"customTitle", "deploy"}}));
  EXPECT_EQ(renamed.as_array().at(0).at("custom_title").as_string(), "deploy");
  EXPECT_EQ(local_->cached_terminals().at(0).custom_title, "deploy");
  // Without a title the host clears it.
  const auto cleared = boost::json::parse(invoke_local("rename_remote_terminal", {{"termId", term_id}}));
  const auto& untitled = cleared.as_array().at(0).as_object();
  EXPECT_TRUE(!untitled.contains("custom_title") || untitled.at("custom_title").is_null()) << cleared;
  EXPECT_FALSE(local_->cached_terminals().at(0).custom_title);

  // Detached, the shell goes on running on the host.
  const auto detached = boost::json::parse(invoke_local("detach_remote_terminal", {{"termId", term_id}})).as_array();
  ASSERT_EQ(detached.size(), 1U);
  EXPECT_EQ(detached[0].at("term_id").as_string(), term_id);
  EXPECT_NE(detached[0].at("state").as_string(), "exited");

  // Attached again without an offset: the screen as it stands, with the earlier output.
  const auto again = boost::json::parse(
      invoke_local("attach_remote_terminal", {{"termId", term_id}, {"cols", 20}, {"rows", 200}})).as_object();
  EXPECT_EQ(again.at("hydrate_mode").as_string(), "vt_snapshot");
  const auto screen = remote::ws::base64_decode(again.at("payload_base64").as_string()).value();
  EXPECT_NE(std::string(screen.begin(), screen.end()).find("first-42"), std::string::npos);
  const auto second_num = static_cast<std::uint16_t>(again.at("term_num").as_int64());

  // Output continues on the new terminal number.
  EXPECT_EQ(invoke("write_remote_terminal", {{"hostId", kLocal}, {"termNum", second_num}, {"text", "echo second-$((6*8))\n"}}),
            "null");
  EXPECT_NE(local_output_until(second_num, "second-48").find("second-48"), std::string::npos);

  // From the offset the host reports now, an attach continues where the view stands.
  const auto now_listed = boost::json::parse(invoke_local("list_remote_terminals")).as_array();
  const auto offset = now_listed.at(0).at("current_offset").as_int64();
  const auto delta = boost::json::parse(invoke_local(
      "attach_remote_terminal", {{"termId", term_id}, {"cols", 20}, {"rows", 200}, {"knownOffset", offset}}));
  EXPECT_EQ(delta.at("hydrate_mode").as_string(), "delta");

  EXPECT_EQ(invoke_local("close_remote_terminal", {{"termId", term_id}}), "[]");
  EXPECT_TRUE(local_->cached_terminals().empty());
}

TEST_F(TerminalSessions, TheLocalHostReportsItsEnvironmentAndJudgesCredentials) {
  connect_local();
  const auto env = boost::json::parse(invoke_local("check_remote_terminal_environment")).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : env) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target_id", "ready", "mux_backend", "mux_version", "available_shells",
                                            "default_shell", "user_logged_in", "screen_locked", "access_verified",
                                            "supports_local_co_view", "os_platform", "hint"}));
  EXPECT_EQ(env.at("target_id").as_string(), "display-0");
  EXPECT_TRUE(env.at("ready").as_bool());
  EXPECT_EQ(env.at("mux_backend").as_string(), "linux-pty");
  EXPECT_TRUE(env.at("mux_version").is_null());
  EXPECT_FALSE(env.at("available_shells").as_array().empty());
  EXPECT_FALSE(env.at("default_shell").as_string().empty());
  EXPECT_TRUE(env.at("user_logged_in").as_bool());
  EXPECT_FALSE(env.at("screen_locked").as_bool());
  EXPECT_TRUE(env.at("access_verified").as_bool());
  EXPECT_FALSE(env.at("supports_local_co_view").as_bool());
  EXPECT_EQ(env.at("os_platform").as_string(), "linux");
  EXPECT_TRUE(env.at("hint").is_null());

  // A wrong credential is an answer, not a failure; the host's PIN is accepted.
  EXPECT_EQ(invoke_local("verify_remote_terminal_access", {{"credential", "135790"}}),
            R"({"target_id":"display-0","verified":false,"attempts_used":1,"max_attempts":5,"message":"TERM_VERIFY_FAILED"})");
  EXPECT_EQ(invoke_local("verify_remote_terminal_access", {{"credential", kPin}, {"unlockDesktop", true}}),
            R"({"target_id":"display-0","verified":true,"attempts_used":0,"max_attempts":5,"message":"verified"})");

  // This build's Linux host cannot show a terminal on its own screen.
  const auto opened = on_runtime(client::open_terminal(*local_, "display-0", std::nullopt, "/bin/sh",
                                                       dir_.path().string(), 80, 24, false, false));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(invoke_local("open_remote_local_terminal_co_view", {{"termId", opened->summary.term_id}}),
            "ERR terminal_co_view_failed: local terminal co-viewing is unavailable on this host");
  EXPECT_EQ(invoke_local("open_remote_local_terminal_co_view", {{"termId", "t-missing"}}),
            "ERR terminal_co_view_failed: terminal session 't-missing' not found");
}

TEST_F(TerminalSessions, RefusalsComeBackUnchanged) {
  connect_local();
  put_client("gone-host", connect());
  state_->clients->find("gone-host")->disconnect();
  struct Case {
    std::string_view command;
    std::string payload;
    std::string answer;
  };
  const Case kCases[] = {
      {"list_remote_terminals", R"({"hostId":"nobody","targetId":"display-0"})",
       "ERR host 'nobody' is not connected"},
      {"close_remote_terminal", R"({"hostId":"gone-host","targetId":"display-0","termId":"t"})",
       "ERR host 'gone-host' disconnected"},
      {"open_remote_terminal", R"({"hostId":"local-host","targetId":"display-0","rows":24})",
       "ERR invalid args `cols` for command `open_remote_terminal`: command open_remote_terminal missing required key "
       "cols"},
      {"attach_remote_terminal", R"({"hostId":"local-host","targetId":"display-0","termId":"t","cols":80,"rows":65536})",
       "ERR invalid args `rows` for command `attach_remote_terminal`: invalid value: integer `65536`, expected u16"},
      {"verify_remote_terminal_access", R"({"hostId":"local-host","targetId":"display-0","credential":null})",
       "ERR invalid args `credential` for command `verify_remote_terminal_access`: invalid type: null, expected a "
       "string"},
      {"attach_remote_terminal", R"({"hostId":"local-host","targetId":"display-0","termId":"t-missing","cols":80,"rows":24})",
       "ERR terminal_attach_failed: terminal session 't-missing' not found"},
      {"rename_remote_terminal", R"({"hostId":"local-host","targetId":"display-0","termId":"t-missing"})",
       "ERR terminal_rename_failed: terminal session 't-missing' not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(test::answer_text(test::run_async_command(*dispatcher_, c.command, c.payload, rt_->executor())),
              c.answer);
  }

  // With terminals switched off on the host, its own texts reach the page.
  state_->agent_host->set_terminal_and_mcp_options({.allow_remote_terminal = false});
  const std::string refused = "ERR scope_denied: TERMINAL_DISABLED: 被控端已关闭远程终端访问权限";
  EXPECT_EQ(run_on("open_remote_terminal", kLocal, {{"cols", 80}, {"rows", 24}}), refused);
  EXPECT_EQ(run_on("open_remote_local_terminal_co_view", kLocal, {{"termId", "t"}}), refused);
  EXPECT_EQ(run_on("check_remote_terminal_environment", kLocal), refused);
}

// ---- What the commands send and how they take every answer, against a scripted host ----

pm::TrpRpcRequest open_request(std::uint16_t cols, std::uint16_t rows, bool persistent) {
  pm::req::OpenTerminal r;
  r.target_id = "display-0";
  r.cols = cols;
  r.rows = rows;
  r.persistent = persistent;
  return r;
}

TEST_F(TerminalSessions, SendsWhatThePageAskedWithItsDefaultsAndTakesEachAnswer) {
  connect_scripted();
  const pm::TrpRpcMessage attached =
      pm::evt::TerminalAttached{"display-0", summary("t-1"), 3, "vt_snapshot", "aGk="};
  const std::string attached_answer =
      R"({"summary":)" + json_of(summary("t-1")) + R"(,"term_num":3,"hydrate_mode":"vt_snapshot","payload_base64":"aGk="})";
  const pm::TrpRpcMessage list = pm::evt::TerminalsSnapshot{"display-0", {summary("t-1", "a"), summary("t-2")}};
  const std::string list_answer = json_of({summary("t-1", "a"), summary("t-2")});
  pm::req::OpenTerminal all_given = std::get<pm::req::OpenTerminal>(open_request(400, 6, false));
  all_given.custom_title = "tools";
  all_given.shell = "/bin/bash";
  all_given.cwd = "/tmp";
  pm::evt::TerminalEnvironment bare_env;
  bare_env.target_id = "display-0";
  bare_env.ready = true;
  bare_env.mux_backend = "tmux";
  bare_env.default_shell = "/bin/sh";
  bare_env.user_logged_in = true;
  bare_env.os_platform = "linux";

  struct Case {
    std::string_view command;
    boost::json::object more;  // beside hostId and targetId
    pm::TrpRpcMessage reply;
    pm::TrpRpcRequest sent;
    std::string answer;  // a text ending in "..." is the start of the answer
  };
  const Case kCases[] = {
      {"open_remote_terminal", {{"cols", 0}, {"rows", 1000}}, attached, open_request(20, 200, true), attached_answer},
      {"open_remote_terminal",
       {{"cols", 400}, {"rows", 6}, {"persistent", false}, {"customTitle", "tools"}, {"shell", "/bin/bash"}, {"cwd", "/tmp"}},
       attached, all_given, attached_answer},
      {"open_remote_terminal", {{"cols", 80}, {"rows", 24}, {"persistent", nullptr}}, attached,
       open_request(80, 24, true), attached_answer},
      {"attach_remote_terminal", {{"termId", "t-1"}, {"cols", 10}, {"rows", 300}},
       pm::evt::TerminalAttached{"display-0", summary("t-1"), 9, "vt_snapshot", "not base64!"},
       pm::req::AttachTerminal{"display-0", "t-1", 20, 200, std::nullopt},
       R"({"summary":)" + json_of(summary("t-1")) + R"(,"term_num":9,"hydrate_mode":"vt_snapshot","payload_base64":""})"},
      {"attach_remote_terminal", {{"termId", "t-1"}, {"cols", 80}, {"rows", 24}, {"knownOffset", 18446744073709551615ULL}},
       pm::evt::TerminalAttached{"display-0", summary("t-1"), 9, "delta", "b2s="},
       pm::req::AttachTerminal{"display-0", "t-1", 80, 24, 18446744073709551615ULL},
       R"({"summary":)" + json_of(summary("t-1")) + R"(,"term_num":9,"hydrate_mode":"delta","payload_base64":"b2s="})"},
      {"list_remote_terminals", {}, list, pm::req::ListTerminals{"display-0"}, list_answer},
      {"list_remote_terminals", {}, pm::evt::ActionOk{"list_terminals", "x"}, pm::req::ListTerminals{"display-0"},
       "ERR unexpected list_terminals reply: ..."},
      {"rename_remote_terminal", {{"termId", "t-1"}}, list, pm::req::RenameTerminal{"display-0", "t-1", std::nullopt},
       list_answer},
      {"rename_remote_terminal", {{"termId", "t-1"}, {"customTitle", " a "}}, list,
       pm::req::RenameTerminal{"display-0", "t-1", " a "}, list_answer},
      {"close_remote_terminal", {{"termId", "t-2"}}, list, pm::req::CloseTerminal{"display-0", "t-2", true}, list_answer},
      {"close_remote_terminal", {{"termId", "t-2"}, {"forceKill", false}}, list,
       pm::req::CloseTerminal{"display-0", "t-2", false}, list_answer},
      {"close_remote_terminal", {{"termId", "t-2"}, {"forceKill", true}}, list,
       pm::req::CloseTerminal{"display-0", "t-2", true}, list_answer},
      {"detach_remote_terminal", {{"termId", "t-2"}}, attached, pm::req::DetachTerminal{"display-0", "t-2"},
       "ERR unexpected detach_terminal reply: ..."},
      {"check_remote_terminal_environment", {}, bare_env, pm::req::CheckTerminalEnvironment{"display-0"},
       R"({"target_id":"display-0","ready":true,"mux_backend":"tmux","mux_version":null,"available_shells":[],)"
       R"("default_shell":"/bin/sh","user_logged_in":true,"screen_locked":false,"access_verified":false,)"
       R"("supports_local_co_view":false,"os_platform":"linux","hint":null})"},
      {"check_remote_terminal_environment", {}, list, pm::req::CheckTerminalEnvironment{"display-0"},
       "ERR unexpected check_terminal_environment reply: ..."},
      {"verify_remote_terminal_access", {{"credential", " 2468 "}},
       pm::evt::TerminalAccessResult{"display-0", false, 2, 5, "TERM_VERIFY_FAILED"},
       pm::req::VerifyTerminalAccess{"display-0", " 2468 ", false},
       R"({"target_id":"display-0","verified":false,"attempts_used":2,"max_attempts":5,"message":"TERM_VERIFY_FAILED"})"},
      {"verify_remote_terminal_access", {{"credential", "x"}, {"unlockDesktop", nullptr}},
       pm::evt::TerminalAccessResult{"display-0", true, 0, 255, "verified"},
       pm::req::VerifyTerminalAccess{"display-0", "x", false},
       R"({"target_id":"display-0","verified":true,"attempts_used":0,"max_attempts":255,"message":"verified"})"},
      {"verify_remote_terminal_access", {{"credential", "x"}, {"unlockDesktop", true}}, list,
       pm::req::VerifyTerminalAccess{"display-0", "x", true}, "ERR unexpected verify_terminal_access reply: ..."},
      {"open_remote_local_terminal_co_view", {{"termId", "t-1"}},
       pm::evt::ActionOk{"open_local_terminal_co_view", ""}, pm::req::OpenLocalTerminalCoView{"display-0", "t-1"},
       R"("")"},
      {"open_remote_local_terminal_co_view", {{"termId", "t-1"}},
       pm::evt::ActionOk{"open_local_terminal_co_view", "opened in Terminal"},
       pm::req::OpenLocalTerminalCoView{"display-0", "t-1"}, R"("opened in Terminal")"},
      {"open_remote_local_terminal_co_view", {{"termId", "t-1"}},
       srv::error_reply("terminal_co_view_failed", "no display"), pm::req::OpenLocalTerminalCoView{"display-0", "t-1"},
       "ERR terminal_co_view_failed: no display"},
      {"open_remote_local_terminal_co_view", {{"termId", "t-1"}}, attached,
       pm::req::OpenLocalTerminalCoView{"display-0", "t-1"}, "ERR unexpected open_local_terminal_co_view reply: ..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + boost::json::serialize(c.more));
    script_->answer(pm::request_method(c.sent), c.reply);
    const std::string got = run_on(c.command, kScripted, c.more);
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    const auto seen = script_->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.sent) << pm::request_method(seen.back());
  }
}

TEST_F(TerminalSessions, TheSessionKeepsTheLastListWithAttachedTerminalsUpserted) {
  connect_scripted();
  const auto set = [&](std::string_view method, pm::TrpRpcMessage reply) { script_->answer(method, std::move(reply)); };
  const auto attach = [&](const RemoteTerminalSummary& s) {
    set("attach_terminal", pm::evt::TerminalAttached{"display-0", s, 1, "vt_snapshot", ""});
    return run_on("attach_remote_terminal", kScripted, {{"termId", s.term_id}, {"cols", 80}, {"rows", 24}});
  };
  // A host that only acknowledges a detach leaves the page the list as the session knows it.
  const auto detach_acknowledged = [&] {
    set("detach_terminal", pm::evt::ActionOk{"detach_terminal", "t-x"});
    return run_on("detach_remote_terminal", kScripted, {{"termId", "t-x"}});
  };
  EXPECT_EQ(detach_acknowledged(), "[]");

  set("list_terminals", pm::evt::TerminalsSnapshot{"display-0", {summary("t-a"), summary("t-b")}});
  EXPECT_EQ(run_on("list_remote_terminals", kScripted), json_of({summary("t-a"), summary("t-b")}));

  // Not in the list: appended; there already: replaced where it stands.
  ASSERT_FALSE(attach(summary("t-c")).starts_with("ERR"));
  EXPECT_EQ(detach_acknowledged(), json_of({summary("t-a"), summary("t-b"), summary("t-c")}));
  ASSERT_FALSE(attach(summary("t-b", "renamed")).starts_with("ERR"));
  EXPECT_EQ(detach_acknowledged(), json_of({summary("t-a"), summary("t-b", "renamed"), summary("t-c")}));

  // A failed command leaves it as it was.
  set("list_terminals", pm::evt::ActionOk{"list_terminals", ""});
  EXPECT_TRUE(run_on("list_remote_terminals", kScripted).starts_with("ERR unexpected list_terminals reply: "));
  set("close_terminal", srv::error_reply("terminal_close_failed", "busy"));
  EXPECT_EQ(run_on("close_remote_terminal", kScripted, {{"termId", "t-a"}}), "ERR terminal_close_failed: busy");
  EXPECT_EQ(detach_acknowledged(), json_of({summary("t-a"), summary("t-b", "renamed"), summary("t-c")}));

  // A detach the host answers with its list replaces it whole.
  set("detach_terminal", pm::evt::TerminalsSnapshot{"display-0", {summary("t-c")}});
  EXPECT_EQ(run_on("detach_remote_terminal", kScripted, {{"termId", "t-a"}}), json_of(std::vector{summary("t-c")}));
  EXPECT_EQ(scripted_->cached_terminals(), std::vector<RemoteTerminalSummary>{summary("t-c")});

  // Environment, access and co-view leave the list alone.
  set("check_terminal_environment", pm::evt::TerminalEnvironment{});
  set("verify_terminal_access", pm::evt::TerminalAccessResult{});
  set("open_local_terminal_co_view", pm::evt::ActionOk{});
  EXPECT_FALSE(run_on("check_remote_terminal_environment", kScripted).starts_with("ERR"));
  EXPECT_FALSE(run_on("verify_remote_terminal_access", kScripted, {{"credential", "x"}}).starts_with("ERR"));
  EXPECT_EQ(run_on("open_remote_local_terminal_co_view", kScripted, {{"termId", "t-c"}}), R"("")");
  EXPECT_EQ(scripted_->cached_terminals(), std::vector<RemoteTerminalSummary>{summary("t-c")});
}

}  // namespace
}  // namespace tavo::app::commands::terminal_sessions_test
