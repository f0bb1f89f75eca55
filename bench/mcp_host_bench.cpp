// What the MCP host adds to the program, in process:
// - ListKnownDevices/2000: `tavo_list_devices`'s source over a cache of 2,000 devices (the
//   file read and every row built), against ParseCacheFile/2000: the same file read and
//   parsed by boost::json::parse alone. Goal: at most 2x.
// - FillEngineAtStart: what start-up adds with the gateway off: the engine made over the
//   app-bound host (its policy read) and the gateway switch looked at. Goal: under 5 ms.
// - StartGateway: the same with the gateway on (a listener bound, its files written).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/connect/mesh_peers_cache.hpp"
#include "app/mcp/gateway.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/agent/backend_host.hpp"
#include "app/agent/known_devices.hpp"
#include "app/state/remote_app_state.hpp"
#include "bench_support.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "remote/mcp_core/engine.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = tavo::proto::cloud;

struct CacheDir {
  tavo::test::TempDir base{"tavo-mcp-host-bench"};
  std::shared_ptr<tavo::app::RemoteAppState> state;
  std::string text;

  explicit CacheDir(int devices) {
    tavo::app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](tavo::app::LocalAgentHostConfig& c) {
      c.home = base / "home";
      c.discovery_port = 0;
    };
    state = tavo::app::RemoteAppState::build(base / "data", std::move(o));
    std::vector<pc::MeshNodeSummary> nodes(static_cast<std::size_t>(devices));
    for (int i = 0; i < devices; ++i) {
      auto& n = nodes[static_cast<std::size_t>(i)];
      n.device_id = "tcremote-" + std::to_string(100000 + i);
      n.user_id = "user-1";
      n.display_name = "Device " + std::to_string(i);
      n.os_platform = "linux";
      n.public_key_hex = std::string(64, 'a');
      n.online = i % 2 == 0;
      n.trp_port = 17582;
      n.lan_addrs = {"192.168.1." + std::to_string(i % 250) + ":17582"};
      n.wan_addrs = {"203.0.113." + std::to_string(i % 250) + ":17582"};
      n.last_seen_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
      tavo::proto::records::RemoteTargetSummary t;
      t.id = "desktop-0";
      t.name = "Desktop";
      t.status = "online";
      n.targets.push_back(t);
    }
    tavo::app::connect::write_mesh_peers_cache(state->data_dir, nodes);
    std::ifstream in(state->data_dir / tavo::app::connect::kMeshPeersCacheName, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
};

void ListKnownDevices(benchmark::State& st) {
  CacheDir dir(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto rows = tavo::app::agent::list_known_devices(*dir.state);
    if (rows.size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(dir.text.size()));
}
BENCHMARK(ListKnownDevices)->Arg(2000)->Unit(benchmark::kMillisecond);

void ParseCacheFile(benchmark::State& st) {
  CacheDir dir(static_cast<int>(st.range(0)));
  const fs::path path = dir.state->data_dir / tavo::app::connect::kMeshPeersCacheName;
  for (auto _ : st) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(dir.text.size()));
}
BENCHMARK(ParseCacheFile)->Arg(2000)->Unit(benchmark::kMillisecond);

void FillEngineAtStart(benchmark::State& st) {
  CacheDir dir(0);
  for (auto _ : st) {
    auto engine = tavo::app::agent::create_gui_mcp_engine(tavo::app::agent::AppMcpBackendHost::app_bound(dir.state));
    dir.state->mcp_gateway_switch->load_policy_once(dir.state->data_dir);
    benchmark::DoNotOptimize(dir.state->mcp_gateway_switch->enabled());
    benchmark::DoNotOptimize(engine);
  }
}
BENCHMARK(FillEngineAtStart)->Unit(benchmark::kMicrosecond);

// Each start leaves its gateway serving until the process ends: a few runs only.
void StartGateway(benchmark::State& st) {
  CacheDir dir(0);
  auto engine = tavo::app::agent::create_gui_mcp_engine(tavo::app::agent::AppMcpBackendHost::app_bound(dir.state));
  for (auto _ : st) {
    const auto port = tavo::app::mcp::spawn_mcp_http_server(engine, dir.state->data_dir, 0);
    if (port == 0) st.SkipWithError("no gateway");
  }
}
BENCHMARK(StartGateway)->Iterations(tavo::bench::iterations(5))->Unit(benchmark::kMicrosecond);

}  // namespace

TAVO_BENCH_MAIN()
