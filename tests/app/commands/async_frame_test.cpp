// The frame of asynchronous commands through the real web shell and the bridge's handler,
// with a dispatcher holding one test body: arguments are read in the task before the
// body runs, answers keep their forms, calls overlap, and a gone page loses its answer
// without stopping the body.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.hpp"
#include "../connected_state_fixture.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "base/runtime.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kAsyncName = "submit_anonymous_crash_report";
constexpr std::string_view kSyncName = "show_main_app_window";

// What the test body saw, and the gate that holds "wait" calls.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<bool> release{false};
  std::mutex lock;
  std::vector<std::string> sync_order;
  void reset() {
    started = finished = inside = most_inside = 0;
    release = false;
    std::lock_guard g(lock);
    sync_order.clear();
  }
};
Probe g_probe;

// reportId says what to do: "null" answers nothing, "fail" answers userNote as its error,
// "wait" holds until released (bounded), anything else answers its consented fields.
asio::awaitable<CommandResult> test_body(CommandCall call) {
  ++g_probe.started;
  const int now = ++g_probe.inside;
  for (int seen = g_probe.most_inside.load(); now > seen && !g_probe.most_inside.compare_exchange_weak(seen, now);) {
  }
  const std::string& mode = call.args.text(0);
  CommandResult r = boost::json::value(nullptr);
  if (mode == "wait") {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int spin = 0; spin < 1000 && !g_probe.release.load(); ++spin) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  } else if (mode == "fail") {
    r = fail(*call.args.opt_text(2));
  } else if (mode != "null") {
    boost::json::array fields;
    for (const auto& f : call.args.get<std::vector<std::string>>(1)) fields.emplace_back(f);
    r = boost::json::value(std::move(fields));
  }
  --g_probe.inside;
  ++g_probe.finished;
  co_return r;
}

CommandResult record_sync(const CommandCall& call) {
  std::this_thread::sleep_for(100us);
  std::lock_guard g(g_probe.lock);
  g_probe.sync_order.push_back(*call.args.opt_text(0));
  return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kAsyncBodies[] = {{kAsyncName, &test_body}};
constexpr SyncBodyEntry kSyncBodies[] = {{kSyncName, &record_sync}};

std::string async_args(std::string_view mode, std::string_view note = "") {
  std::string s = R"({"reportId":")" + std::string(mode) + R"(","consentedFields":["a","b"])";
  if (!note.empty()) s += R"(,"userNote":)" + std::string(note);
  return s + "}";
}

using Reply = test::ShellReply;

class AsyncFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe.reset();
    fixture_ = shell::test::FixtureFrontend::app();
    context_ = shell::generate_application_context(fixture_.frontend());
    runtime_ = std::move(*Runtime::create(4, "async-frame"));
    handles_->set_app(nullptr);
    shell::WebShellOptions options;
    options.commands = make_shell_command_handler(runtime_->executor(), dispatcher_);
    auto shell = shell::start_web_shell(runtime_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
    auto r = post(connect(), "/__tavo/session", R"({"code":")" + code() + "\"}", "");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  void TearDown() override {
    g_probe.release = true;
    if (shell_) shell_->stop();
    shell_.reset();
    runtime_.reset();
  }

  std::string code() {
    const auto url = shell_->launch_url();
    return url ? url->substr(url->find("#code=") + 6) : "";
  }
  std::unique_ptr<tcp::socket> connect() {
    auto s = std::make_unique<tcp::socket>(io_);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shell_->port()));
    return s;
  }
  void send(tcp::socket& s, const std::string& path, const std::string& body, const std::string& token) {
    const std::string host = "127.0.0.1:" + std::to_string(shell_->port());
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) req += "X-Tavo-Token: " + token + "\r\n";
    req += "\r\n" + body;
    asio::write(s, asio::buffer(req));
  }
  Reply post(std::unique_ptr<tcp::socket> s, const std::string& path, const std::string& body,
             const std::string& token) {
    send(*s, path, body, token);
    asio::streambuf buf;
    const std::size_t head_size = asio::read_until(*s, buf, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head_size);
    buf.consume(head_size);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    const auto at = head.find("Content-Length: ");
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (buf.size() < length) asio::read(*s, buf, asio::transfer_exactly(length - buf.size()));
    r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
    return r;
  }
  Reply invoke(std::string_view name, const std::string& payload) {
    return post(connect(), "/__tavo/invoke/" + std::string(name), payload, token_);
  }

  asio::io_context io_;
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, kSyncBodies, kAsyncBodies);
  shell::test::FixtureFrontend fixture_;
  shell::ApplicationContext context_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<shell::WebShell> shell_;
  std::string token_;
};

TEST_F(AsyncFrameTest, AnswersReachThePageInTheirForms) {
  struct Case {
    std::string payload;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      // Argument errors: the first failing argument, the body never runs.
      {"{}", 400,
       "invalid args `reportId` for command `submit_anonymous_crash_report`: command submit_anonymous_crash_report "
       "missing required key reportId"},
      {R"({"reportId":5,"consentedFields":7})", 400,
       "invalid args `reportId` for command `submit_anonymous_crash_report`: invalid type: integer `5`, expected a "
       "string"},
      {R"({"reportId":"x","consentedFields":["a",1]})", 400,
       "invalid args `consentedFields` for command `submit_anonymous_crash_report`: invalid type: integer `1`, "
       "expected a string"},
      {R"({"reportId":"x","consentedFields":[],"relaunchAfter":"yes"})", 400,
       "invalid args `relaunchAfter` for command `submit_anonymous_crash_report`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"[1]", 400, "INVALID_ARGUMENT: the body is not a JSON object"},
      // Answers.
      {async_args("null"), 200, "null"},
      {async_args("fields", "null"), 200, R"(["a","b"])"},
      {R"({"reportId":"fields","consentedFields":["x"],"reportId":"null"})", 200, "null"},
      {async_args("fail", R"("E_QUOTE: \"引号\" 与 'single' \\ 连接失败")"), 400,
       "E_QUOTE: \"引号\" 与 'single' \\ 连接失败"},
  };
  int bodies = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    const Reply r = invoke(kAsyncName, c.payload);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200 || c.body.starts_with("E_")) ++bodies;
    EXPECT_EQ(g_probe.started.load(), bodies);
  }
}

TEST_F(AsyncFrameTest, AnAnswerWhosePageHasGoneIsDroppedAndTheBodyRunsToItsEnd) {
  auto gone = connect();
  send(*gone, "/__tavo/invoke/" + std::string(kAsyncName), async_args("wait"), token_);
  ASSERT_TRUE(test::eventually([] { return g_probe.started.load() == 1; }));
  gone->close();
  gone.reset();
  g_probe.release = true;
  ASSERT_TRUE(test::eventually([] { return g_probe.finished.load() == 1; }));
  // The shell carries on for the pages still there.
  const Reply r = invoke(kAsyncName, async_args("fields"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"(["a","b"])");
}

TEST(ShellCommandHandlerAsync, AsynchronousCallsOverlapWhileSynchronousOnesStayInOrder) {
  g_probe.reset();
  auto runtime = std::move(*Runtime::create(4, "async-overlap"));
  auto dispatcher =
      std::make_shared<const CommandDispatcher>(std::make_shared<CommandHandles>(), kSyncBodies, kAsyncBodies);
  auto handler = make_shell_command_handler(runtime->executor(), dispatcher);
  constexpr int kAsync = 6;
  constexpr int kSync = 30;
  std::atomic<int> answered{0};
  auto delivering = asio::make_strand(runtime->executor());
  auto call = [&](std::string name, std::string args) {
    // Each call on a connection strand of its own, handed over in order.
    asio::co_spawn(
        delivering,
        [&, name, args]() -> asio::awaitable<void> {
          auto r = co_await handler(name, args, "main");
          if (r && *r) ++answered;
        },
        asio::detached);
  };
  for (int i = 0; i < kSync; ++i) {
    if (i < kAsync) call(std::string(kAsyncName), async_args("wait"));
    call(std::string(kSyncName), R"({"section":")" + std::to_string(i) + "\"}");
  }
  // Every async call is inside its body at once, while the sync ones all finished.
  ASSERT_TRUE(test::eventually([] { return g_probe.inside.load() == kAsync; }));
  ASSERT_TRUE(test::eventually([&] { return answered.load() == kSync; }));
  g_probe.release = true;
  ASSERT_TRUE(test::eventually([&] { return answered.load() == kSync + kAsync; }));
  EXPECT_EQ(g_probe.most_inside.load(), kAsync);
  std::lock_guard g(g_probe.lock);
  ASSERT_EQ(g_probe.sync_order.size(), static_cast<std::size_t>(kSync));
  for (int i = 0; i < kSync; ++i) EXPECT_EQ(g_probe.sync_order[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(AsyncBodies, BuiltOnesCountAsBuilt) {
  auto d = CommandDispatcher(std::make_shared<CommandHandles>(), kSyncBodies, kAsyncBodies);
  EXPECT_TRUE(d.built(*find_command(kAsyncName)));
  EXPECT_NE(d.async_body(*find_command(kAsyncName)), nullptr);
  EXPECT_EQ(d.async_body(*find_command(kSyncName)), nullptr);
  EXPECT_EQ(d.async_body(*find_command("connect_remote_host")), nullptr);
  EXPECT_FALSE(d.built(*find_command("connect_remote_host")));
}

}  // namespace
}  // namespace tavo::app::commands
