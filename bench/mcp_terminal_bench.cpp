// What the agent's command and terminal tools add, each comparison in one run (rows
// alternate):
// - exec/tavo_exec_command: `tavo_exec_command` of `true` through the engine in process
//   (idempotency, audit, executor, checks), against exec/exec_command_ext: the client's own
//   request on the same session to the same host (a linux host of ours on loopback).
//   Goal: at least 85% of its calls per second.
// - read/tavo_term_read: an incremental `tavo_term_read` (no wait) of a terminal whose view
//   retains 256 KiB, with 1 KiB of new output waiting at the client, against
//   read/vt_feed_and_strip: the same 1 KiB fed to a VtScreenBuffer and stripped. Goal: at
//   most 2x its time. read/view_step is the view's own part of the read (absorb and take).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "app/agent_host/local_agent_host.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/session_core.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/pty/output_clean.hpp"
#include "remote/pty/vt_screen.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
namespace asio = boost::asio;
namespace mcp = remote::mcp_core;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr const char* kPin = "246810";

// The connected sessions the engine sees: the bench's one.
class OneSession final : public mcp::McpBackendHost {
 public:
  explicit OneSession(mcp::McpClient c) : client_(std::move(c)) {}
  std::filesystem::path data_dir() override { return {}; }
  asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<boost::json::object> list_known_devices() override { return {}; }
  mcp::McpClient get_connected_client(std::string_view host_id) override {
    return client_->host_id() == host_id ? client_ : nullptr;
  }
  std::vector<mcp::McpClient> list_connected_clients() override { return {client_}; }
  Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return fail("none");
  }
  asio::awaitable<mcp::McpResult<mcp::McpClient>> connect_authorized_device(std::string) override {
    co_return std::unexpected(mcp::McpStructuredError::make("HOST_NOT_CONNECTED", "none", false, false));
  }
  Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  mcp::McpClient client_;
};

std::shared_ptr<mcp::McpAdapterEngine> background_engine(const mcp::McpClient& client) {
  auto engine = mcp::McpAdapterEngine::create(std::make_shared<OneSession>(client));
  engine->ui_set_allow_agent_operate(true);
  (void)engine->sessions().apply_control_mode_and_lease(client->host_id(), mcp::McpControlMode::background,
                                                        std::nullopt, std::nullopt);
  return engine;
}

bool tool_failed(const boost::json::value& result) {
  const auto* failed = result.as_object().if_contains("isError");
  return failed && failed->is_bool() && failed->get_bool();
}

// ---- A linux host of ours that runs commands, and one session to it ---------------------

struct ExecRig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-mcp-exec"));
  test::TempDir dir{"tavo-mcp-terminal-bench"};
  std::shared_ptr<app::LocalAgentHostBackend> host;
  mcp::McpClient client;
  std::shared_ptr<mcp::McpAdapterEngine> engine;
  std::string target_id;

  ExecRig() {
    app::LocalAgentHostConfig config;
    config.device_id = "bench-exec-host";
    config.device_name = "Bench Host";
    config.staging_dir = dir / "staging";
    config.home = dir / "home";
    config.discovery_port = 0;
    config.platform = "linux";
    Runtime::Enter enter(rt.get());
    host = app::LocalAgentHostBackend::create(std::move(config));
    host->set_security_pin(kPin);
    host->set_security_options(std::nullopt, false, std::nullopt);
    app::LocalAgentHostBackend::TerminalAndMcpOptions o;
    o.allow_remote_terminal = o.mcp_allowed = o.mcp_allow_terminal_exec = true;
    host->set_terminal_and_mcp_options(o);
    const std::uint16_t port = host->start_lan_listener(0, "127.0.0.1");
    remote::client::ConnectRequest req;
    req.controller = std::make_shared<remote::client::ControllerContext>(dir / "controller");
    req.address = "127.0.0.1:" + std::to_string(port);
    req.client_name = "Bench Agent";
    req.client_platform = "linux";
    req.secret.emplace(kPin);
    auto done = asio::co_spawn(asio::make_strand(rt->executor()),
                               remote::client::TrpRemoteClient::connect_with_account(std::move(req)), asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
    auto connected = done.get();
    if (!connected) {
      std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
      return;
    }
    client = std::move(*connected);
    target_id = client->cached_targets().at(0).id;
    engine = background_engine(client);
  }
  ~ExecRig() {
    if (client) client->disconnect();
    if (host) host->stop_lan_listener();
    rt.reset();
  }
};

void bench_exec_tool(benchmark::State& state) {
  auto& r = bench::world<ExecRig>();
  if (!r.engine) return state.SkipWithError("no session");
  for (auto _ : state) {
    auto done = asio::co_spawn(r.rt->executor(),
                               r.engine->dispatch_tool_call("tavo_exec_command", boost::json::parse(R"({"command":"true"})")),
                               asio::use_future);
    const auto result = done.get();
    if (tool_failed(result)) return state.SkipWithError(boost::json::serialize(result).c_str());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bench_exec_client(benchmark::State& state) {
  auto& r = bench::world<ExecRig>();
  if (!r.engine) return state.SkipWithError("no session");
  for (auto _ : state) {
    proto::messages::req::ExecCommand command;
    command.target_id = r.target_id;
    command.command = "true";
    command.mcp_origin = true;
    auto done = asio::co_spawn(r.rt->executor(), remote::client::exec_command_ext(*r.client, std::move(command)),
                               asio::use_future);
    const auto outcome = done.get();
    if (!outcome) return state.SkipWithError(outcome.error().c_str());
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- A terminal view with 256 KiB retained and 1 KiB new at each read --------------------

// Output as a listing prints it: colored names, blanks, line ends.
std::string listing(std::size_t size, int seed) {
  std::string out;
  for (int i = seed; out.size() < size; ++i) {
    out += "\x1b[01;34mfolder-" + std::to_string(i) + "\x1b[0m  file-" + std::to_string(i) + ".txt  notes  \r\n";
  }
  out.resize(size);
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct ReadRig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(1, "bench-mcp-term-read"));
  std::shared_ptr<remote::client::detail::SessionCore> core;
  mcp::McpClient client;
  std::shared_ptr<mcp::McpAdapterEngine> engine;
  std::shared_ptr<mcp::McpToolExecutor> executor = mcp::make_mcp_tool_executor({.session_is_end_to_end = [](const auto&) { return true; }});
  std::vector<std::string> chunks;
  std::uint64_t offset = 0;
  std::size_t next = 0;
  static constexpr std::uint16_t kTermNum = 3;

  ReadRig() {
    remote::client::detail::HandshakeState hs;
    hs.strand = asio::make_strand(rt->executor());
    hs.address = "127.0.0.1:17582";
    proto::messages::evt::Welcome welcome;
    welcome.host_id = "bench-host";
    welcome.host_platform = "linux";
    proto::records::RemoteTargetSummary target;
    target.id = "display-0";
    proto::records::McpTargetCapabilities scopes;
    scopes.mcp_allowed = scopes.allow_terminal_exec = true;
    target.capabilities.mcp = scopes;
    welcome.targets = {target};
    remote::client::detail::SessionInit init{&hs, &welcome};
    auto run = remote::client::detail::build_session(init);
    core = run->core;
    client = run->session;
    engine = background_engine(client);
    for (int i = 0; i < 64; ++i) chunks.push_back(listing(1024, i * 20));
    engine->terminal_views().attach("bench-host", "t1", client, kTermNum, 120, 36, bytes_of(listing(262'144, 7)));
  }
  const std::string& new_output() {
    const std::string& chunk = chunks[next++ % chunks.size()];
    core->inbox.on_terminal_output(kTermNum, offset, bytes_of(chunk));
    offset += chunk.size();
    return chunk;
  }
};

void per_iteration(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `work` on the runtime's thread and times it there: the hand-over to that thread and
// back is the benchmark's, not the work's, and every read row pays the same hand-over (a
// thread woken from its wait starts with colder caches than a loop that never waits).
// `prepare` runs there first, untimed.
template <class Prepare, class Work>
std::optional<double> timed_on_runtime(ReadRig& r, Prepare& prepare, Work& work) {
  auto timed = [&]() -> asio::awaitable<std::optional<double>> {
    prepare();
    const auto t0 = Clock::now();
    const bool ok = co_await work(t0);
    const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return ok ? std::optional(spent) : std::nullopt;
  };
  return asio::co_spawn(r.rt->executor(), timed(), asio::use_future).get();
}

template <class Work, class Prepare = void (*)()>
void run_read_row(benchmark::State& state, ReadRig& r, Work work, Prepare prepare = [] {}) {
  for (auto _ : state) {
    const auto spent = timed_on_runtime(r, prepare, work);
    if (!spent) return state.SkipWithError("no text read");
    state.SetIterationTime(*spent);
  }
  per_iteration(state);
}

void bench_term_read_tool(benchmark::State& state) {
  auto& r = bench::world<ReadRig>();
  const auto args = boost::json::parse(R"({"term_id":"t1","wait_ms":0})");
  run_read_row(
      state, r,
      [&](Clock::time_point t0) -> asio::awaitable<bool> {
        auto outcome = co_await r.executor->execute_tool_inner(*r.engine, "tavo_term_read", args, t0);
        co_return outcome && !outcome->result.at("text").as_string().empty();
      },
      [&] { r.new_output(); });
}

void bench_term_view_step(benchmark::State& state) {
  auto& r = bench::world<ReadRig>();
  auto& views = r.engine->terminal_views();
  run_read_row(state, r, [&](Clock::time_point) -> asio::awaitable<bool> {
    const std::string& chunk = r.chunks[r.next++ % r.chunks.size()];
    auto text = views.absorb_and_take("bench-host", "t1", bytes_of(chunk), std::nullopt);
    co_return text && !text->empty();
  });
}

void bench_vt_feed_and_strip(benchmark::State& state) {
  auto& r = bench::world<ReadRig>();
  remote::pty::VtScreenBuffer screen(120, 36);
  run_read_row(state, r, [&](Clock::time_point) -> asio::awaitable<bool> {
    const std::string& chunk = r.chunks[r.next++ % r.chunks.size()];
    benchmark::DoNotOptimize(screen.feed(bytes_of(chunk)));
    auto text = remote::pty::strip_ansi_for_incremental(bytes_of(chunk));
    benchmark::DoNotOptimize(text);
    co_return !text.empty();
  });
}

void print_ratios(const bench::BestRunReporter& r) {
  const double tool = r.best("exec/tavo_exec_command", "calls_per_s");
  const double plain = r.best("exec/exec_command_ext", "calls_per_s");
  if (tool > 0 && plain > 0) {
    std::printf("\nA command of `true`, best of %d repetitions:\n"
                "  tavo_exec_command %.0f calls/s, exec_command_ext %.0f calls/s: %.0f%% of its rate (goal >= 85%%)\n",
                kRepetitions, tool, plain, 100 * tool / plain);
  }
  const double read = r.least("read/tavo_term_read", "seconds");
  const double step = r.least("read/view_step", "seconds");
  const double base = r.least("read/vt_feed_and_strip", "seconds");
  if (read > 0 && base > 0) {
    std::printf("An incremental read of 1 KiB new with 256 KiB retained:\n"
                "  tavo_term_read %.2f us, its view step %.2f us, VtScreenBuffer feed + strip %.2f us: "
                "%.2fx (view step %.2fx; goal <= 2x)\n",
                read * 1e6, step * 1e6, base * 1e6, read / base, step / base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"exec/tavo_exec_command", &bench_exec_tool},
                          std::pair{"exec/exec_command_ext", &bench_exec_client}}) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(tavo::bench::min_time(1.0))
        ->UseRealTime()->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  benchmark::RegisterBenchmark("read/tavo_term_read", &bench_term_read_tool)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  for (auto [name, fn] : {std::pair{"read/view_step", &bench_term_view_step},
                          std::pair{"read/vt_feed_and_strip", &bench_vt_feed_and_strip}}) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond)->UseManualTime()
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<ReadRig>().reset();
  bench::world_slot<ExecRig>().reset();
  return 0;
}
