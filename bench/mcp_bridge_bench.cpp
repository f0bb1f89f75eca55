// The standard-input MCP bridge against the loopback gateway, in one run: tavo_capabilities
// through the gateway (one connection per request, as it serves them), through the bridge
// headless (its own engine), and through the bridge forwarding each line to that gateway
// (over the connection it keeps once the gateway proved itself on it).
// Every engine is the application's over a state of its own with no host connected, so each
// does the same work (resolution refuses with HOST_NOT_CONNECTED) and the figures compare the
// transports. Goals: headless at least 80 % of the gateway's calls/s; a forwarded line at most 3
// times the time of the bare POST to the gateway.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>

#include "app/mcp/gateway.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "bridge_pipes.hpp"
#include "process_counters.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace tavo;

// Sends one identical JSON-RPC call down three transports and compares their rates. A shared World
// sets up two data folders, starts the gateway on one of them and opens a pipe bridge on each; the
// bridge that shares the gateway's folder is the forwarding one. The gateway row opens a
// connection for each call, while the bridge rows reuse their bridge for the whole run. Every
// reply must carry the expected refusal, or the row stops with an error. The reporter then derives
// the ratios from the best repetitions.
constexpr int kRepetitions = 5;
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tavo_capabilities","arguments":{"host_id":"tcremote-3f9a0c"}}})";

// Sends a request on a new connection and gathers what comes back until the read fails.
// Content-Length is not parsed: the end of the answer is the peer closing the connection, so a
// server that kept it open would leave this waiting. Any other read error also ends the loop, and
// the caller's check of the text decides whether what arrived is good.
std::string one_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  asio::write(socket, asio::buffer(request));
  std::string out;
  char chunk[65536];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

// Everything the three rows share, built once in dependency order: folders and policies, state,
// engine, gateway, token, request, bridges.
struct World {
  fs::path root = fs::temp_directory_path() / ("tavo-mcp-bridge-bench-" + std::to_string(::getpid()));
  fs::path gui_dir = root / "gui";
  fs::path headless_dir = root / "headless";
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-gateway"));
  std::shared_ptr<app::RemoteAppState> state;
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine;
  std::uint16_t port = 0;
  std::string request;
  std::unique_ptr<bench::PipeBridge> headless;
  std::unique_ptr<bench::PipeBridge> forwarding;

  World() {
    // Both folders get their policy before anything is started on them, and owner-only permissions
    // that replace whatever the umask left.
    for (const auto& dir : {gui_dir, headless_dir}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      (void)remote::vault::save_mcp_local_policy(dir, {true, false, false});
    }
    state = app::RemoteAppState::with_data_dir_headless_mcp(gui_dir);
    engine = remote::mcp_core::McpAdapterEngine::create(app::agent::AppMcpBackendHost::state_bound(state));
    {
      // The guard covers just the spawning of the gateway. Port 0 leaves the choice of port to the
      // system, and the returned number is what the request and the clients use.
      Runtime::Enter enter(rt.get());
      port = app::mcp::spawn_mcp_http_server(engine, gui_dir, 0);
    }
    const std::string token = app::mcp::resolve_or_create_mcp_token(gui_dir);
    // The request is assembled once, outside the timing. Its Content-Length comes from
    // kCall.size(), so the call can be edited without touching the header.
    request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kCall.size()) + "\r\n\r\n" +
              std::string(kCall);
    headless = std::make_unique<bench::PipeBridge>(headless_dir);
    forwarding = std::make_unique<bench::PipeBridge>(gui_dir);
  }
  ~World() {
    // The bridges go first, while the gateway that one of them talks to is still up; then the
    // runtime stops before the engine and state are released, and the folders are removed last.
    headless.reset();
    forwarding.reset();
    rt.reset();
    engine.reset();
    state.reset();
    fs::remove_all(root);
  }
};

// The refusal code shows that the call got as far as resolving the host. An empty reply or an
// answer without that code, such as a rejected token, fails the check, so a fast failure cannot
// pass for a fast transport.
bool refused_as_expected(std::string_view reply) { return reply.find("HOST_NOT_CONNECTED") != std::string_view::npos; }

void rate(benchmark::State& state, const bench::LoopCounters& kernel) {
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  kernel.finish(state, "call");
}

void bench_gateway(benchmark::State& state) {
  auto& w = bench::world<World>();
  // Constructed after the world is fetched, so that building it on first use stays out of the
  // kernel counters.
  const bench::LoopCounters kernel;
  for (auto _ : state) {
    if (!refused_as_expected(one_exchange(w.port, w.request))) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  rate(state, kernel);
}

void run_bridge(benchmark::State& state, bench::PipeBridge& bridge) {
  const bench::LoopCounters kernel;
  for (auto _ : state) {
    if (!refused_as_expected(bridge.exchange(kCall))) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  rate(state, kernel);
}
void bench_headless(benchmark::State& state) { run_bridge(state, *bench::world<World>().headless); }
void bench_forwarding(benchmark::State& state) { run_bridge(state, *bench::world<World>().forwarding); }

void print_ratios(const bench::BestRunReporter& r) {
  const double gateway = r.best("gateway/tavo_capabilities", "calls_per_second");
  const double headless = r.best("bridge_headless/tavo_capabilities", "calls_per_second");
  const double forwarding = r.best("bridge_gui/tavo_capabilities", "calls_per_second");
  if (gateway <= 0) return;
  std::printf("\nMCP standard-input bridge, tavo_capabilities (best of %d runs):\n", kRepetitions);
  std::printf("  gateway %.0f calls/s; bridge headless %.0f calls/s: ratio %.2f (goal >= 0.80)\n", gateway, headless,
              headless / gateway);
  // This ratio is turned round because it compares times per call, not rates: with the gateway at
  // 6000 calls/s and forwarding at 3000, a line costs 2.00 POSTs. The headless ratio above divides
  // rates directly, so 4800 against 6000 gives 0.80.
  if (forwarding > 0) {
    std::printf("  bridge forwarding to the gateway %.0f calls/s: a line costs %.2f bare POSTs (goal <= 3)\n",
                forwarding, gateway / forwarding);
  }
  for (const char* name : {"gateway/tavo_capabilities", "bridge_headless/tavo_capabilities",
                           "bridge_gui/tavo_capabilities"})
    std::printf("  %-34s %s\n", name, bench::kernel_line(r, name, "call").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("gateway/tavo_capabilities", bench_gateway)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("bridge_headless/tavo_capabilities", bench_headless)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("bridge_gui/tavo_capabilities", bench_forwarding)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Destroys the world inside main, so that its threads and bridges are gone before static
  // destruction begins.
  bench::world_slot<World>().reset();
  return 0;
}
