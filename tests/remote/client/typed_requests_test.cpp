// The typed request calls of a session (clipboard, keys, UI tree, targets, commands,
// displays, telemetry, snapshots, files, terminals) against a scripted host: the request
// each one sends, what it makes of the right answer, and how it fails on a wrong one.

#include <gtest/gtest.h>

#include <algorithm>

#include "proto/messages/text_form.hpp"
#include "proto/wire/input.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/typed_requests.hpp"
#include "request_test_support.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace rec = proto::records;

using Call = std::function<asio::awaitable<std::string>(TrpRemoteClient&)>;

struct Case {
  std::string name;
  Call call;
  pm::TrpRpcMessage reply;
  std::string expected;                 // the call's outcome, as outcome_text writes it
  std::vector<std::string> wire_has{};  // pieces of the request text
  std::vector<std::string> wire_lacks{};
};

pm::TrpRpcMessage clipboard(std::string text) { return pm::evt::ClipboardData{"display-0", std::move(text)}; }
pm::TrpRpcMessage action_ok(std::string detail) { return pm::evt::ActionOk{"done", std::move(detail)}; }

rec::RemoteTerminalSummary terminal(std::string id, std::uint16_t cols) {
  rec::RemoteTerminalSummary t;
  t.term_id = std::move(id);
  t.shell = "bash";
  t.cols = cols;
  t.rows = 24;
  t.state = "idle_shell";
  return t;
}

rec::RemoteFileEntry file_entry(std::string name) {
  return rec::RemoteFileEntry{name, "/home/" + name, false, 42, 1700000000000};
}

std::string unexpected(std::string_view prefix, const pm::TrpRpcMessage& reply) {
  return "error: " + std::string(prefix) + pm::event_text_form(reply);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::string ok = "ok";

  out.push_back({"get_clipboard", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await get_clipboard(c, "display-0"), [](auto& t) { return t; });
                 },
                 clipboard("hello"), "hello", {R"({"method":"get_clipboard","params":{"mcp_origin":false,"target_id":"display-0"},"req_id":)"}});
  out.push_back({"get_clipboard answered by action_ok",
                 [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await get_clipboard(c, "display-0"), [](auto& t) { return t; });
                 },
                 pm::evt::ActionOk{"x", "y"},
                 R"(error: unexpected GetClipboard reply: ActionOk { action: "x", detail: "y" })"});
  out.push_back({"set_clipboard", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await set_clipboard(c, "display-0", "new text"), [] { return std::string("ok"); });
                 },
                 action_ok(""), ok, {R"("text":"new text")"}});
  out.push_back({"send_key_combo", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await send_key_combo(c, "display-0", "ctrl+c"), [](auto& d) { return d; });
                 },
                 action_ok("pressed ctrl+c"), "pressed ctrl+c", {R"("combo":"ctrl+c")"}});
  const pm::TrpRpcMessage wrong_clip = clipboard("not a key reply");
  out.push_back({"send_key_combo answered by clipboard_data",
                 [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await send_key_combo(c, "display-0", "ctrl+c"), [](auto& d) { return d; });
                 },
                 wrong_clip, unexpected("unexpected SendKeyCombo reply: ", wrong_clip)});

  pm::evt::UiTreeSnapshot tree{"display-0", "Finder", 1920, 1080, {}, true};
  tree.nodes.resize(2);
  out.push_back({"inspect_ui_tree", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await inspect_ui_tree(c, "display-0", 4, 200, true, true), [](auto& t) {
                     return t.root_window + " " + std::to_string(t.nodes.size()) + " " + std::to_string(t.monitor_width) +
                            "x" + std::to_string(t.monitor_height) + (t.truncated ? " truncated" : "");
                   });
                 },
                 tree, "Finder 2 1920x1080 truncated",
                 {R"("clickable_only":true,"max_depth":4,"max_nodes":200,"mcp_origin":true)"}});

  pm::evt::TargetsSnapshot targets;
  targets.targets.resize(2);
  targets.targets[0].id = "display-1";
  targets.targets[1].id = "android-1";
  out.push_back({"refresh_targets", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   auto r = co_await refresh_targets(c);
                   // The cache holds the answer by the time the call returns.
                   const auto cached = c.cached_targets();
                   co_return outcome_text(r, [&](auto& t) {
                     return t.front().id + "," + t.back().id + " cached " + cached.front().id;
                   });
                 },
                 targets, "display-1,android-1 cached display-1", {R"({"method":"list_targets","req_id":)"}});
  const pm::TrpRpcMessage wrong_ok = action_ok("targets?");
  out.push_back({"refresh_targets answered by action_ok", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await refresh_targets(c), [](auto&) { return std::string("?"); });
                 },
                 wrong_ok, unexpected("unexpected response: ", wrong_ok)});

  // Apps: the list is the only answer list_apps takes; launching and readiness take any
  // final answer but an error, and write an absent orientation as null.
  pm::evt::AppsList apps{"android-1", {rec::RemoteAppEntry{"com.example.game", "Game", "2.1", true, "landscape", std::nullopt},
                                       rec::RemoteAppEntry{"com.example.notes", "Notes", "1", false, "portrait", "data:x"}}};
  const auto app_names = [](auto& list) {
    std::string names;
    for (const auto& a : list) names += a.package_name + (a.is_game ? "(game) " : " ");
    return names;
  };
  out.push_back({"list_apps", [app_names](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await list_apps(c, "android-1"), app_names);
                 },
                 apps, "com.example.game(game) com.example.notes ",
                 {R"({"method":"list_apps","params":{"target_id":"android-1"},"req_id":)"}});
  out.push_back({"list_apps of no apps", [app_names](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await list_apps(c, "android-1"), app_names);
                 },
                 pm::evt::AppsList{"android-1", {}}, ""});
  const pm::TrpRpcMessage apps_ok = action_ok("apps?");
  out.push_back({"list_apps answered by action_ok", [app_names](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await list_apps(c, "android-1"), app_names);
                 },
                 apps_ok, unexpected("unexpected response: ", apps_ok)});
  const auto done = [] { return std::string("ok"); };
  out.push_back({"launch_app answered by progress", [done](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await launch_app(c, "android-1", "com.example.game", true, std::nullopt),
                                          done);
                 },
                 pm::evt::AppLaunchProgress{"android-1", "com.example.game", "ready", 100}, ok,
                 {R"({"method":"launch_app","params":{"auto_start":true,"orientation":null,"package_name":"com.example.game","target_id":"android-1"},"req_id":)"}});
  out.push_back({"launch_app answered by a clipboard", [done](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await launch_app(c, "android-1", "p.q", false, "landscape"), done);
                 },
                 clipboard("whatever"), ok, {R"("auto_start":false,"orientation":"landscape")"}});
  out.push_back({"launch_app refused", [done](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await launch_app(c, "android-1", "p.q", true, std::nullopt), done);
                 },
                 pm::evt::Error{"launch_failed", "没有这个应用"}, "error: launch_failed: 没有这个应用"});
  out.push_back({"ensure_app_ready", [done](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await ensure_app_ready(c, "android-1", "p.q", std::nullopt), done);
                 },
                 action_ok("ready"), ok,
                 {R"({"method":"ensure_app_ready","params":{"orientation":null,"package_name":"p.q","target_id":"android-1"},"req_id":)"}});
  out.push_back({"ensure_app_ready with an orientation", [done](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await ensure_app_ready(c, "android-1", "p.q", "portrait"), done);
                 },
                 pm::evt::AppLaunchProgress{"android-1", "p.q", "ready", 100}, ok, {R"("orientation":"portrait")"}});

  pm::evt::ExecCommandResult exec{"echoed-tag", 3, false, "out", "err", true, 12};
  out.push_back({"exec_command_ext", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   pm::req::ExecCommand args;
                   args.target_id = "display-0";
                   args.command = "uname";
                   co_return outcome_text(co_await exec_command_ext(c, std::move(args)), [](auto& o) {
                     return o.stdout_text + "|" + o.stderr_text + "|" + std::to_string(o.exit_code.value_or(-1)) + "|" +
                            std::to_string(o.duration_ms) + "|" + (o.timed_out ? "timeout" : "") + "|" +
                            (o.truncated ? "truncated" : "");
                   });
                 },
                 exec, "out|err|3|12||truncated", {R"("command":"uname","mcp_origin":false,"req_tag":")"},
                 {R"("args")", R"("env")", R"("stdin")", R"("cwd")", R"("timeout_ms")"}});

  pm::evt::DisplayModes modes{"display-0", {2560, 1440}, {1920, 1080}, {}};
  modes.modes.resize(3);
  out.push_back({"list_display_modes", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await list_display_modes(c, "display-0"), [](auto& m) {
                     return std::to_string(m.current.first) + "x" + std::to_string(m.current.second) + " from " +
                            std::to_string(m.original.first) + " " + std::to_string(m.modes.size());
                   });
                 },
                 modes, "2560x1440 from 1920 3"});

  pm::evt::SystemTelemetry telemetry;
  telemetry.target_id = "display-0";
  telemetry.telemetry.hostname = "build-box";
  out.push_back({"get_system_telemetry", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await get_system_telemetry(c, "display-0"), [](auto& t) { return t.hostname; });
                 },
                 telemetry, "build-box"});
  out.push_back({"get_system_telemetry answered by an error", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await get_system_telemetry(c, "display-0"), [](auto& t) { return t.hostname; });
                 },
                 error_event("E_TEL", "no sensors"), "error: E_TEL: no sensors"});
  out.push_back({"sign_out_host_account", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await sign_out_host_account(c), [] { return std::string("ok"); });
                 },
                 action_ok("signed out"), ok, {R"({"method":"sign_out_host_account","req_id":)"}});
  const pm::TrpRpcMessage wrong_clip2 = clipboard("?");
  out.push_back({"sign_out_host_account answered by clipboard_data",
                 [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await sign_out_host_account(c), [] { return std::string("ok"); });
                 },
                 wrong_clip2, unexpected("unexpected signout reply: ", wrong_clip2)});

  pm::evt::ThumbnailFrame thumb{"display-0", 640, 360, "iVBORw0KGgo=", 0, 1080, 77, 0xABCDu};
  out.push_back({"capture_snapshot_png_ex", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   std::optional<rec::CropRect> no_crop;
                   co_return outcome_text(co_await capture_snapshot_png_ex(c, "display-0", 640, no_crop, false),
                                          [](auto& s) {
                                            return std::to_string(s.width) + "x" + std::to_string(s.height) + " of " +
                                                   std::to_string(s.source_width) + "x" +
                                                   std::to_string(s.source_height) + " #" +
                                                   std::to_string(s.frame_seq) + " " + s.png_base64;
                                          });
                 },
                 thumb, "640x360 of 640x1080 #77 iVBORw0KGgo=", {R"("max_width":640)"}, {R"("crop")"}});

  pm::evt::FilesList listing{"display-0", "/home", std::string("/"), {file_entry("a.txt"), file_entry("b.txt")}};
  out.push_back({"list_files without a path", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   std::optional<std::string> none;
                   co_return outcome_text(co_await list_files_with_origin(c, "display-0", none, false), [](auto& l) {
                     return l.current_path + " " + l.parent_path.value_or("-") + " " + std::to_string(l.entries.size());
                   });
                 },
                 listing, "/home / 2", {R"("mcp_origin":false,"path":null)"}});
  out.push_back({"list_files with a path, blanks kept", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   std::optional<std::string> path = " /tmp ";
                   co_return outcome_text(co_await list_files_with_origin(c, "display-0", path, true),
                                          [](auto& l) { return l.current_path; });
                 },
                 listing, "/home", {R"("mcp_origin":true,"path":" /tmp ")"}});
  out.push_back({"stat_file: exists but no entry", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await stat_file_with_origin(c, "display-0", "/x", false),
                                          [](auto& e) { return e ? e->name : std::string("none"); });
                 },
                 pm::evt::FileStat{"display-0", true, std::nullopt}, "none"});
  out.push_back({"stat_file: an entry although it does not exist", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await stat_file_with_origin(c, "display-0", "/x", false),
                                          [](auto& e) { return e ? e->name : std::string("none"); });
                 },
                 pm::evt::FileStat{"display-0", false, file_entry("x")}, "x"});
  const pm::TrpRpcMessage stat_wrong = action_ok("stat?");
  out.push_back({"stat_file answered by action_ok", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await stat_file_with_origin(c, "display-0", "/x", false),
                                          [](auto&) { return std::string("?"); });
                 },
                 stat_wrong, unexpected("unexpected StatFile reply: ", stat_wrong)});
  out.push_back({"create_dir", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await create_dir_with_origin(c, "display-0", "/new", true),
                                          [] { return std::string("ok"); });
                 },
                 action_ok("created"), ok, {R"({"method":"create_dir","params":{"mcp_origin":true,"path":"/new")"}});
  out.push_back({"delete_file answered by an error", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await delete_file_with_origin(c, "display-0", "/etc", false),
                                          [] { return std::string("ok"); });
                 },
                 error_event("forbidden", "forbidden: outside the file scope"), "error: forbidden: outside the file scope"});
  const pm::TrpRpcMessage delete_wrong = listing;
  out.push_back({"delete_file answered by files_list", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await delete_file_with_origin(c, "display-0", "/etc", false),
                                          [] { return std::string("ok"); });
                 },
                 delete_wrong, unexpected("unexpected DeleteFile reply: ", delete_wrong)});

  out.push_back({"open_terminal", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   std::optional<std::string> none;
                   co_return outcome_text(
                       co_await open_terminal(c, "display-0", none, none, none, 80, 24, true, false), [](auto& a) {
                         return a.summary.term_id + " #" + std::to_string(a.term_num) + " " + a.hydrate_mode + " " +
                                std::string(a.snapshot.begin(), a.snapshot.end());
                       });
                 },
                 pm::evt::TerminalAttached{"display-0", terminal("term-1", 80), 3, "vt_snapshot", "aGk="},
                 "term-1 #3 vt_snapshot hi", {R"("cols":80,"mcp_origin":false,"persistent":true,"rows":24)"},
                 {R"("env")", R"("shell")", R"("cwd")"}});
  out.push_back({"attach_terminal with a snapshot that is not base64", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await attach_terminal(c, "display-0", "term-1", 100, 30, 512),
                                          [](auto& a) {
                                            return a.summary.term_id + " " + std::to_string(a.summary.cols) +
                                                   " snapshot " + std::to_string(a.snapshot.size());
                                          });
                 },
                 pm::evt::TerminalAttached{"display-0", terminal("term-1", 100), 3, "delta", "%%%"},
                 "term-1 100 snapshot 0", {R"("known_offset":512)"}});
  pm::evt::TerminalsSnapshot two{"display-0", {terminal("term-1", 100), terminal("term-2", 80)}};
  out.push_back({"list_terminals", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await list_terminals(c, "display-0"),
                                          [](auto& l) { return std::to_string(l.size()); });
                 },
                 two, "2"});
  const pm::TrpRpcMessage close_wrong = action_ok("closed");
  out.push_back({"close_terminal answered by action_ok", [](TrpRemoteClient& c) -> asio::awaitable<std::string> {
                   co_return outcome_text(co_await close_terminal(c, "display-0", "term-1", true),
                                          [](auto& l) { return std::to_string(l.size()); });
                 },
                 close_wrong, unexpected("unexpected close_terminal reply: ", close_wrong), {R"("force_kill":true)"}});
  return out;
}

TEST(TypedRequests, EachCallSendsItsRequestAndTakesOnlyItsAnswer) {
  ClientHarness h;
  const auto all = cases();
  auto script = std::make_shared<std::deque<pm::TrpRpcMessage>>();
  for (const auto& c : all) script->push_back(c.reply);
  auto log = std::make_shared<HostLog>();
  auto hf = h.start(serve_requests(h.host(), "host-typed", reply_in_order(script), log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();

  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.run(c.call(**s)), c.expected);
    const auto texts = log->texts();
    ASSERT_EQ(texts.size(), i + 1);
    for (const auto& piece : c.wire_has) EXPECT_NE(texts[i].find(piece), std::string::npos) << texts[i];
    for (const auto& piece : c.wire_lacks) EXPECT_EQ(texts[i].find(piece), std::string::npos) << texts[i];
  }
  // The terminal cache follows the answers: attach replaced term-1 in place, the list
  // replaced the whole cache.
  const auto terminals = (*s)->cached_terminals();
  ASSERT_EQ(terminals.size(), 2U);
  EXPECT_EQ(terminals[0].term_id, "term-1");
  EXPECT_EQ(terminals[0].cols, 100);

  (*s)->disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

TEST(TypedRequests, CommandWaitFollowsTheCommandsOwnLimit) {
  struct Row {
    std::optional<std::uint64_t> timeout_ms;
    std::uint64_t wait_secs;
  };
  const Row rows[] = {{std::nullopt, 38}, {0, 10},      {2999, 10},      {3000, 11},
                      {302000, 310},    {999999999, 310}, {UINT64_MAX, 310}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.timeout_ms ? std::to_string(*r.timeout_ms) : "none");
    EXPECT_EQ(exec_command_timeout_secs(r.timeout_ms), r.wait_secs);
  }
}

TEST(TypedRequests, CommandTagsAreFreshAndTheAttachedCacheIsUpdatedInPlace) {
  ClientHarness h;
  auto log = std::make_shared<HostLog>();
  auto answer = [](FakeHostConn& conn, const pm::TrpRpcRequest& r,
                   std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    if (const auto* exec = std::get_if<pm::req::ExecCommand>(&r)) {
      const pm::TrpRpcMessage done = pm::evt::ExecCommandResult{exec->req_tag, 0, false, "", "", false, 1};
      co_return co_await conn.send_event(done, id);
    }
    const pm::TrpRpcMessage attached =
        pm::evt::TerminalAttached{"display-0", terminal(std::get<pm::req::OpenTerminal>(r).custom_title.value_or("?"),
                                                        std::get<pm::req::OpenTerminal>(r).cols),
                                  1, "vt_snapshot", ""};
    co_return co_await conn.send_event(attached, id);
  };
  auto hf = h.start(serve_requests(h.host(), "host-tags", answer, log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;

  for (int i = 0; i < 3; ++i) {
    pm::req::ExecCommand args;
    args.req_tag = "caller-tag";
    args.target_id = "display-0";
    args.command = "true";
    args.args = {"-x"};
    args.timeout_ms = 5000;
    ASSERT_TRUE(h.run(exec_command_ext(session, std::move(args))));
  }
  std::vector<std::string> tags;
  for (const auto& r : log->requests("exec_command")) tags.push_back(std::get<pm::req::ExecCommand>(r).req_tag);
  ASSERT_EQ(tags.size(), 3U);
  for (const auto& t : tags) {
    EXPECT_EQ(t.size(), 32U);
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << t;
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end()) << "a tag per call";

  // The front-end's open holds columns and rows to their ranges; the title names the
  // terminal here, so a second open with the same title replaces the cached entry.
  std::optional<std::string> none;
  std::optional<std::string> title = "term-a";
  std::optional<bool> default_persistent;
  auto first = h.run(open_remote_terminal_inner(session, "display-0", title, none, 10, 500, none, default_persistent));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->snapshot_base64, "");
  auto opened = log->requests("open_terminal");
  ASSERT_EQ(opened.size(), 1U);
  const auto& open = std::get<pm::req::OpenTerminal>(opened[0]);
  EXPECT_EQ(open.cols, 20);
  EXPECT_EQ(open.rows, 200);
  EXPECT_TRUE(open.persistent);
  EXPECT_FALSE(open.mcp_origin);
  std::optional<bool> keep_not = false;
  ASSERT_TRUE(h.run(open_remote_terminal_inner(session, "display-0", title, none, 500, 3, none, keep_not)));
  std::optional<std::string> other = "term-b";
  ASSERT_TRUE(h.run(open_remote_terminal_inner(session, "display-0", other, none, 80, 24, none, keep_not)));
  const auto cached = session.cached_terminals();
  ASSERT_EQ(cached.size(), 2U);
  EXPECT_EQ(cached[0].term_id, "term-a");
  EXPECT_EQ(cached[0].cols, 400) << "replaced in place";
  EXPECT_EQ(cached[1].term_id, "term-b");
  EXPECT_FALSE(std::get<pm::req::OpenTerminal>(log->requests("open_terminal")[1]).persistent);

  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

TEST(TypedRequests, PushedClipboardIsReadByStamp) {
  ClientHarness h;
  auto log = std::make_shared<HostLog>();
  // Each request is answered after one clipboard push of the host: "a", "a", "", "b".
  auto pushes = std::make_shared<std::deque<std::string>>(std::deque<std::string>{"a", "a", "", "b"});
  auto answer = [pushes](FakeHostConn& conn, const pm::TrpRpcRequest&,
                         std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    const pm::TrpRpcMessage push = clipboard(pushes->front());
    pushes->pop_front();
    TRY_CO_VOID(co_await conn.send_event(push));
    const pm::TrpRpcMessage reply = clipboard("asked");
    co_return co_await conn.send_event(reply, id);
  };
  auto hf = h.start(serve_requests(h.host(), "host-clip", answer, log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;
  using Seen = std::optional<std::pair<std::uint64_t, std::string>>;

  EXPECT_EQ(pushed_clipboard_since(session, 0), Seen{});
  EXPECT_EQ(h.run(get_clipboard(session, "display-0")).value_or(""), "asked") << "an answer is not a push";
  EXPECT_EQ(pushed_clipboard_since(session, 0), (Seen{{1, "a"}}));
  ASSERT_TRUE(h.run(get_clipboard(session, "display-0")));
  EXPECT_EQ(pushed_clipboard_since(session, 1), Seen{}) << "the same text keeps its stamp";
  ASSERT_TRUE(h.run(get_clipboard(session, "display-0")));
  EXPECT_EQ(session.pushed_clipboard().first, 2U);
  EXPECT_EQ(pushed_clipboard_since(session, 1), Seen{}) << "an empty text is never handed out";
  ASSERT_TRUE(h.run(get_clipboard(session, "display-0")));
  EXPECT_EQ(pushed_clipboard_since(session, 2), (Seen{{3, "b"}}));

  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

TEST(TypedRequests, ReleasingModifiersSendsInputFirstAndIgnoresTheAnswer) {
  ClientHarness h;
  auto log = std::make_shared<HostLog>();
  auto answer = [](FakeHostConn& conn, const pm::TrpRpcRequest&,
                   std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    const pm::TrpRpcMessage refused = error_event("unsupported", "no key combos here");
    co_return co_await conn.send_event(refused, id);
  };
  auto hf = h.start(serve_requests(h.host(), "host-release", answer, log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;

  session.held_inputs().modifiers.store(true);
  h.run(release_remote_modifiers(session, "display-0"));
  ASSERT_TRUE(log->wait_for([](const auto& texts, const auto&) { return texts.size() == 1; }));
  const auto combos = log->requests("send_key_combo");
  ASSERT_EQ(combos.size(), 1U);
  EXPECT_EQ(std::get<pm::req::SendKeyCombo>(combos[0]).combo, "release_all_modifiers");
  // The writer serves input first: the eight modifier releases and the release-all packet
  // are in before the request is.
  const auto packets = log->packets();
  ASSERT_EQ(packets.size(), 9U);
  for (std::size_t i = 0; i < 8; ++i) {
    auto key = proto::wire::TrpInputPacket::decode(packets[i]);
    ASSERT_TRUE(key);
    const auto& k = std::get<proto::wire::TrpInputPacket::HidKey>(key->value);
    EXPECT_EQ(k.usb_hid_usage, 0xE0 + i);
    EXPECT_FALSE(k.pressed);
  }
  EXPECT_EQ(packets[8], std::vector<std::uint8_t>{0x0A});
  EXPECT_FALSE(session.held_inputs().modifiers.load());

  session.disconnect();
  h.run(release_remote_modifiers(session, "display-0"));  // nothing to send to
  ASSERT_TRUE(ClientHarness::get(hf));
  EXPECT_EQ(log->texts().size(), 1U);
}

}  // namespace
}  // namespace tavo::remote::client
