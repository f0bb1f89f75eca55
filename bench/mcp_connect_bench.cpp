// An agent's connect through the MCP gateway against our client's own connect, in the same
// run: `tavo_connect` posted to the gateway of an app-bound host (the program's engine), to
// a host of ours on loopback that the agent reaches with the PIN of its bookmark, against
// connect_with_account to the same host with the same PIN (goal: at most 1.3x its time).
// Every iteration opens a new session: the agent's ends with `tavo_disconnect` through the
// gateway, the client's with its disconnect, both outside the timed part, and the next one
// starts once the host has let the last controller go. Beside them, a ping through the same
// gateway: what its own road (a connection, the request read, the answer) adds. Rows alternate.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/pin_host.hpp"
#include "app/mcp/gateway.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/bookmarks.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 3;
constexpr int kIterations = 30;
constexpr const char* kPin = "246810";
constexpr const char* kHostId = "bench-host";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Rig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-mcp-connect"));
  std::unique_ptr<test::PinHost> host = test::start_pin_host(*rt, kPin, std::string(kHostId));
  test::TempDir agent_dir{"tavo-mcp-connect-bench"};
  std::shared_ptr<app::RemoteAppState> agent = test::isolated_state(agent_dir.path());
  std::uint16_t gateway_port = 0;
  std::string token;

  Rig() {
    (void)remote::vault::save_mcp_local_policy(agent->data_dir, {true, false, false});
    agent->bookmarks.remember(
        remote::vault::SavedHostBookmark{kHostId, "Bench host", host->addr(), std::string(kPin), std::nullopt});
    auto engine = app::agent::create_gui_mcp_engine(app::agent::AppMcpBackendHost::app_bound(agent));
    Runtime::Enter enter(rt.get());
    gateway_port = app::mcp::spawn_mcp_http_server(engine, agent->data_dir, 0);
    token = app::mcp::resolve_or_create_mcp_token(agent->data_dir);
  }
  ~Rig() {
    if (host) host->state->agent_host->stop_lan_listener();
    rt.reset();
  }

  std::string call(const std::string& tool) const {
    return post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":{"host_id":")" + kHostId + R"("}}})");
  }
  // Empty when the gateway answered 200 without an error, else what it answered.
  std::string post(const std::string& body) const {
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway_port) +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    bench::LoopbackClient client(gateway_port);
    int status = 0;
    const std::string answer(client.exchange(request, &status));
    if (status != 200 || answer.find(R"("isError":true)") != std::string::npos ||
        answer.find(R"("error":{)") != std::string::npos) {
      return "refused: " + answer;
    }
    return {};
  }

  bool agent_session() {
    return agent->clients->find(kHostId) != nullptr;
  }

  // The host has let the last controller go, so each connect is a first one.
  bool settle() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (host->state->agent_host->active_controller_count() > 0) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

void bench_gateway_connect(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  for (auto _ : state) {
    if (!r.settle()) return state.SkipWithError("the host kept a controller");
    const auto t0 = Clock::now();
    if (auto refused = r.call("tavo_connect"); !refused.empty()) return state.SkipWithError(refused.c_str());
    state.SetIterationTime(seconds_since(t0));
    if (!r.agent_session()) return state.SkipWithError("no session stored");
    if (auto refused = r.call("tavo_disconnect"); !refused.empty()) return state.SkipWithError(refused.c_str());
    if (r.agent_session()) return state.SkipWithError("the session outlived tavo_disconnect");
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_client_connect(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  for (auto _ : state) {
    if (!r.settle()) return state.SkipWithError("the host kept a controller");
    remote::client::ConnectRequest req;
    req.controller = r.agent->controller;
    req.address = r.host->addr();
    req.client_name = "Bench Agent";
    req.client_platform = "linux";
    req.secret.emplace(kPin);
    const auto t0 = Clock::now();
    auto done = boost::asio::co_spawn(boost::asio::make_strand(r.rt->executor()),
                                      remote::client::TrpRemoteClient::connect_with_account(std::move(req)),
                                      boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return state.SkipWithError("no answer");
    auto client = done.get();
    state.SetIterationTime(seconds_since(t0));
    if (!client) return state.SkipWithError(client.error().c_str());
    (*client)->disconnect();
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What the gateway's own road costs: a ping on a connection of its own.
void bench_gateway_ping(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto refused = r.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); !refused.empty()) {
      return state.SkipWithError(refused.c_str());
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void print_ratio(const bench::BestRunReporter& r) {
  const double gateway = r.least("gateway/tavo_connect", "seconds");
  const double client = r.least("client/connect_with_account", "seconds");
  if (gateway <= 0 || client <= 0) return;
  std::printf("\nConnect by bookmark PIN, best of %d repetitions:\n"
              "  tavo_connect through the gateway %.2f ms, connect_with_account alone %.2f ms: ratio %.2fx its time "
              "(goal <= 1.3x)\n",
              kRepetitions, gateway * 1e3, client * 1e3, gateway / client);
  if (const double ping = r.least("gateway/ping", "seconds"); ping > 0) {
    std::printf("  beside it: a ping through the gateway %.2f ms\n", ping * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tavo::bench::register_manual_ms({
                                      {"gateway/tavo_connect", &bench_gateway_connect},
                                      {"client/connect_with_account", &bench_client_connect},
                                      {"gateway/ping", &bench_gateway_ping},
                                  },
                                  kIterations, kRepetitions);
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<Rig>().reset();
  return 0;
}
