// The command and terminal tools through the executor, against a host the test scripts:
// a real session record of the client library whose requests and packets the test reads
// off its outgoing queues and answers itself (no connection beneath it).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/client/session_core.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace pm = proto::messages;
namespace wire = proto::wire;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

proto::records::RemoteTargetSummary terminal_host_target(bool terminal_exec = true) {
  proto::records::RemoteTargetSummary t;
  t.id = "display-0";
  t.name = "Display";
  t.status = "online";
  t.resolution = {1920, 1080};
  t.capabilities.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  proto::records::McpTargetCapabilities mcp;
  mcp.mcp_allowed = true;
  mcp.allow_terminal_exec = terminal_exec;
  t.capabilities.mcp = mcp;
  return t;
}

// One session whose host is the test: every request is recorded and answered by
// `answer` (none: left unanswered), every packet of the input queue is recorded, and each
// keystroke packet is echoed back as terminal output when `echo` is on (before the
// keystrokes count as seen).
class ScriptedHosts final : public McpBackendHost {
 public:
  using Answer = std::function<std::optional<pm::TrpRpcMessage>(std::string_view method, const json::object& params)>;

  ScriptedHosts() = default;
  ~ScriptedHosts() override {
    stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  /// A new session of `host_id`, now the connected one.
  McpClient connect(const std::string& host_id, std::vector<proto::records::RemoteTargetSummary> targets) {
    client::detail::HandshakeState hs;
    hs.strand = asio::make_strand(io_);
    hs.address = "127.0.0.1:17582";
    pm::evt::Welcome welcome;
    welcome.host_id = host_id;
    welcome.host_name = host_id;
    welcome.host_platform = "linux";
    welcome.targets = std::move(targets);
    client::detail::SessionInit init{&hs, &welcome};
    auto run = client::detail::build_session(init);
    {
      std::lock_guard lock(mu_);
      cores_[run->session.get()] = run->core;
      sessions_.push_back(run->session);
      connected_ = run->session;
      ++serving_;
    }
    asio::co_spawn(hs.strand, serve(run->core, run->session.get()), asio::detached);
    return run->session;
  }
  /// Ends every session (their waiting calls fail) and waits (bounded) for the host's tasks.
  void stop() {
    std::vector<McpClient> sessions;
    {
      std::lock_guard lock(mu_);
      sessions = sessions_;
    }
    for (auto& c : sessions) c->disconnect();
    stopping_ = true;
    std::unique_lock lock(mu_);
    for (auto& [owner, core] : cores_) core->writer_waker->poke();
    seen_.wait_for(lock, 20s, [&] { return serving_ == 0; });
  }

  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void set_echo(bool on) { echo_ = on; }
  /// "method params" of every request so far, params compact.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  /// The keystrokes each client got, by terminal number.
  std::string typed(const McpClient& c, std::uint16_t term_num) {
    std::lock_guard lock(mu_);
    return typed_[{c.get(), term_num}];
  }
  std::vector<wire::TermSignalPacket> signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }
  std::vector<wire::TermResizePacket> resizes() {
    std::lock_guard lock(mu_);
    return resizes_;
  }
  /// Waits (bounded) until `n` requests, or `n` keystroke packets, have come.
  bool await_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, 20s, [&] { return requests_.size() >= n; });
  }
  bool await_keystrokes(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, 20s, [&] { return keystroke_packets_ >= n; });
  }
  bool await_resizes(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, 20s, [&] { return resizes_.size() >= n; });
  }
  /// Terminal output that arrives at the client as if the host had sent it.
  void output(const McpClient& c, std::uint16_t term_num, std::string_view text) {
    std::lock_guard lock(mu_);
    auto& offset = offsets_[{c.get(), term_num}];
    cores_.at(c.get())->inbox.on_terminal_output(term_num, offset,
                                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    offset += text.size();
  }
  void exit(const McpClient& c, std::uint16_t term_num, std::optional<std::int32_t> code, std::string reason) {
    std::lock_guard lock(mu_);
    cores_.at(c.get())->inbox.on_terminal_exit(term_num, {code, std::move(reason)});
  }

  std::filesystem::path data_dir() override { return {}; }
  asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<json::object> list_known_devices() override { return {}; }
  McpClient get_connected_client(std::string_view host_id) override {
    std::lock_guard lock(mu_);
    return connected_ && connected_->host_id() == host_id ? connected_ : nullptr;
  }
  std::vector<McpClient> list_connected_clients() override {
    std::lock_guard lock(mu_);
    return connected_ ? std::vector<McpClient>{connected_} : std::vector<McpClient>{};
  }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels here");
  }
  asio::awaitable<McpResult<McpClient>> connect_authorized_device(std::string host_id) override {
    co_return std::unexpected(McpStructuredError::make("CREDENTIAL_REQUIRED", "no credential for " + host_id, false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  asio::awaitable<void> serve(std::shared_ptr<client::detail::SessionCore> core, const client::TrpRemoteClient* owner) {
    while (!stopping_) {
      while (auto item = core->request_queue.try_pop()) on_request(*core, *item);
      while (auto item = core->input_queue.try_pop()) on_packet(*core, owner, item->bytes);
      co_await core->writer_waker->wait_until(Clock::now() + 30s);
    }
    {
      std::lock_guard lock(mu_);
      --serving_;
    }
    seen_.notify_all();
  }

  void on_request(client::detail::SessionCore& core, const client::OutboundItem& item) {
    const json::object request = json::parse(item.json + item.bulk + item.tail).as_object();
    const std::string method(request.at("method").as_string());
    const json::object& params = request.at("params").as_object();
    std::optional<pm::TrpRpcMessage> reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + compact_json(params));
      if (answer_) reply = answer_(method, params);
    }
    seen_.notify_all();
    if (reply) {
      const std::size_t index = reply->index();
      core.waiters.deliver(request.at("req_id").to_number<std::uint64_t>(), index, std::move(*reply));
    }
  }

  void on_packet(client::detail::SessionCore& core, const client::TrpRemoteClient* owner,
                 const std::vector<std::uint8_t>& packet) {
    {
      std::lock_guard lock(mu_);
      take_packet(core, owner, packet);
    }
    seen_.notify_all();
  }

  void take_packet(client::detail::SessionCore& core, const client::TrpRemoteClient* owner,
                   const std::vector<std::uint8_t>& packet) {
    if (auto signal = wire::TermSignalPacket::decode(packet)) {
      signals_.push_back(*signal);
      return;
    }
    if (auto resize = wire::TermResizePacket::decode(packet)) {
      resizes_.push_back(*resize);
      return;
    }
    auto data = wire::decode_term_data(packet);
    if (!data) return;  // an acknowledgement
    const std::string text(data->data.begin(), data->data.end());
    typed_[{owner, data->term_num}] += text;
    ++keystroke_packets_;
    if (echo_) {
      // As a terminal echoes: a typed CR comes back as CR LF.
      std::string echoed;
      for (char c : text) echoed += c == '\r' ? std::string("\r\n") : std::string(1, c);
      auto& offset = offsets_[{owner, data->term_num}];
      core.inbox.on_terminal_output(data->term_num, offset,
                                    {reinterpret_cast<const std::uint8_t*>(echoed.data()), echoed.size()});
      offset += echoed.size();
    }
  }

  // The sessions' own strand: their objects live as long as this host, whatever ends first
  // on the runtime of the calls.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::atomic<bool> stopping_{false};
  std::size_t serving_ = 0;
  std::vector<McpClient> sessions_;
  std::atomic<bool> echo_{false};
  std::mutex mu_;
  std::condition_variable seen_;
  Answer answer_;
  std::map<const client::TrpRemoteClient*, std::shared_ptr<client::detail::SessionCore>> cores_;
  McpClient connected_;
  std::vector<std::string> requests_;
  std::map<std::pair<const client::TrpRemoteClient*, std::uint16_t>, std::string> typed_;
  std::map<std::pair<const client::TrpRemoteClient*, std::uint16_t>, std::uint64_t> offsets_;
  std::vector<wire::TermSignalPacket> signals_;
  std::vector<wire::TermResizePacket> resizes_;
  std::size_t keystroke_packets_ = 0;
  std::thread thread_{[this] { io_.run(); }};
};

pm::evt::TerminalAttached attached(std::string term_id, std::uint16_t term_num, std::string_view replay) {
  pm::evt::TerminalAttached a;
  a.target_id = "display-0";
  a.summary.term_id = std::move(term_id);
  a.summary.cols = 80;
  a.summary.rows = 24;
  a.summary.state = "running";
  a.term_num = term_num;
  a.hydrate_mode = "vt_snapshot";
  a.payload_base64 =
      ws::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(replay.data()), replay.size()));
  return a;
}

class TerminalToolsTest : public ::testing::Test {
 protected:
  TerminalToolsTest() {
    engine_->ui_set_allow_agent_operate(true);
    client_ = hosts_->connect("host-a", {terminal_host_target()});
    EXPECT_TRUE(engine_->sessions().apply_control_mode_and_lease("host-a", McpControlMode::background, std::nullopt,
                                                                 std::nullopt));
  }
  // Calls still waiting end with their sessions, then with the runtime, before the
  // sessions themselves go.
  ~TerminalToolsTest() override {
    hosts_->stop();
    runtime_.reset();
  }

  std::future<McpToolOutcome> start(std::string_view name, std::string_view arguments) {
    return asio::co_spawn(runtime_->executor(),
                          executor_->execute_tool_inner(*engine_, std::string(name), json::parse(arguments),
                                                        Clock::now()),
                          asio::use_future);
  }
  McpToolOutcome call(std::string_view name, std::string_view arguments) {
    auto f = start(name, arguments);
    if (f.wait_for(60s) != std::future_status::ready) return std::unexpected(McpStructuredError::make("HUNG", "", false, false));
    return f.get();
  }
  // "CODE: message" of a failure, else the result's compact text without its timings.
  std::string run(std::string_view name, std::string_view arguments) {
    auto r = call(name, arguments);
    if (!r) return r.error().code + ": " + r.error().message;
    r->result.as_object().erase("timing_ms");
    return compact_json(r->result);
  }
  // A terminal "t1" that the host attaches as number 4 with `replay` on screen.
  void answer_attach(std::string replay = "$ ") {
    hosts_->set_answer([replay](std::string_view method, const json::object& params) -> std::optional<pm::TrpRpcMessage> {
      if (method == "attach_terminal") return attached(std::string(params.at("term_id").as_string()), 4, replay);
      return std::nullopt;
    });
  }

  std::unique_ptr<Runtime> runtime_ = *Runtime::create(2);
  std::shared_ptr<ScriptedHosts> hosts_ = std::make_shared<ScriptedHosts>();
  std::shared_ptr<McpAdapterEngine> engine_ = McpAdapterEngine::create(hosts_);
  // The scripted sessions have no keys; they stand in for end-to-end encrypted ones.
  std::shared_ptr<McpToolExecutor> executor_ =
      make_mcp_tool_executor({.session_is_end_to_end = [](const client::TrpRemoteClient&) { return true; }});
  McpClient client_;
};

TEST_F(TerminalToolsTest, ExecArgumentsBecomeTheRequestTheHostGets) {
  hosts_->set_answer([](std::string_view, const json::object& params) -> std::optional<pm::TrpRpcMessage> {
    pm::evt::ExecCommandResult r;
    r.req_tag = std::string(params.at("req_tag").as_string());
    r.exit_code = 3;
    r.stdout_text = "hi";
    r.duration_ms = 12;
    return r;
  });
  struct Case {
    const char* arguments;
    const char* sent;  // the request's parameters without req_tag and target_id, or the error
  };
  const Case cases[] = {
      {R"({"command":"  ls \n"})", R"({"command":"ls","mcp_origin":true})"},
      {R"({"command":"sh","args":null,"stdin":null,"stdin_script":"echo x"})", R"({"command":"sh","mcp_origin":true})"},
      {R"({"command":"sh","args":["-c","exit 3"],"stdin_script":"echo x"})",
       R"({"args":["-c","exit 3"],"command":"sh","mcp_origin":true,"stdin":"echo x"})"},
      {R"({"command":"env","env":{" A ":true,"B":5},"shell":" bash ","cwd":"/tmp"})",
       R"({"command":"env","cwd":"/tmp","env":{"A":"true","B":"5"},"mcp_origin":true,"shell":" bash "})"},
      {R"({"command":"x","max_output_bytes":10,"timeout_ms":0})",
       R"({"command":"x","max_output_bytes":1024,"mcp_origin":true,"timeout_ms":0})"},
      {R"({"command":"x","max_output_bytes":1025})", R"({"command":"x","max_output_bytes":1025,"mcp_origin":true})"},
      {R"({"command":"x","max_output_bytes":100000000})",
       R"({"command":"x","max_output_bytes":2097152,"mcp_origin":true})"},
      {R"({"command":"x","max_output_bytes":-1,"timeout_ms":"1000"})", R"({"command":"x","mcp_origin":true})"},
      {R"({"command":"x","max_output_bytes":1.5,"timeout_ms":-5})", R"({"command":"x","mcp_origin":true})"},
      {R"({"command":"   "})", "INVALID_ARGUMENT: command must be a non-empty string"},
      {R"({"command":5})", "INVALID_ARGUMENT: command must be a non-empty string"},
      {R"({"args":[]})", "INVALID_ARGUMENT: command must be a non-empty string"},
      {R"({"command":"x","args":"-l"})", "INVALID_ARGUMENT: 'args' must be an array of strings"},
      {R"({"command":"x","args":[1]})", "INVALID_ARGUMENT: all elements of 'args' must be strings"},
      {R"({"command":"x","env":[]})",
       "INVALID_ARGUMENT: 'env' must be a JSON object mapping env var names to string values"},
      {R"({"command":"x","env":{"A=B":"1"}})", "INVALID_ARGUMENT: invalid environment variable name 'A=B'"},
      {R"({"command":"x","env":{"A":null}})", "INVALID_ARGUMENT: env['A'] must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto before = hosts_->requests().size();
    const std::string outcome = run("tavo_exec_command", c.arguments);
    const auto requests = hosts_->requests();
    if (std::string_view(c.sent).starts_with("INVALID_ARGUMENT")) {
      EXPECT_EQ(outcome, c.sent);
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    EXPECT_EQ(outcome,
              R"({"duration_ms":12,"exit_code":3,"ok":true,"stderr":"","stdout":"hi","timed_out":false,"truncated":false})");
    ASSERT_EQ(requests.size(), before + 1);
    auto params = json::parse(requests.back().substr(requests.back().find(' ') + 1)).as_object();
    EXPECT_EQ(params.at("target_id"), "display-0");
    params.erase("req_tag");
    params.erase("target_id");
    EXPECT_EQ(requests.back().substr(0, requests.back().find(' ')), "exec_command");
    EXPECT_EQ(compact_json(params), c.sent);
  }
}

TEST_F(TerminalToolsTest, ExecOutcomesAndRefusalsKeepWhatTheHostSaid) {
  hosts_->set_answer([](std::string_view, const json::object& params) -> std::optional<pm::TrpRpcMessage> {
    if (params.at("command") == "busy") {
      return pm::evt::Error{"SESSION_LIMIT", "SESSION_LIMIT: at most 2 commands run at once on a connection"};
    }
    if (params.at("command") == "agent") {
      return pm::evt::Error{"MCP_SCOPE_DENIED", "MCP_SCOPE_DENIED: scope 'terminal_exec' is not granted on the controlled host"};
    }
    pm::evt::ExecCommandResult r;
    r.req_tag = std::string(params.at("req_tag").as_string());
    r.timed_out = true;
    r.duration_ms = 500;
    return r;
  });
  const auto killed = call("tavo_exec_command", R"({"command":"sleep"})");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->delivery, IdemDeliveryState::Acked);
  EXPECT_EQ(killed->result.at("exit_code"), nullptr);
  EXPECT_EQ(killed->result.at("timed_out"), true);
  const auto& timing = killed->result.at("timing_ms");
  EXPECT_EQ(timing.at("inject"), 500);
  EXPECT_EQ(timing.at("settle"), 0);
  for (const char* key : {"validate", "ipc", "total"}) EXPECT_TRUE(timing.at(key).is_number()) << key;

  const auto busy = call("tavo_exec_command", R"({"command":"busy"})");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "SESSION_LIMIT");
  EXPECT_EQ(run("tavo_exec_command", R"({"command":"agent"})"),
            "MCP_SCOPE_DENIED: MCP_SCOPE_DENIED: scope 'terminal_exec' is not granted on the controlled host");
}

TEST_F(TerminalToolsTest, TheChecksComeBeforeAnyRequest) {
  hosts_->connect("host-a", {terminal_host_target(false)});
  EXPECT_EQ(run("tavo_exec_command", R"({"command":"true"})"),
            "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'terminal_exec'");
  EXPECT_EQ(run("tavo_term_write", R"({"term_id":"t1","input":"x"})"),
            "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'terminal_exec'");
  hosts_->connect("host-a", {terminal_host_target()});
  ASSERT_TRUE(
      engine_->sessions().apply_control_mode_and_lease("host-a", McpControlMode::view, std::nullopt, std::nullopt));
  EXPECT_EQ(run("tavo_exec_command", R"({"command":"true"})").substr(0, 15), "MODE_VIEW_ONLY:");
  EXPECT_EQ(run("tavo_term_signal", R"({"term_id":"t1","signal":"sigint"})").substr(0, 15), "MODE_VIEW_ONLY:");
  EXPECT_TRUE(hosts_->requests().empty());
}

// The human's pause ends the wait for a command's end at once; the command was sent.
TEST_F(TerminalToolsTest, APauseEndsTheWaitForACommand) {
  auto pending = start("tavo_exec_command", R"({"command":"sleep","args":["100"],"timeout_ms":200000})");
  ASSERT_TRUE(hosts_->await_requests(1));
  engine_->ui_set_human_pause("host-a", true);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(outcome.error().dirty);
}

TEST_F(TerminalToolsTest, WritesAttachOnceAndReadsGiveOnlyNewText) {
  answer_attach("\x1b[1m$ \x1b[0m");
  hosts_->set_echo(true);
  EXPECT_EQ(run("tavo_term_write", R"({"term_id":"t1","input":"echo hi\r"})"),
            R"({"bytes_written":8,"confirmation":"delivered","observed_change":false,"observed_output":"","ok":true,"term_id":"t1"})");
  ASSERT_EQ(hosts_->requests(),
            std::vector<std::string>{
                R"(attach_terminal {"cols":0,"mcp_origin":true,"rows":0,"target_id":"display-0","term_id":"t1"})"});
  // The echo waits at the client for the read, which starts with the replayed screen.
  ASSERT_TRUE(hosts_->await_keystrokes(1));
  EXPECT_EQ(call("tavo_term_read", R"({"term_id":"t1","wait_ms":0})")->result.at("text"), "$ echo hi\n");
  // Output already at the client is what a write with a wait observes.
  hosts_->set_echo(false);
  hosts_->output(client_, 4, "ls\r\n");
  const auto written = call("tavo_term_write", R"({"term_id":"t1","input":"ls\r","wait_ms":1})");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->delivery, IdemDeliveryState::Delivered);
  EXPECT_EQ(written->result.at("observed_output"), "ls\n");
  EXPECT_EQ(written->result.at("timing_ms").at("settle"), 1);
  hosts_->output(client_, 4, "a.txt\r\n");
  hosts_->exit(client_, 4, 0, "exited");
  EXPECT_EQ(run("tavo_term_read", R"({"term_id":"t1","wait_ms":0})"),
            R"({"exited":{"exit_code":0,"reason":"exited"},"latest_offset":20,"mode":"incremental","ok":true,"term_id":"t1","text":"a.txt\n"})");
  EXPECT_EQ(run("tavo_term_read", R"({"term_id":"t1","wait_ms":0})"),
            R"({"exited":null,"latest_offset":null,"mode":"incremental","ok":true,"term_id":"t1","text":""})");
  EXPECT_EQ(run("tavo_term_read", R"({"term_id":"t1","wait_ms":0,"incremental":false})"),
            R"({"exited":null,"latest_offset":null,"mode":"full_ring","ok":true,"term_id":"t1","text":"$ echo hi\nls\na.txt\n"})");
  EXPECT_EQ(run("tavo_term_read", R"({"term_id":"t1","wait_ms":0,"screen_snapshot":true,"incremental":true})"),
            R"({"exited":null,"latest_offset":null,"mode":"vt_snapshot","ok":true,"term_id":"t1","text":"$ echo hi\nls\na.txt"})");
  // Delivered is the client's word: the host takes the second packet off its queue when it
  // comes to it.
  ASSERT_TRUE(hosts_->await_keystrokes(2));
  EXPECT_EQ(hosts_->typed(client_, 4), "echo hi\rls\r");
  EXPECT_EQ(hosts_->requests().size(), 1u);
}

// An exit drained by a write waits in the view for the next read.
TEST_F(TerminalToolsTest, AWriteKeepsTheExitNoticeForTheNextRead) {
  answer_attach();
  ASSERT_TRUE(call("tavo_term_read", R"({"term_id":"t1","wait_ms":0})"));
  hosts_->output(client_, 4, "logout\r\n");
  hosts_->exit(client_, 4, std::nullopt, "hangup");
  EXPECT_EQ(call("tavo_term_write", R"({"term_id":"t1","input":"x","wait_ms":1})")->result.at("observed_output"),
            "logout\n");
  EXPECT_EQ(run("tavo_term_read", R"({"term_id":"t1","wait_ms":0})"),
            R"({"exited":{"exit_code":null,"reason":"hangup"},"latest_offset":null,"mode":"incremental","ok":true,"term_id":"t1","text":""})");
}

TEST_F(TerminalToolsTest, InputIsCappedBeforeAnyAttach) {
  answer_attach();
  const std::string cap(16'384, 'a');
  EXPECT_EQ(run("tavo_term_write", R"({"term_id":"t1","input":")" + cap + R"(b"})"),
            "MESSAGE_TOO_LARGE: terminal input exceeds 16 KiB cap");
  std::string wide;
  for (int i = 0; i < 5'462; ++i) wide += "€";  // 3 bytes each: 16,386
  EXPECT_EQ(run("tavo_term_write", R"({"term_id":"t1","input":")" + wide + R"("})"),
            "MESSAGE_TOO_LARGE: terminal input exceeds 16 KiB cap");
  EXPECT_EQ(run("tavo_term_write", R"({"term_id":"t1","input":""})"),
            "INVALID_ARGUMENT: missing or empty required string argument 'input'");
  EXPECT_TRUE(hosts_->requests().empty());
  EXPECT_EQ(call("tavo_term_write", R"({"term_id":"t1","input":")" + cap + R"("})")->result.at("bytes_written"),
            16'384);
  ASSERT_TRUE(hosts_->await_keystrokes(1));
  EXPECT_EQ(hosts_->typed(client_, 4), cap);
}

// After a reconnection the stored number may name another terminal of the new session:
// the view is attached again first, and the keystrokes reach the terminal they were for.
TEST_F(TerminalToolsTest, AViewFromAnEarlierSessionIsAttachedAgainBeforeInput) {
  answer_attach();
  ASSERT_TRUE(call("tavo_term_write", R"({"term_id":"t1","input":"one\r"})"));
  const McpClient again = hosts_->connect("host-a", {terminal_host_target()});
  hosts_->set_answer([](std::string_view method, const json::object& params) -> std::optional<pm::TrpRpcMessage> {
    if (method == "attach_terminal") return attached(std::string(params.at("term_id").as_string()), 9, "$ one\r\n$ ");
    return std::nullopt;
  });
  ASSERT_TRUE(call("tavo_term_write", R"({"term_id":"t1","input":"two\r"})"));
  ASSERT_TRUE(hosts_->await_keystrokes(2));
  EXPECT_EQ(hosts_->requests().size(), 2u);
  EXPECT_EQ(hosts_->typed(again, 9), "two\r");
  EXPECT_EQ(hosts_->typed(again, 4), "");
  EXPECT_EQ(hosts_->typed(client_, 4), "one\r");
  // The new attach's replay is what the next incremental read starts with.
  EXPECT_EQ(call("tavo_term_read", R"({"term_id":"t1","wait_ms":0})")->result.at("text"), "$ one\n$ ");
}

TEST_F(TerminalToolsTest, APauseEndsTheWaitsOfWritesAndReads) {
  answer_attach();
  auto write = start("tavo_term_write", R"({"term_id":"t1","input":"x","wait_ms":5000})");
  ASSERT_TRUE(hosts_->await_keystrokes(1));
  engine_->ui_set_human_pause("host-a", true);
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  const auto w = write.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(w.error().dirty);

  engine_->ui_set_human_pause("host-a", false);
  auto read = start("tavo_term_read", R"({"term_id":"t2","wait_ms":5000})");
  // Past its checks (it attached "t2") the read sleeps; a pause ends the sleep at once.
  ASSERT_TRUE(hosts_->await_requests(2));
  engine_->ui_set_human_pause("host-a", true);
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  const auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_FALSE(r.error().dirty);
}

TEST_F(TerminalToolsTest, SignalsAndSizes) {
  answer_attach();
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"term_id":"t1","signal":"SIGINT"})", R"({"ok":true,"signal":"SIGINT","term_id":"t1"})"},
      {R"({"term_id":"t1","signal":" int "})", R"({"ok":true,"signal":" int ","term_id":"t1"})"},
      {R"({"term_id":"t1","signal":"ctrl_z"})", R"({"ok":true,"signal":"ctrl_z","term_id":"t1"})"},
      {R"({"term_id":"t1","signal":"EOF"})", R"({"ok":true,"signal":"EOF","term_id":"t1"})"},
      {R"({"term_id":"t1","signal":" eof"})", "INVALID_ARGUMENT: unsupported signal ' eof'"},
      {R"({"term_id":"t1","signal":"sigquit"})", "INVALID_ARGUMENT: unsupported signal 'sigquit'"},
      {R"({"term_id":"t1"})", "INVALID_ARGUMENT: missing or empty required string argument 'signal'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run("tavo_term_signal", c.arguments), c.outcome);
  }
  ASSERT_TRUE(hosts_->await_keystrokes(1));
  EXPECT_EQ(hosts_->typed(client_, 4), "\x04");
  const auto signals = hosts_->signals();
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].signal, wire::TermSignalCode::Sigint);
  EXPECT_EQ(signals[1].signal, wire::TermSignalCode::Sigint);
  EXPECT_EQ(signals[2].signal, wire::TermSignalCode::Sigtstp);

  const Case sizes[] = {
      {R"({"term_id":"t1","cols":100,"rows":30})", R"({"cols":100,"ok":true,"rows":30,"term_id":"t1"})"},
      {R"({"term_id":"t1","cols":19,"rows":30})", "INVALID_ARGUMENT: cols (19) must be 20..=400 and rows (30) must be 6..=200"},
      {R"({"term_id":"t1","cols":10,"rows":5})", "INVALID_ARGUMENT: cols (10) must be 20..=400 and rows (5) must be 6..=200"},
      {R"({"term_id":"t1","cols":80,"rows":201})", "INVALID_ARGUMENT: cols (80) must be 20..=400 and rows (201) must be 6..=200"},
      {R"({"term_id":"t1","cols":80.0,"rows":30})", "INVALID_ARGUMENT: tavo_term_resize requires integer 'cols' (20..=400)"},
      {R"({"term_id":"t1","cols":"80","rows":30})", "INVALID_ARGUMENT: tavo_term_resize requires integer 'cols' (20..=400)"},
      {R"({"term_id":"t1","cols":80})", "INVALID_ARGUMENT: tavo_term_resize requires integer 'rows' (6..=200)"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(run("tavo_term_resize", c.arguments), c.outcome);
  }
  ASSERT_TRUE(hosts_->await_resizes(1));
  const auto resizes = hosts_->resizes();
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].term_num, 4);
  EXPECT_EQ(resizes[0].cols, 100);
  EXPECT_EQ(resizes[0].rows, 30);
  EXPECT_EQ(hosts_->requests().size(), 1u);
}

TEST_F(TerminalToolsTest, OpenListAndClose) {
  hosts_->set_answer([](std::string_view method, const json::object& params) -> std::optional<pm::TrpRpcMessage> {
    if (method == "open_terminal") return attached("t7", 2, "$ ");
    if (method == "close_terminal" && params.at("term_id") == "nope") {
      return pm::evt::Error{"terminal_close_failed", "unknown terminal nope"};
    }
    pm::evt::TerminalsSnapshot snapshot;
    snapshot.target_id = "display-0";
    return snapshot;
  });
  EXPECT_EQ(call("tavo_term_open", R"({"title":5,"custom_title":"x","cols":10,"rows":500,"persistent":"no"})")
                ->result.at("hydrate_mode"),
            "vt_snapshot");
  EXPECT_EQ(call("tavo_term_open", R"({"custom_title":"x","env":{"LANG":"C"},"cols":1000})")->result.at("session").at("term_id"),
            "t7");
  const auto requests = hosts_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], R"(open_terminal {"cols":20,"mcp_origin":true,"persistent":true,"rows":200,"target_id":"display-0"})");
  EXPECT_EQ(requests[1],
            R"(open_terminal {"cols":400,"custom_title":"x","env":{"LANG":"C"},"mcp_origin":true,"persistent":true,"rows":36,"target_id":"display-0"})");
  // The open recorded the view: a read needs no attach.
  EXPECT_EQ(call("tavo_term_read", R"({"term_id":"t7","wait_ms":0})")->result.at("text"), "$ ");
  EXPECT_EQ(run("tavo_term_close", R"({"term_id":"nope"})"), "EXECUTION_FAILED: terminal_close_failed: unknown terminal nope");
  EXPECT_EQ(run("tavo_term_close", R"({"term_id":"t7","force_kill":false})"),
            R"({"closed_term_id":"t7","ok":true,"remaining_sessions":[]})");
  EXPECT_EQ(engine_->terminal_views().size(), 0u);
  EXPECT_EQ(hosts_->requests()[3], R"(close_terminal {"force_kill":false,"target_id":"display-0","term_id":"t7"})");
  ASSERT_TRUE(
      engine_->sessions().apply_control_mode_and_lease("host-a", McpControlMode::view, std::nullopt, std::nullopt));
  EXPECT_EQ(run("tavo_term_list", "{}"), R"({"ok":true,"sessions":[]})");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
