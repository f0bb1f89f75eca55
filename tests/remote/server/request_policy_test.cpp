// The policy every request declares, held against the host's answers over a real session:
// one row per request with the scope and the agent gate it must have, sent again and again
// with one scope denied, one agent right withheld, a terminal switch off or the screen
// locked, so that a request declared with another scope or gate answers otherwise than its
// row says.

#include <array>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "remote/server/request_fixture.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;

// What the host's screen lock holds back.
enum class Lock {
  none,
  agents,             // an agent's request: a logged-in user and an unlocked screen
  everyone,           // every request: both, one answer
  login_then_screen,  // every request: both, no user answered as such
  screen,             // every request: an unlocked screen
};

constexpr std::string_view kView = "desktop_view", kControl = "desktop_control", kFiles = "file_transfer",
                           kTerminal = "terminal_exec";
constexpr std::string_view kScopeCode = "MCP_SCOPE_DENIED", kCoded = "PERM_MCP_DISABLED";
constexpr std::string_view kTerminalsOff = "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host";
constexpr std::string_view kCommandsOff = "被控端未开启远程命令执行";
constexpr std::string_view kLoopbackOff =
    "PERM_TERMINAL_DISABLED: remote terminal and loopback tunnels are disabled on host";
constexpr std::string_view kForwardingOff =
    "PERM_TERMINAL_DISABLED: remote terminal and TCP port forwarding are disabled on host";
constexpr std::string_view kLocked = "HOST_SCREEN_LOCKED", kNoUser = "HOST_USER_NOT_LOGGED_IN";

// One request as an agent sends it (where the request can say so) and what the host must
// ask of it before serving it.
struct Row {
  msg::TrpRpcRequest request;
  std::string_view scope;         // none when empty
  std::string_view second_scope;  // admits it as well
  std::string_view right;         // the agent right it asks
  std::string_view power_right;   // admits it as well (it asks the host to sleep)
  std::string_view right_code;    // what a withheld right answers
  std::string_view switch_off;    // what the terminal switch off answers
  bool forwarding = false;        // needs the host's TCP forwarding on
  Lock lock = Lock::none;
};

std::vector<Row> rows() {
  using namespace msg::req;
  ExecCommand exec;
  exec.req_tag = "tag";
  exec.target_id = "t";
  exec.command = "true";
  exec.mcp_origin = true;
  UploadPackageInit upload;
  upload.upload_id = "bad/id";
  upload.target_id = "t";
  upload.mcp_origin = true;
  const auto terminal_gate = [](msg::TrpRpcRequest r) {
    return Row{.request = std::move(r), .scope = kTerminal, .right = kTerminal, .right_code = kCoded,
               .switch_off = kTerminalsOff, .lock = Lock::login_then_screen};
  };
  return {
      {.request = req(ListTargets{})},
      {.request = req(StartTarget{"t"}), .scope = kControl},
      {.request = req(StopTarget{"t"}), .scope = kControl},
      {.request = req(CloneTarget{"t"}), .scope = kControl},
      {.request = req(SubscribeStream{"t", 30}), .scope = kView},
      {.request = req(UnsubscribeStream{})},
      {.request = req(ListApps{"t"}), .scope = kView},
      {.request = req(LaunchApp{"t", "com.example.app"}), .scope = kControl},
      {.request = req(EnsureAppReady{"t", "com.example.app"}), .scope = kControl},
      {.request = req(upload), .scope = kFiles, .right = "file_write", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(UploadPackageChunk{"none", 0, ""}), .scope = kFiles},
      // Gated by the upload it commits (ACommitIsGatedByItsOwnUpload), not by itself.
      {.request = req(UploadPackageCommit{"none"}), .scope = kFiles},
      {.request = req(ListFiles{"t", std::nullopt, true}),
       .scope = kFiles, .right = "file_read", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(CreateDir{"t", "made-here", true}),
       .scope = kFiles, .right = "file_write", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(DeleteFile{"t", "missing", true}),
       .scope = kFiles, .right = "file_write", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(StatFile{"t", "missing", true}),
       .scope = kFiles, .right = "file_read", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(DownloadFileInit{"d", "t", "missing", true}),
       .scope = kFiles, .right = "file_read", .right_code = kCoded, .lock = Lock::agents},
      {.request = req(DownloadFileChunk{"none", 0, 16}), .scope = kFiles},
      {.request = req(DownloadFileClose{"none"}), .scope = kFiles},
      {.request = req(SetBlackoutKeepAwake{"t", false}), .scope = kControl},
      {.request = req(GetClipboard{"t", true}), .scope = kControl, .right = "screen_capture", .right_code = kScopeCode},
      {.request = req(SetClipboard{"t", "x", true}), .scope = kControl, .right = "gui_input", .right_code = kScopeCode},
      {.request = req(CaptureThumbnail{.target_id = "t", .max_width = 200, .mcp_origin = true}),
       .scope = kView, .right = "screen_capture", .right_code = kScopeCode},
      {.request = req(InspectUiTree{.target_id = "t", .mcp_origin = true}),
       .scope = kView, .right = "screen_capture", .right_code = kScopeCode},
      {.request = req(SetStreamQuality{"t", proto::records::StreamQualityPreset::Auto})},
      {.request = req(SendKeyCombo{"t", "lock_screen", true}),
       .scope = kControl, .right = "gui_input", .right_code = kScopeCode},
      {.request = req(SendKeyCombo{"t", "sleep", true}),
       .scope = kControl, .right = "gui_input", .power_right = kTerminal, .right_code = kScopeCode},
      {.request = req(SetAutoClipboard{false}), .scope = kControl},
      {.request = req(SetCursorCapture{"t", false})},
      {.request = req(SignOutHostAccount{}), .scope = kControl},
      {.request = req(ListDisplayModes{"t"}), .scope = kView},
      {.request = req(SetDisplayResolution{"t", 0, 0}), .scope = kControl},
      {.request = req(CreateVirtualDisplay{1280, 720, 60}), .scope = kControl},
      {.request = req(RemoveVirtualDisplay{"t"}), .scope = kControl},
      {.request = req(CheckTerminalEnvironment{"t"}), .scope = kTerminal},
      {.request = req(OpenLocalTerminalCoView{"t", "term-1"}), .scope = kTerminal, .switch_off = kTerminalsOff},
      {.request = req(ListTerminals{"t"}), .scope = kTerminal, .switch_off = kTerminalsOff, .lock = Lock::screen},
      terminal_gate(req(OpenTerminal{.target_id = "t", .mcp_origin = true})),
      terminal_gate(req(AttachTerminal{.target_id = "t", .term_id = "term-1", .mcp_origin = true})),
      {.request = req(DetachTerminal{"t", "term-1"}), .scope = kTerminal},
      {.request = req(RenameTerminal{"t", "term-1", std::string("x")}), .scope = kTerminal},
      {.request = req(CloseTerminal{"t", "term-1", false}), .scope = kTerminal},
      {.request = req(exec), .scope = kTerminal, .right = kTerminal, .right_code = kCoded, .switch_off = kCommandsOff,
       .lock = Lock::everyone},
      {.request = req(GetSystemTelemetry{"t"}), .scope = kView, .second_scope = kTerminal},
      {.request = req(OpenLoopbackTunnel{.tunnel_id = "lb", .target_id = "t", .remote_loopback_port = 1,
                                         .mcp_origin = true}),
       .scope = kTerminal, .right = kTerminal, .right_code = kCoded, .switch_off = kLoopbackOff,
       .lock = Lock::everyone},
      {.request = req(LoopbackTunnelWrite{"lb", "", true}), .scope = kTerminal},
      {.request = req(CloseLoopbackTunnel{"lb"}), .scope = kTerminal},
      {.request = req(OpenTcpTunnel{.stream_id = 0, .target_id = "t", .remote_host = "127.0.0.1", .remote_port = 9,
                                    .mcp_origin = true}),
       .scope = kTerminal, .right = kTerminal, .right_code = kCoded, .switch_off = kForwardingOff,
       .forwarding = true, .lock = Lock::everyone},
      // Last: it opens the locked screen for the rest of its session.
      {.request = req(VerifyTerminalAccess{"t", "unlock-me", false}), .scope = kTerminal},
  };
}

/// The same request as the person at the controller sends it.
msg::TrpRpcRequest as_human(msg::TrpRpcRequest r) {
  std::visit(
      [](auto& a) {
        if constexpr (requires { a.mcp_origin; }) a.mcp_origin = false;
      },
      r);
  return r;
}

// What a round expects of one request: refused with `code` (and `message` where it is not
// empty), or answered with none of the round's watched codes.
struct Refusal {
  std::string code;
  std::string message;
};
using Expectation = std::function<std::optional<Refusal>(const Row&)>;

class RequestPolicyTest : public RequestTest {
 protected:
  /// Admits a controller and sends `requests` in turn (ids 1, 2, ...); answers, for each,
  /// the first event with its id (later answers of earlier requests and pushes are passed).
  std::vector<HostSaid> answers(const std::vector<msg::TrpRpcRequest>& requests) {
    std::vector<HostSaid> out;
    run([&]() -> asio::awaitable<void> {
      auto c = co_await admitted();
      CO_ASSERT_TRUE(c);
      std::uint64_t id = 0;
      for (const auto& r : requests) {
        const bool sent = co_await c->send_request(r, ++id);
        CO_ASSERT_TRUE(sent);
        HostSaid said;
        for (int passed = 0; passed < 200; ++passed) {
          said = co_await c->next_event(10s);
          if (said.kind != HostSaid::Kind::event || said.req_id == id) break;
        }
        out.push_back(std::move(said));
      }
    });
    return out;
  }

  /// Sends every row (as its agent, or as a person when `agent` is false), after
  /// `before` requests whose answers are not looked at, and holds each answer to `expect`.
  void round(std::string_view name, bool agent, const Expectation& expect, const std::set<std::string>& watched,
             const std::vector<msg::TrpRpcRequest>& before = {}) {
    SCOPED_TRACE(std::string(name) + (agent ? ", agent" : ", person"));
    const std::vector<Row> all = rows();
    std::vector<msg::TrpRpcRequest> requests = before;
    for (const Row& row : all) requests.push_back(agent ? row.request : as_human(row.request));
    const auto said = answers(requests);
    ASSERT_EQ(said.size(), requests.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const HostSaid& s = said[before.size() + i];
      SCOPED_TRACE(testing::Message() << "row " << i << " " << msg::request_method(all[i].request));
      ASSERT_EQ(s.kind, HostSaid::Kind::event) << s.text;
      const auto* e = s.as<evt::Error>();
      if (auto want = expect(all[i])) {
        ASSERT_TRUE(e) << s.text;
        EXPECT_EQ(e->code, want->code);
        if (!want->message.empty()) EXPECT_EQ(e->message, want->message);
      } else {
        EXPECT_FALSE(e && watched.contains(e->code)) << s.text;
      }
    }
  }
};

TEST(RequestPolicyTable, HoldsEveryRequestTheSessionHandsOn) {
  std::multiset<std::string_view> methods;
  for (const Row& row : rows()) methods.insert(msg::request_method(row.request));
  methods.erase("send_key_combo");  // twice in the table: a plain and a power combination
  std::multiset<std::string_view> all(msg::kRequestMethods.begin(), msg::kRequestMethods.end());
  all.erase("hello");
  all.erase("submit_auth");
  all.erase("send_key_combo");
  EXPECT_EQ(methods, all);
}

TEST_F(RequestPolicyTest, EachScopeDeniedAloneRefusesExactlyItsRequests) {
  ASSERT_TRUE(start_host());
  for (std::string_view denied : {kView, kControl, kFiles, kTerminal}) {
    files_->locked([&] {
      files_->denied_scopes = {std::string(denied)};
      files_->security_events.clear();
    });
    // A request with a second scope is admitted by either: one scope denied never refuses it.
    round(denied, true, [&](const Row& row) -> std::optional<Refusal> {
      if (row.scope != denied || !row.second_scope.empty()) return std::nullopt;
      return Refusal{"scope_denied", "SCOPE_DENIED: " + std::string(denied)};
    }, {"scope_denied"});
    // Each refusal is audited with the scope the request needs.
    std::size_t expected = 0;
    for (const Row& row : rows()) expected += row.scope == denied && row.second_scope.empty();
    std::size_t audited = 0;
    for (const auto& e : files_->locked([&] { return files_->security_events; })) {
      if (e.event != "scope_denied") continue;
      ++audited;
      EXPECT_TRUE(e.detail.starts_with("scope=" + std::string(denied) + " ")) << e.detail;
    }
    EXPECT_EQ(audited, expected) << denied;
  }
  files_->locked([&] {
    files_->denied_scopes = {std::string(kView), std::string(kControl), std::string(kFiles), std::string(kTerminal)};
  });
  round("every scope denied", true, [](const Row& row) -> std::optional<Refusal> {
    if (row.scope.empty()) return std::nullopt;
    // Both scopes asked, the refusal is the second's.
    const std::string_view last = row.second_scope.empty() ? row.scope : row.second_scope;
    return Refusal{"scope_denied", "SCOPE_DENIED: " + std::string(last)};
  }, {"scope_denied"});
}

TEST_F(RequestPolicyTest, EachAgentRightWithheldAloneRefusesExactlyItsRequests) {
  ASSERT_TRUE(start_host());
  const std::set<std::string> watched{std::string(kCoded), std::string(kScopeCode)};
  for (std::string_view right : {"file_read", "file_write", "screen_capture", "gui_input", "terminal_exec"}) {
    files_->locked([&] { files_->mcp_withheld = {std::string(right)}; });
    // A request with a power right is admitted by either: one right withheld never refuses it.
    round(right, true, [&](const Row& row) -> std::optional<Refusal> {
      if (row.right != right || !row.power_right.empty()) return std::nullopt;
      return Refusal{std::string(row.right_code), FilesHostBackend::withheld_text(right)};
    }, watched);
  }
  files_->locked([&] {
    files_->mcp_withheld = {"file_read", "file_write", "screen_capture", "gui_input", "terminal_exec"};
  });
  round("every right withheld", true, [](const Row& row) -> std::optional<Refusal> {
    if (row.right.empty()) return std::nullopt;
    // Both rights refused, the text is the last asked, the code the first right's.
    return Refusal{std::string(row.right_code),
                   FilesHostBackend::withheld_text(row.power_right.empty() ? row.right : row.power_right)};
  }, watched);
  // The rights are asked with the request's own origin: the person's requests pass.
  round("every right withheld", false, [](const Row&) { return std::optional<Refusal>(); }, watched);
}

TEST_F(RequestPolicyTest, TerminalSwitchesHoldBackExactlyTheirRequests) {
  ASSERT_TRUE(start_host());
  const std::set<std::string> watched{"PERM_TERMINAL_DISABLED", "PERM_TUNNEL_TARGET_BLOCKED"};
  round("terminals off", true, [](const Row& row) -> std::optional<Refusal> {
    if (row.switch_off.empty()) return std::nullopt;
    return Refusal{"PERM_TERMINAL_DISABLED", std::string(row.switch_off)};
  }, watched);
  files_->locked([&] {
    files_->remote_terminal = true;
    files_->tunnel_scope = "disabled";
  });
  round("forwarding off", true, [](const Row& row) -> std::optional<Refusal> {
    if (!row.forwarding) return std::nullopt;
    return Refusal{"PERM_TUNNEL_TARGET_BLOCKED",
                   "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host"};
  }, watched);
}

TEST_F(RequestPolicyTest, TheScreenLockHoldsBackWhatEachRequestDeclares) {
  files_->remote_terminal = true;
  ASSERT_TRUE(start_host());
  // The code each rule answers, by rule (none, agents, everyone, login then screen, screen);
  // a person's requests pass the rule that holds back agents only.
  struct Case {
    std::string_view name;
    std::optional<srv::HostLockState> state;
    bool verified;
    std::array<std::string_view, 5> code;
  };
  const Case cases[] = {
      {"locked", srv::HostLockState{true, true}, false, {"", kLocked, kLocked, kLocked, kLocked}},
      {"no user", srv::HostLockState{false, false}, false, {"", kLocked, kLocked, kNoUser, ""}},
      {"unknown", std::nullopt, false, {"", kLocked, kLocked, kNoUser, kLocked}},
      {"locked, verified", srv::HostLockState{true, true}, true, {"", "", "", "", ""}},
  };
  const std::set<std::string> watched{std::string(kLocked), std::string(kNoUser)};
  for (const Case& c : cases) {
    files_->locked([&] { files_->lock_state = c.state; });
    std::vector<msg::TrpRpcRequest> before;
    if (c.verified) before.push_back(msg::req::VerifyTerminalAccess{"t", "unlock-me", false});
    for (bool agent : {true, false}) {
      round(c.name, agent, [&](const Row& row) -> std::optional<Refusal> {
        if (row.lock == Lock::agents && !agent) return std::nullopt;
        const std::string_view code = c.code[static_cast<std::size_t>(row.lock)];
        if (code.empty()) return std::nullopt;
        return Refusal{std::string(code), ""};
      }, watched, before);
    }
  }
}

// Everything refused at once, each request meets its first check: the agent right, then the
// terminal switch, then the screen lock.
TEST_F(RequestPolicyTest, TheGateAnswersWithItsFirstCheck) {
  files_->mcp_withheld = {"file_read", "file_write", "screen_capture", "gui_input", "terminal_exec"};
  files_->lock_state = srv::HostLockState{true, true};
  ASSERT_TRUE(start_host());
  round("all refused", true, [](const Row& row) -> std::optional<Refusal> {
    if (!row.right.empty()) return Refusal{std::string(row.right_code), ""};
    if (!row.switch_off.empty()) return Refusal{"PERM_TERMINAL_DISABLED", std::string(row.switch_off)};
    if (row.lock != Lock::none) return Refusal{std::string(kLocked), ""};
    return std::nullopt;
  }, {std::string(kCoded), std::string(kScopeCode), "PERM_TERMINAL_DISABLED", std::string(kLocked)});
}

// A commit is gated by the upload it commits, with the target and origin its init gave: an
// agent's upload begun on an open host is refused once the screen locks or the right is
// withheld; a person's goes on.
TEST_F(RequestPolicyTest, ACommitIsGatedByItsOwnUpload) {
  struct Case {
    std::string_view name;
    std::function<void()> close;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {"screen locked", [&] { files_->lock_state = srv::HostLockState{true, true}; }, kLocked,
       "HOST_SCREEN_LOCKED: verify system password or security code first"},
      {"right withheld", [&] { files_->mcp_withheld = {"file_write"}; }, kCoded,
       FilesHostBackend::withheld_text("file_write")},
  };
  ASSERT_TRUE(start_host());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_->locked([&] {
      files_->lock_state = srv::HostLockState{};
      files_->mcp_withheld.clear();
    });
    auto init = [](std::string id, bool agent) {
      msg::req::UploadPackageInit r;
      r.upload_id = std::move(id);
      r.target_id = "t";
      r.file_name = "a.txt";
      r.total_bytes = 1;
      r.sha256 = std::string(64, '0');
      r.transfer_kind = "file";
      r.mcp_origin = agent;
      return msg::TrpRpcRequest(std::move(r));
    };
    std::vector<HostSaid> said;
    run([&]() -> asio::awaitable<void> {
      auto ctl = co_await admitted();
      CO_ASSERT_TRUE(ctl);
      said.push_back(co_await ask(*ctl, init("by-agent", true), 1));
      said.push_back(co_await ask(*ctl, init("by-person", false), 2));
      files_->locked(c.close);
      said.push_back(co_await ask(*ctl, msg::req::UploadPackageCommit{"by-agent"}, 3));
      said.push_back(co_await ask(*ctl, msg::req::UploadPackageCommit{"by-person"}, 4));
    });
    ASSERT_EQ(said.size(), 4u);
    EXPECT_TRUE(said[0].as<evt::UploadReady>()) << said[0].text;
    EXPECT_TRUE(said[1].as<evt::UploadReady>()) << said[1].text;
    auto* refused = said[2].as<evt::Error>();
    ASSERT_TRUE(refused) << said[2].text;
    EXPECT_EQ(said[2].req_id, 3u);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->message, c.message);
    // The person's commit is past the gate: it answers what its missing byte makes of it.
    EXPECT_EQ(said[3].req_id, 4u);
    const auto* person = said[3].as<evt::Error>();
    EXPECT_FALSE(person && (person->code == kLocked || person->code == kCoded)) << said[3].text;
  }
}

}  // namespace
}  // namespace tavo::test
