// An agent's captures of a host whose screen sharing is put to the test, across two real
// processes: this process's MCP engine, over one session, and the local host program.
// - The host stopped (SIGSTOP) for stalls of 2 to 12 s, with a capture sent into the stall
//   and without, keeps sharing its screen, and the first capture after it resumes works on
//   the same session. The host's clock is moved by the stall while it is stopped, so a
//   stall of any length takes no real time; its screen is still, so nothing but its start
//   ever said that the screen is shared.
// - A host whose sharing really ends (its broadcast stopped) is refused as a host that stopped
//   sharing its screen, and the agent's next capture once it shares again works without a
//   new connect.
// - While the host's screen changes size, no capture shows the screen at its old size: each
//   is the new size, or a refusal that says to capture again.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "platform/frame_ring_producer.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "support/agent_host_process.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test::screen_sharing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace client = remote::client;
namespace mcp = remote::mcp_core;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kHostId = "agent-host-e2e";
constexpr std::uint32_t kW = 640, kH = 480;

// The one session the test made; a connect of the engine's own is counted and refused, so
// that a capture that works was made on that session.
class OneSession final : public mcp::McpBackendHost {
 public:
  OneSession(fs::path data, mcp::McpClient session) : data_(std::move(data)), session_(std::move(session)) {}
  fs::path data_dir() override { return data_; }
  asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<json::object> list_known_devices() override { return {}; }
  mcp::McpClient get_connected_client(std::string_view id) override {
    return session_->host_id() == id ? session_ : nullptr;
  }
  std::vector<mcp::McpClient> list_connected_clients() override { return {session_}; }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels");
  }
  asio::awaitable<mcp::McpResult<mcp::McpClient>> connect_authorized_device(std::string id) override {
    ++connects;
    co_return std::unexpected(mcp::McpStructuredError::make("HOST_NOT_CONNECTED", id, false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

  std::atomic<int> connects{0};

 private:
  fs::path data_;
  mcp::McpClient session_;
};

/// Waits (bounded) until the kernel shows process `pid` stopped.
bool stopped(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') return true;
    std::this_thread::sleep_for(1ms);  // polls the kernel's word; bounded to 5 s
  }
  return false;
}

class AgentScreenSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "sharing-agent");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    controller_ = std::make_shared<client::ControllerContext>(dir_.path() / "controller");
  }
  void TearDown() override {
    if (session_) session_->disconnect();
    if (host_) {
      host_->child->signal(SIGCONT);
      host_->child->signal(SIGTERM);
      (void)host_->child->wait(20s);
    }
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
  }
  template <class T>
  T on_runtime(asio::awaitable<T> work) {
    auto done = spawn(std::move(work));
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  /// The host program with `extra` arguments, and this process's session and engine on it.
  void start(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    extra.insert(extra.end(), {"--mcp-scopes", "mcp,screen_capture"});
    host_ = HostProcess::start(dir_.path() / "host", std::move(extra), std::move(env));
    ASSERT_TRUE(host_) << "the host program did not start";
    client::ConnectRequest r;
    r.controller = controller_;
    r.address = "127.0.0.1:" + std::to_string(host_->port);
    r.client_name = "Sharing Agent";
    r.client_platform = "linux";
    r.secret.emplace("246810");
    r.expected_host_id = kHostId;
    auto s = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(r)));
    ASSERT_TRUE(s) << s.error();
    session_ = *s;
    hosts_ = std::make_shared<OneSession>(dir_.path() / "agent", session_);
    engine_ = mcp::McpAdapterEngine::create(hosts_);
  }

  asio::awaitable<mcp::McpToolOutcome> capture_call() {
    co_return co_await executor_->execute_tool_inner(*engine_, "tavo_screen_capture",
                                                     json::object{{"host_id", kHostId}, {"max_edge", 320}},
                                                     std::chrono::steady_clock::now());
  }
  mcp::McpToolOutcome capture() { return on_runtime(capture_call()); }

  static std::string said(const mcp::McpToolOutcome& o) {
    return o ? json::serialize(o->result) : o.error().code + ": " + o.error().message;
  }
  static std::string monitor_size(const mcp::McpToolOutcome& o) {
    return o ? json::serialize(o->result.at("monitor_size")) : "(refused)";
  }

  /// Whether the host says now, asked anew, that it shares its screen.
  std::optional<bool> host_says_shared() {
    auto targets = on_runtime(client::refresh_targets(*session_));
    EXPECT_TRUE(targets) << targets.error();
    if (!targets || targets->empty() || !targets->front().capabilities.mcp) return std::nullopt;
    return targets->front().capabilities.mcp->screen_shared;
  }

  TempDir dir_{"tavo-agent-sharing"};
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<client::ControllerContext> controller_;
  std::optional<HostProcess> host_;
  std::shared_ptr<client::TrpRemoteClient> session_;
  std::shared_ptr<OneSession> hosts_;
  std::shared_ptr<mcp::McpToolExecutor> executor_ = mcp::make_mcp_tool_executor();
  std::shared_ptr<mcp::McpAdapterEngine> engine_;
};

TEST_F(AgentScreenSharing, SharingOutlivesStallsOfTheHostAndTheFirstCaptureAfterWorks) {
  const fs::path offset_file = dir_.path() / "clock-offset";
  {
    std::ofstream(offset_file, std::ios::binary).write("\0\0\0\0\0\0\0\0", 8);
  }
  start({"--still-screen", std::to_string(kW) + "x" + std::to_string(kH), "--clock-offset-file", offset_file.string()});
  const auto first = capture();
  ASSERT_TRUE(first) << said(first);
  EXPECT_EQ(monitor_size(first), "[640,480]");

  const int fd = ::open(offset_file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t offset_ms = 0;
  // (stall in seconds, whether a capture is sent into it): 20 stalls, every length from 2
  // to 12 s with a call in flight and without.
  const std::pair<int, bool> stalls[] = {{2, false}, {2, true},   {3, false},  {4, true},  {5, false},
                                         {6, true},  {7, false},  {8, true},   {8, false}, {9, true},
                                         {10, false}, {10, true}, {11, false}, {12, true}, {12, false},
                                         {3, true},  {5, true},   {7, true},   {9, false}, {11, true}};
  for (const auto& [seconds, in_flight] : stalls) {
    SCOPED_TRACE(testing::Message() << seconds << " s" << (in_flight ? ", a capture in flight" : ""));
    host_->child->signal(SIGSTOP);
    ASSERT_TRUE(stopped(host_->child->pid()));
    std::optional<std::future<mcp::McpToolOutcome>> sent;
    if (in_flight) sent = spawn(capture_call());
    offset_ms += static_cast<std::uint64_t>(seconds) * 1000;
    ASSERT_EQ(::pwrite(fd, &offset_ms, sizeof offset_ms, 0), static_cast<ssize_t>(sizeof offset_ms));
    host_->child->signal(SIGCONT);
    // The first capture after the host's return: the one in flight, else one sent now.
    mcp::McpToolOutcome after = std::unexpected(mcp::McpStructuredError::make("NONE", "no answer", false, false));
    if (sent) {
      ASSERT_EQ(sent->wait_for(60s), std::future_status::ready);
      after = sent->get();
    } else {
      after = capture();
    }
    ASSERT_TRUE(after) << said(after);
    EXPECT_EQ(monitor_size(after), "[640,480]");
    EXPECT_EQ(host_says_shared(), true);
    EXPECT_TRUE(session_->is_connected());
  }
  ::close(fd);
  EXPECT_EQ(hosts_->connects.load(), 0) << "every capture was made on the first session";
}

TEST_F(AgentScreenSharing, SharingThatEndsIsSaidAndTheNextCaptureAfterItIsBackWorks) {
  // The host's broadcast producer (the screen-sharing extension of the phone), played here.
  const fs::path ring = dir_.path() / "host" / "app-group" / "Library" / "Caches" / "tavo_replaykit_ring_v1.bin";
  fs::create_directories(ring.parent_path());
  auto opened = platform::FrameRingProducer::open(ring);
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<platform::FrameRingProducer> producer = std::move(*opened);
  std::mutex producer_mu;  // one caller of the producer at a time
  bool sharing = true;
  std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4, 255);
  {
    std::lock_guard lock(producer_mu);
    producer->beat();
    ASSERT_TRUE(producer->publish_raw_rgba(kW, kH, rgba));
  }
  std::atomic<bool> done{false};
  std::thread beats([&] {
    // Bounded: at most 60 s of beats.
    for (int i = 0; i < 3000 && !done; ++i) {
      {
        std::lock_guard lock(producer_mu);
        if (sharing) producer->beat();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto share = [&](bool on) {
    std::lock_guard lock(producer_mu);
    sharing = on;
    if (on) {
      producer->beat();
      (void)producer->publish_raw_rgba(kW, kH, rgba);
    } else {
      producer->stop();
    }
  };

  start({});
  const auto first = capture();
  ASSERT_TRUE(first) << said(first);
  EXPECT_EQ(monitor_size(first), "[640,480]");

  share(false);
  const auto ended = capture();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "SCREEN_NOT_SHARED") << said(ended);
  EXPECT_TRUE(ended.error().retryable);
  EXPECT_NE(ended.error().message.find("stopped sharing its screen"), std::string::npos) << said(ended);
  EXPECT_EQ(host_says_shared(), false);
  // Told again from what the host said last: the same cause.
  const auto again = capture();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "SCREEN_NOT_SHARED") << said(again);

  share(true);
  const auto back = capture();
  EXPECT_TRUE(back) << said(back);
  EXPECT_EQ(monitor_size(back), "[640,480]");
  EXPECT_EQ(hosts_->connects.load(), 0) << "no new connect";
  EXPECT_TRUE(session_->is_connected());

  done = true;
  beats.join();
}

TEST_F(AgentScreenSharing, NoCaptureWhileTheScreenChangesSizeShowsTheOldSize) {
  TAVO_START_XVFB(x, kW, kH);
  ASSERT_TRUE(x->paint_pattern());
  // Two grabs a second: after each change of size the old picture stands for up to 500 ms.
  start({"--capture", "--capture-fps", "2"}, {"DISPLAY=" + x->display()});
  // The next capture that is not refused as waiting for the screen's picture: each refusal
  // on the way says to capture again.
  int refused = 0;
  const auto settled = [&]() -> mcp::McpToolOutcome {
    for (int i = 0; i < 20'000; ++i) {
      auto o = capture();
      if (o) return o;
      EXPECT_EQ(o.error().code, "CAPTURE_UNAVAILABLE") << said(o);
      EXPECT_TRUE(o.error().retryable) << said(o);
      if (o.error().code != "CAPTURE_UNAVAILABLE") return o;
      ++refused;
    }
    return std::unexpected(mcp::McpStructuredError::make("NONE", "no capture came", false, false));
  };
  const auto first = settled();
  ASSERT_TRUE(first) << said(first);
  EXPECT_EQ(monitor_size(first), "[640,480]");
  for (const auto [w, h] : {std::pair<int, int>{512, 384}, {640, 480}, {320, 240}, {640, 480}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_TRUE(x->resize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    const auto after = settled();
    ASSERT_TRUE(after) << said(after);
    EXPECT_EQ(monitor_size(after), "[" + std::to_string(w) + "," + std::to_string(h) + "]");
  }
  RecordProperty("refused_while_pending", refused);
}

}  // namespace
}  // namespace tavo::test::screen_sharing
