// The command bridge through the real web shell on a loopback socket: every command of
// the table is reachable, and a name that is not a command gets the shell's own error.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <istream>
#include <mutex>
#include <string>
#include <thread>

#include "../shell/shell_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/live_shell.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Reply = test::ShellReply;
using test::ShellClient;

class ShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = shell::test::FixtureFrontend::app();
    context_ = shell::generate_application_context(fixture_.frontend());
    runtime_ = std::move(*Runtime::create(2, "bridge-test"));
    RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
    };
    handles_->set_state(RemoteAppState::build(dir_.path() / "data", std::move(o)));
    shell::WebShellOptions options;
    options.commands = make_shell_command_handler(runtime_->executor(), dispatcher_);
    auto shell = shell::start_web_shell(runtime_->executor(), context_, options);
    ASSERT_TRUE(shell) << shell.error();
    shell_.emplace(std::move(*shell));
    client_.emplace(shell_->port());
    const auto url = shell_->launch_url();
    ASSERT_TRUE(url);
    auto r = client_->post("/__tavo/session", R"({"code":")" + url->substr(url->find("#code=") + 6) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = std::string(boost::json::parse(r.body).at("token").as_string());
  }
  void TearDown() override {
    client_.reset();
    if (shell_) shell_->stop();
    shell_.reset();
    runtime_.reset();
    handles_->set_state(nullptr);
  }

  Reply invoke(std::string_view name, const std::string& payload) {
    return client_->post("/__tavo/invoke/" + std::string(name), payload, token_);
  }

  // What the dispatcher itself answers, as the shell would put it.
  Reply direct(const CommandDef& def, const std::string& payload) {
    auto call = dispatcher_->prepare(def, payload);
    if (!call) return {400, call.error()};
    if (def.mode == CommandMode::async) return {400, not_built(def.name)};
    auto r = dispatcher_->run_sync(*call);
    if (!r) return {400, r.error()};
    return {200, boost::json::serialize(std::get<boost::json::value>(*r))};
  }

  test::TempDir dir_{"tavo-bridge"};
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies());
  shell::test::FixtureFrontend fixture_;
  shell::ApplicationContext context_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<shell::WebShell> shell_;
  std::optional<ShellClient> client_;
  std::string token_;
};

TEST_F(ShellBridgeTest, EveryCommandIsReachableWithTheDispatchersAnswer) {
  for (const auto& def : command_table()) {
    SCOPED_TRACE(def.name);
    for (std::string payload : {"{}", R"({"hostId":"h","targetId":"t","enabled":true,"state":1})"}) {
      const Reply got = invoke(def.name, payload);
      const Reply want = direct(def, payload);
      EXPECT_EQ(got.status, want.status) << payload;
      EXPECT_EQ(got.body, want.body) << payload;
    }
  }
}

TEST_F(ShellBridgeTest, NamesOutsideTheTableGetTheShellsUnknownCommandError) {
  for (std::string name : {"resolve_manual_approval", "Get_ui_preferences", "get_ui_preferences_",
                           "abcdefghijklm", "abcdefghijklmnopqrstuvwxyzabcdefghij", "get_ui_prefere"}) {
    const Reply r = invoke(name, "{}");
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_TRUE(r.body.starts_with("Command ") && r.body.ends_with(" not found")) << name << ": " << r.body;
  }
}

TEST_F(ShellBridgeTest, AnswersKeepTheirForms) {
  EXPECT_EQ(invoke("show_main_app_window", "{}").body, "null");
  const Reply r = invoke("connect_remote_host", R"({"addr":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid args `addr` for command `connect_remote_host`: invalid type: integer `5`, expected a string");
}

// A body that notes the order of calls and whether two ever ran at once.
struct SyncRecorder {
  std::mutex lock;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};
SyncRecorder g_recorder;

CommandResult record_section(const CommandCall& call) {
  if (g_recorder.inside.fetch_add(1) != 0) g_recorder.overlapped = true;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  {
    std::lock_guard g(g_recorder.lock);
    g_recorder.order.push_back(*call.args.opt_text(0));
  }
  g_recorder.inside.fetch_sub(1);
  return boost::json::value(nullptr);
}

TEST(ShellCommandHandler, SynchronousCommandsRunOneAtATimeInDeliveryOrder) {
  constexpr SyncBodyEntry kBodies[] = {{"show_main_app_window", &record_section}};
  auto runtime = std::move(*Runtime::create(4, "sync-order"));
  auto dispatcher = std::make_shared<const CommandDispatcher>(std::make_shared<CommandHandles>(), kBodies);
  auto handler = make_shell_command_handler(runtime->executor(), dispatcher);
  constexpr int kCalls = 40;
  std::atomic<int> answered{0};
  // One delivering strand hands the calls over in order, as the shell does.
  auto delivering = asio::make_strand(runtime->executor());
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        delivering,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await handler("show_main_app_window", R"({"section":")" + std::to_string(i) + "\"}", "main");
          if (r && *r) ++answered;
        },
        asio::detached);
  }
  for (int spin = 0; spin < 500 && answered.load() < kCalls; ++spin) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(answered.load(), kCalls);
  EXPECT_FALSE(g_recorder.overlapped.load());
  std::lock_guard g(g_recorder.lock);
  ASSERT_EQ(g_recorder.order.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(g_recorder.order[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace tavo::app::commands
