// The agent's click through the engine against the same click sent by hand, in one run, to a
// host of ours on loopback over one session (our host server over a desktop test backend:
// one 1920 x 1080 screen driven by the mouse, every input taken and acknowledged):
// - tool/tavo_pointer_action: the tool call in process (checks, token, projection, the
//   three packets with the 20 ms hold, the wait for the host's acknowledgement), against
// - client/send_input_now: the same three packets with send_input_now and the 20 ms hold,
//   then a wait for the host's acknowledgement of the release polled every 0.2 ms.
//   Goal: the tool at most 1.2x the client's time plus 1 ms.
// - tool/sequence_8_clicks: one tavo_action_sequence of 8 clicks, against
// - tool/8_pointer_actions: 8 tavo_pointer_action clicks (report).
// Rows alternate.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/watch_flag.hpp"
#include "bench_support.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/input_send.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
using Clock = std::chrono::steady_clock;
namespace mcp = remote::mcp_core;
using Packet = proto::wire::TrpInputPacket;

// Few iterations, since each click holds the button for 20 ms and two of the rows make eight
// clicks per iteration.
constexpr int kRepetitions = 3;
constexpr int kIterations = 20;
constexpr const char* kPin = "246810";
// One fixed token for all rows: issue_token stores it and the call arguments name it, so both
// sides have to use this constant.
constexpr const char* kToken = "snap_1_benchbenchben";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gives the engine exactly one client, already connected. Asking to connect returns that client
// whatever the id, and asking to disconnect reports success without doing anything: ending the
// session is left to Rig.
class OneClientBackend final : public mcp::McpBackendHost {
 public:
  // The client must not be null, because get_connected_client reads its host id unchecked. Rig
  // builds this object only after a successful connect.
  explicit OneClientBackend(mcp::McpClient c) : client_(std::move(c)) {}
  std::filesystem::path data_dir() override { return {}; }
  boost::asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<boost::json::object> list_known_devices() override { return {}; }
  // Any other id gets null, so a call that names a wrong host does not reach this client by
  // accident.
  mcp::McpClient get_connected_client(std::string_view id) override {
    return id == client_->host_id() ? client_ : nullptr;
  }
  std::vector<mcp::McpClient> list_connected_clients() override { return {client_}; }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("no panels");
  }
  boost::asio::awaitable<mcp::McpResult<mcp::McpClient>> connect_authorized_device(std::string) override {
    co_return client_;
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  mcp::McpClient client_;
};

// A desktop whose screen the mouse drives, granting agents everything.
class DesktopHost final : public test::FakeHostBackend {
 public:
  DesktopHost() {
    identity.host_id = "bench-input-host";
    identity.host_name = "Bench Input Host";
    identity.platform = "linux";
    pin = kPin;
    // One target of 1920 x 1080. issue_token takes its resolution as both the monitor and the
    // snapshot size, so the click coordinates are in these pixels.
    auto t = test::target_named("screen");
    t.resolution = {1920, 1080};
    t.refresh_rate = 60;
    t.capabilities.node_kind = proto::records::RemoteNodeKind::WindowsDesktop;
    // The target itself states what an agent may do with it. Input must be allowed for the clicks,
    // and the acknowledgement must be announced because the wait for it is part of what the tool
    // rows measure.
    proto::records::McpTargetCapabilities m;
    m.mcp_allowed = true;
    m.allow_gui_input = true;
    m.allow_screen_capture = true;
    m.supports_input_ack = true;
    t.capabilities.mcp = m;
    targets = {t};
  }
  // Reports every packet as applied at once and moves nothing, so the samples hold the cost of the
  // road to the host and back, not that of a real desktop.
  Result<remote::server::InputDelivery> dispatch_input(std::string_view, proto::wire::TrpInputPacket) override {
    return remote::server::InputDelivery::applied;
  }
  Result<void> check_mcp_permission(bool, std::string_view) override { return {}; }
};

// Host and controller live in one process and talk over loopback. The constructor goes from server
// to connection to engine, and the first failed step leaves its reason in `error`, which each row
// checks before it uses `client` or `engine`.
struct Rig {
  test::TempDir dir{"bench-mcp-input"};  // the controller's pinned host keys
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-mcp-input"));
  std::shared_ptr<DesktopHost> host = std::make_shared<DesktopHost>();
  std::shared_ptr<WatchFlag> shutdown = std::make_shared<WatchFlag>();
  mcp::McpClient client;
  std::shared_ptr<mcp::McpAdapterEngine> engine;
  std::string error;

  Rig() {
    // Starts as a failure so that it can be declared outside the block and assigned inside, where
    // the runtime is entered. Port 0 asks for a free port, and the result carries the one
    // obtained.
    Result<std::uint16_t> port = fail("not started");
    {
      Runtime::Enter enter(rt.get());
      port = remote::server::spawn_trp_host_server("127.0.0.1", 0, host, shutdown);
    }
    if (!port) {
      error = port.error();
      return;
    }
    remote::client::ConnectRequest req;
    req.controller = std::make_shared<remote::client::ControllerContext>(dir.path());
    req.address = "127.0.0.1:" + std::to_string(*port);
    req.client_name = "Bench Agent";
    req.client_platform = "linux";
    req.secret.emplace(kPin);
    // The connect runs on the runtime's executor, and this thread blocks on the future until it is
    // settled.
    auto done = boost::asio::co_spawn(boost::asio::make_strand(rt->executor()),
                                      remote::client::TrpRemoteClient::connect_with_account(std::move(req)),
                                      boost::asio::use_future);
    auto connected = done.get();
    if (!connected) {
      error = connected.error();
      return;
    }
    client = *connected;
    engine = mcp::McpAdapterEngine::create(std::make_shared<OneClientBackend>(client));
    // Operating takes two grants: the switch on the user's side here, then the operate mode for
    // this host below. A refusal of the second is kept as the rig's error.
    engine->ui_set_allow_agent_operate(true);
    if (!engine->sessions().apply_control_mode_and_lease(client->host_id(), mcp::McpControlMode::operate, std::nullopt,
                                                         std::nullopt)) {
      error = "operate mode refused";
    }
    // issue_token takes the front of this list without a check, so an empty one has to stop the
    // rows here.
    if (client->cached_targets().empty()) error = "the host lists no target";
  }
  // The client leaves while the runtime still runs, then the engine drops its hold on it, the
  // server is told to stop, and the runtime goes last. After a failed set-up `client` is null and
  // `engine` is empty, which both steps allow.
  ~Rig() {
    if (client) client->disconnect();
    engine.reset();
    shutdown->set(true);
    rt.reset();
  }

  // A fresh token over the whole monitor, as a capture would have issued.
  void issue_token() {
    const auto target = client->cached_targets().front();
    mcp::SnapshotMeta m;
    m.token = kToken;
    m.host_id = client->host_id();
    m.target_id = target.id;
    // Read anew each time, so the token carries the epoch the session has now and not the one it
    // had at start-up.
    m.epoch = engine->sessions().triad_for(client->host_id()).epoch;
    auto& store = engine->snapshots().store;
    m.issued_at = m.refreshed_at = store.now();
    m.refreshed_epoch_ms = store.now_ms();
    // Snapshot and monitor get the same size and the crop covers all of it, so the projection
    // changes nothing: x 10, y 10 stays pixel 10, 10. The floor of 1 keeps a target without a
    // resolution from giving a zero size to scale by.
    m.snapshot_width = m.monitor_width = std::max<std::uint32_t>(target.resolution.first, 1);
    m.snapshot_height = m.monitor_height = std::max<std::uint32_t>(target.resolution.second, 1);
    m.crop_rect = {0, 0, m.monitor_width, m.monitor_height};
    m.dhash64 = m.issued_dhash64 = 0;
    store.insert(m);
  }

  // Empty when the tool answered without an error (a refusal of the input by the host
  // still carries its acknowledgement), else what it answered.
  std::string call(const std::string& tool, const std::string& arguments) {
    // Runs the tool in process and blocks until it is done. The arguments are parsed here, inside
    // the timed part, so each of the tool rows pays for that as well.
    auto result = rt->block_on(engine->dispatch_tool_call(tool, boost::json::parse(arguments)));
    const auto& sc = result.as_object().at("structuredContent").as_object();
    if (sc.at("ok").as_bool()) return {};
    // The code is read only after `ok` was false; a successful answer has returned by then. Any
    // code but the two below sends the whole reply back as the skip message.
    const auto code = sc.at("error").at("code").as_string();
    if (code == "PERM_ELEVATED_BLOCKED" || code == "AGENT_SHIELD_PAUSED") return {};
    return boost::json::serialize(result);
  }
};

// Gives an object with `snapshot_token`, `x` and `y`, where 10, 10 lies well inside the 1920 x
// 1080 target.
std::string click_arguments() { return std::string(R"({"snapshot_token":")") + kToken + R"(","x":10,"y":10})"; }

// One sample is one click from the call to the tool's answer. A refused click ends the run before
// its time is set, so refusals do not enter the figures.
void bench_tool_click(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    r.issue_token();
    const auto t0 = Clock::now();
    if (auto refused = r.call("tavo_pointer_action", click_arguments()); !refused.empty())
      return state.SkipWithError(refused.c_str());
    state.SetIterationTime(seconds_since(t0));
  }
  // The rate is iterations over measured time, and the inversion makes it seconds per iteration:
  // 20 iterations in 0.5 s give 0.025. print_ratio reads this counter by its name, so all four
  // rows must set it.
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The yardstick for the tool: the same packets without the engine. The three differ only in their
// third value, 0, 1, 0: a move, the press and the release.
void bench_client_click(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto& c = *r.client;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)remote::frame_ws::send_input_now(c, {Packet::Pointer{0, 0, 0, false}});
    (void)remote::frame_ws::send_input_now(c, {Packet::Pointer{0, 0, 1, false}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read after the hold but before the release is sent. If it is 41 here, the loop waits for 42
    // or more. Read after the send, it might already include the release's own acknowledgement,
    // and the loop would then wait for one that never comes.
    const std::uint64_t before = c.latest_input_ack().first;
    (void)remote::frame_ws::send_input_now(c, {Packet::Pointer{0, 0, 0, false}});
    // The limit of 2 seconds turns a lost acknowledgement into a skipped row instead of a hang.
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (c.latest_input_ack().first <= before) {
      if (Clock::now() > give_up) return state.SkipWithError("no acknowledgement");
      // The pause can add about 0.2 ms to a sample, little beside the 20 ms hold.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_sequence(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  std::string steps;
  // The comma goes before every step but the first, which keeps the array valid JSON. The text is
  // built once, ahead of the loop, so its making is not timed.
  for (int i = 0; i < 8; ++i) steps += std::string(i ? "," : "") + R"({"kind":"click","x":10,"y":10})";
  const std::string arguments = std::string(R"({"snapshot_token":")") + kToken + R"(","steps":[)" + steps + "]}";
  for (auto _ : state) {
    r.issue_token();
    const auto t0 = Clock::now();
    if (auto refused = r.call("tavo_action_sequence", arguments); !refused.empty())
      return state.SkipWithError(refused.c_str());
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The counterpart of bench_sequence: the same eight clicks as separate calls. One token serves all
// eight, and the sample covers them together, so both rows give the time for eight clicks.
void bench_eight_calls(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    r.issue_token();
    const auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) {
      if (auto refused = r.call("tavo_pointer_action", click_arguments()); !refused.empty())
        return state.SkipWithError(refused.c_str());
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `least` picks the best repetition of a row. The names must be those registered in main.
void print_ratio(const bench::BestRunReporter& r) {
  const double tool = r.least("tool/tavo_pointer_action", "seconds");
  const double client = r.least("client/send_input_now", "seconds");
  // Either figure may be missing when a filter left its row out; the division by `client` needs a
  // positive one.
  if (tool > 0 && client > 0) {
    // The limit is worked out in seconds and printed in milliseconds: a client click of 21 ms
    // allows the tool 1.2 x 21 + 1 = 26.2 ms.
    std::printf("\nClick to the acknowledgement, best of %d repetitions:\n"
                "  tavo_pointer_action %.2f ms, send_input_now %.2f ms: %.2fx (goal <= 1.2x + 1 ms: %.2f ms)\n",
                kRepetitions, tool * 1e3, client * 1e3, tool / client, (1.2 * client + 1e-3) * 1e3);
  }
  const double sequence = r.least("tool/sequence_8_clicks", "seconds");
  const double calls = r.least("tool/8_pointer_actions", "seconds");
  if (sequence > 0 && calls > 0) {
    std::printf("  8 clicks: one tavo_action_sequence %.2f ms, 8 tavo_pointer_action calls %.2f ms\n",
                sequence * 1e3, calls * 1e3);
  }
}

}  // namespace

// Rows are registered first, then the command line is read, and a refusal there ends the program
// before any rig is built.
int main(int argc, char** argv) {
  tavo::bench::register_manual_ms({
                                      {"tool/tavo_pointer_action", &bench_tool_click},
                                      {"client/send_input_now", &bench_client_click},
                                      {"tool/sequence_8_clicks", &bench_sequence},
                                      {"tool/8_pointer_actions", &bench_eight_calls},
                                  },
                                  kIterations, kRepetitions);
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Ends the session, the server and the runtime while main is still running, not during the
  // destruction of static objects.
  bench::world_slot<Rig>().reset();
  return 0;
}
