// The first whole road: this device's local host runs as its own process, and our client
// in this process finds it, authenticates, reconnects with its ticket, watches frames the
// broadcast producer publishes, sends input, moves a file both ways, meets the refusals of
// a phone host, and is kicked; the host's audit log tells the story afterwards. Under a
// virtual X server the host's X11 capture delivers a known pattern.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <source_location>
#include <thread>

#include "base/file_digest.hpp"
#include "base/runtime.hpp"
#include "platform/frame_ring_producer.hpp"
#include "json/read_record.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/typed_requests.hpp"
#include "support/agent_host_process.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/child_process.hpp"
#include "support/discovery_probe.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace client = remote::client;
namespace frame_ws = remote::frame_ws;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 640, kH = 480;  // larger than the placeholder picture either way round
constexpr const char* kHostId = "agent-host-e2e";

/// Connects to a loopback port and expects the far side to close the connection without
/// sending anything (within 5 s).
bool connection_is_closed_at_once(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    pollfd p{fd, POLLIN, 0};
    char c;
    closed = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

class AgentHostRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "road-client");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    controller_ = std::make_shared<client::ControllerContext>(dir_.path() / "controller");
  }
  void TearDown() override {
    stop_producer_ = true;
    if (producer_thread_.joinable()) producer_thread_.join();
  }

  template <class T>
  T on_runtime(asio::awaitable<T> work, std::source_location at = std::source_location::current()) {
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready)
      throw std::runtime_error("the step at line " + std::to_string(at.line()) + " did not finish");
    return done.get();
  }

  client::ConnectRequest request(std::uint16_t port, bool with_pin) {
    client::ConnectRequest r;
    r.controller = controller_;
    r.address = "127.0.0.1:" + std::to_string(port);
    r.client_name = "Road Controller";
    r.client_platform = "linux";
    if (with_pin) r.secret.emplace("246810");
    r.expected_host_id = kHostId;
    return r;
  }

  /// The broadcast producer: a four-colour pattern, published with a heartbeat until the
  /// test ends (it plays the screen-sharing extension of the phone).
  void start_producer(const fs::path& ring_file) {
    fs::create_directories(ring_file.parent_path());
    auto p = platform::FrameRingProducer::open(ring_file);
    ASSERT_TRUE(p) << p.error();
    producer_thread_ = std::thread([this, producer = std::shared_ptr<platform::FrameRingProducer>(std::move(*p))] {
      std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          const auto& c = kPattern[(y < kH / 2 ? 0 : 2) + (x < kW / 2 ? 0 : 1)];
          std::uint8_t* px = &rgba[(std::size_t{y} * kW + x) * 4];
          px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 255;
        }
      }
      // Bounded: at most 60 s of frames at 50 a second.
      for (int i = 0; i < 3000 && !stop_producer_; ++i) {
        producer->beat();
        (void)producer->publish_raw_rgba(kW, kH, rgba);
        std::this_thread::sleep_for(20ms);
      }
      producer->stop();
    });
  }

  /// Waits (bounded) for a picture of `w` x `h` in the session's frame store.
  std::optional<frame_ws::RemoteRgbaFrame> wait_picture(client::TrpRemoteClient& s, std::uint32_t w,
                                                        std::uint32_t h) {
    for (int i = 0; i < 1000; ++i) {
      if (auto f = s.media().frame_store()->latest(); f && f->width == w && f->height == h && f->rgba) return f;
      std::this_thread::sleep_for(10ms);  // polls the store; bounded to 10 s
    }
    return std::nullopt;
  }

  static void expect_pattern(const frame_ws::RemoteRgbaFrame& f, int tolerance) {
    const std::uint32_t xs[2] = {f.width / 4, f.width * 3 / 4};
    const std::uint32_t ys[2] = {f.height / 4, f.height * 3 / 4};
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE("quadrant " + std::to_string(q));
      const std::uint8_t* px = f.rgba->data() + (std::size_t{ys[q / 2]} * f.width + xs[q % 2]) * 4;
      EXPECT_NEAR(px[0], kPattern[q].r, tolerance);
      EXPECT_NEAR(px[1], kPattern[q].g, tolerance);
      EXPECT_NEAR(px[2], kPattern[q].b, tolerance);
    }
  }

  TempDir dir_{"tavo-agent-road"};
  std::shared_ptr<client::ControllerContext> controller_;
  std::unique_ptr<Runtime> rt_;
  std::atomic<bool> stop_producer_{false};
  std::thread producer_thread_;
};

asio::awaitable<Result<void>> subscribe_primary(client::TrpRemoteClient& s) {
  std::string target = "primary";
  std::vector<proto::records::VideoFrameCodec> codecs = {proto::records::VideoFrameCodec::ZlibRgba};
  co_return co_await client::subscribe_stream_with_codecs(s, std::move(target), 30, std::move(codecs));
}

TEST_F(AgentHostRoad, ControllerDrivesTheLocalHostEndToEnd) {
  const fs::path data = dir_.path() / "host";
  auto host = HostProcess::start(data, {"--no-approval"});
  ASSERT_TRUE(host) << "the host program did not start";
  start_producer(data / "app-group" / "Library" / "Caches" / "tavo_replaykit_ring_v1.bin");

  // Discovery: the beacon names this host, its port and that it wants a credential.
  auto beacon = probe_beacon(host->discovery);
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->host_id, kHostId);
  EXPECT_EQ(beacon->platform, "ios");
  EXPECT_EQ(beacon->trp_port, host->port);
  EXPECT_TRUE(beacon->requires_pin);
  EXPECT_EQ(beacon->running_count, 1u);
  EXPECT_FALSE(beacon->account_id_hint);

  // A wrong PIN is refused; the right one is welcomed.
  auto wrong = request(host->port, false);
  wrong.secret.emplace("135790");
  EXPECT_FALSE(on_runtime(client::TrpRemoteClient::connect_with_account(std::move(wrong))));
  auto trusting = request(host->port, true);
  trusting.trust_this_device = true;
  auto first = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(trusting)));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->host_id(), kHostId);
  (*first)->disconnect();

  // Again without the PIN: the welcome's ticket and the trust it asked for admit it.
  auto session = on_runtime(client::TrpRemoteClient::connect_with_account(request(host->port, false)));
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;

  auto targets = on_runtime(client::refresh_targets(s));
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].id, "primary");
  EXPECT_EQ((*targets)[0].status, "online");

  // Frames the producer publishes reach this controller's frame store, decodable.
  auto subscribed = on_runtime(subscribe_primary(s));
  ASSERT_TRUE(subscribed) << subscribed.error();
  auto picture = wait_picture(s, kW, kH);
  ASSERT_TRUE(picture) << "no picture of the producer arrived";
  expect_pattern(*picture, 12);  // the ring carries NV12: a few levels of rounding

  // Input is acknowledged.
  const auto acks_before = s.latest_input_ack().first;
  proto::wire::TrpInputPacket key{proto::wire::TrpInputPacket::HidKey{4, 0, 0, true}};
  std::vector<std::uint8_t> packet(proto::wire::TrpInputPacket::encoded_size(key));
  ASSERT_TRUE(proto::wire::TrpInputPacket::encode(key, packet));
  ASSERT_TRUE(s.send_input_packet(std::move(packet)));
  bool acked = false;
  for (int i = 0; i < 500 && !acked; ++i) {
    acked = s.latest_input_ack().first > acks_before;
    if (!acked) std::this_thread::sleep_for(10ms);  // bounded to 5 s
  }
  EXPECT_TRUE(acked);

  // A file goes up into the shared files and comes back the same.
  const fs::path local = dir_.path() / "controller" / "report.bin";
  fs::create_directories(local.parent_path());
  {
    std::mt19937 gen(7);
    std::string bytes(700'000, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    std::ofstream(local, std::ios::binary) << bytes;
  }
  auto up = on_runtime(client::upload_and_push_file_as(s, "primary", local, std::nullopt, std::string("../report.bin")));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->first, "/Download/TaVoShare/report.bin");
  const fs::path placed = dir_.path() / "host-home" / "Documents" / "Download" / "TaVoShare" / "report.bin";
  ASSERT_TRUE(fs::exists(placed));
  const auto sent = sha256_file_hex(local);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sha256_file_hex(placed), sent);
  auto down = on_runtime(client::download_remote_file_to_dir(s, "primary", "/Download/TaVoShare/report.bin",
                                                             dir_.path() / "controller" / "downloads"));
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(sha256_file_hex(dir_.path() / "controller" / "downloads" / "report.bin"), sent);

  // A phone host opens no terminal and no tunnel.
  auto term = on_runtime(client::open_terminal(s, "primary", std::nullopt, std::nullopt, std::nullopt, 80, 24,
                                               false, false));
  EXPECT_FALSE(term);
  client::LocalForwardRequest fwd;
  fwd.target_id = "primary";
  fwd.remote_host = "127.0.0.1";
  fwd.remote_port = host->port;
  auto tunnel = on_runtime(client::open_local_port_forward_with_origin(s, fwd));
  ASSERT_TRUE(tunnel) << tunnel.error();  // the local side opens; the host refuses each stream
  EXPECT_TRUE(connection_is_closed_at_once(tunnel->local_port));

  // The host user disconnects everyone: this session ends as kicked.
  host->child->signal(SIGUSR1);
  EXPECT_EQ(host->child->read_line(10s), "kicked");
  bool kicked = false;
  for (int i = 0; i < 500 && !kicked; ++i) {
    kicked = s.was_kicked_by_host();
    if (!kicked) std::this_thread::sleep_for(10ms);  // bounded to 5 s
  }
  EXPECT_TRUE(kicked);
  s.disconnect();

  host->child->signal(SIGTERM);
  auto status = host->child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // The audit log: PIN set, a refused PIN, admissions, sessions.
  std::ifstream audit(data / "security_audit.jsonl");
  const std::string log{std::istreambuf_iterator<char>(audit), {}};
  for (const char* event : {"security_pin_updated", "session_connected", "auth_pin_failed"}) {
    EXPECT_NE(log.find(std::string("\"event\":\"") + event + "\""), std::string::npos) << event << "\n" << log;
  }
  EXPECT_EQ(log.find("246810"), std::string::npos) << "the PIN never reaches the log";
}

TEST_F(AgentHostRoad, X11CaptureDeliversThePattern) {
  TAVO_START_XVFB(x, kW, kH);
  ASSERT_TRUE(x->paint_pattern());
  const fs::path data = dir_.path() / "host";
  auto host = HostProcess::start(data, {"--capture"}, {"DISPLAY=" + x->display()});
  ASSERT_TRUE(host) << "the host program did not start";
  auto session = on_runtime(client::TrpRemoteClient::connect_with_account(request(host->port, true)));
  ASSERT_TRUE(session) << session.error();
  auto subscribed = on_runtime(subscribe_primary(**session));
  ASSERT_TRUE(subscribed) << subscribed.error();
  auto picture = wait_picture(**session, kW, kH);
  ASSERT_TRUE(picture) << "no X11 picture arrived";
  expect_pattern(*picture, 0);
  (*session)->disconnect();
  host->child->signal(SIGTERM);
  EXPECT_TRUE(host->child->wait(20s));
}


// The same program with the platform name "linux": the desktop rules, with a real shell
// behind its commands, for a controller over loopback.
TEST_F(AgentHostRoad, LinuxHostServesItsDisplayTargetAndCommands) {
  const fs::path data = dir_.path() / "linux-host";
  auto host = HostProcess::start(data, {"--no-approval", "--platform", "linux", "--allow-terminal"});
  ASSERT_TRUE(host) << "the host program did not start";
  auto beacon = probe_beacon(host->discovery);
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->platform, "linux");

  auto session = on_runtime(client::TrpRemoteClient::connect_with_account(request(host->port, true)));
  ASSERT_TRUE(session) << session.error();
  auto targets = on_runtime(client::refresh_targets(**session));
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ(targets->at(0).id, "display-0");
  EXPECT_EQ(targets->at(0).capabilities.node_kind, proto::records::RemoteNodeKind::LinuxDesktop);
  EXPECT_TRUE(targets->at(0).capabilities.terminal);

  proto::messages::req::ExecCommand command;
  command.target_id = "display-0";
  command.command = "printf";
  command.args = {"%s-%s", "desk", "top"};
  command.timeout_ms = 10'000;
  auto ran = on_runtime(client::exec_command_ext(**session, std::move(command)));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout_text, "desk-top");
  EXPECT_EQ(ran->exit_code, 0);
  (*session)->disconnect();
}

}  // namespace
}  // namespace tavo::test
