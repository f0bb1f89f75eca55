// The command bridge's hot path, on its busiest command (a pointer move of a live view):
//  - the name's lookup in the command table plus the arguments read straight from the
//    page's text, against a std::unordered_map<std::string, ...> lookup plus
//    boost::json::parse of the same text (goal: ours >= 1.5x), with the allocations of
//    the lookup counted (goal: none);
//  - the same call through a live web shell on loopback (the shell, the bridge, the
//    dispatcher and the pointer's answer for a host that is not connected), against the
//    shell's bare request rate (an unknown command; a command the shell answers itself).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_args.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/embedded_frontend.hpp"
#include "app/shell/web_shell.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"

// Every allocation of the process, counted: the lookup's share must be none.
namespace {
// Shared by the whole process: the operator new replacements below add to it, and
// bench_allocations takes differences of it. Whatever another thread allocates between two
// readings is counted too.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// A size of zero asks malloc for one byte, since malloc(0) may return null while operator new has
// to return a real pointer or throw. The relaxed order is enough because the count orders no other
// data.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once and its memory comes from
// malloc as well.
void* operator new[](std::size_t n) { return operator new(n); }
// This and the three forms below have to end in free, because the replaced operator new takes its
// memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tavo;
using namespace tavo::app::commands;

constexpr int kRepetitions = 5;
constexpr unsigned kWorkers = 2;
constexpr std::string_view kName = "send_remote_pointer";
// Both the argument text of the front rows and the body of the live shell's requests, so a change
// here shifts both groups of figures.
constexpr std::string_view kPayload = R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":640,"yOrDy":360})";

// ---- the call's front: lookup and arguments ---------------------------------------------

void bench_ours(benchmark::State& state) {
  // The strings are built before the loop, so their own allocations and copying stay out of the
  // time.
  const std::string name(kName);
  const std::string payload(kPayload);
  for (auto _ : state) {
    const CommandDef* def = find_command(name);
    // def is dereferenced unchecked: kName has to stay a name that the command table holds.
    auto args = read_command_args(*def, payload);
    benchmark::DoNotOptimize(args);
  }
  // kIsRate divides the count by the elapsed time. print_figures looks the counter up by this
  // exact name, here and in bench_map_and_boost.
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

// The two halves of ours apart.
void bench_lookup_only(benchmark::State& state) {
  const std::string name(kName);
  for (auto _ : state) benchmark::DoNotOptimize(find_command(name));
}
void bench_read_only(benchmark::State& state) {
  const std::string payload(kPayload);
  // Looked up once outside the loop, so the row shows the argument read alone.
  const CommandDef* def = find_command(kName);
  for (auto _ : state) benchmark::DoNotOptimize(read_command_args(*def, payload));
}

// The map is filled before the timed loop, so the row pays for hashing and comparing the name and
// for building the parsed JSON value, but not for the map's construction.
void bench_map_and_boost(benchmark::State& state) {
  std::unordered_map<std::string, const CommandDef*> by_name;
  // def has to be a reference: the map keeps its address, and the address of a by-value loop
  // variable would dangle after each turn.
  for (const auto& def : command_table()) by_name.emplace(std::string(def.name), &def);
  const std::string name(kName);
  const std::string payload(kPayload);
  for (auto _ : state) {
    auto it = by_name.find(name);
    benchmark::DoNotOptimize(it->second);
    auto value = boost::json::parse(payload);
    benchmark::DoNotOptimize(value);
  }
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

// Allocations per lookup and per whole argument read, counted over many calls.
void bench_allocations(benchmark::State& state) {
  const std::string name(kName);
  const std::string payload(kPayload);
  // The averaging base: one allocation in every call gives 1000 / 1000 = 1.00, while a single
  // stray one in the whole loop gives 0.001, which the report prints as 0.00.
  constexpr int kCalls = 1000;
  double lookup = 0;
  double read = 0;
  for (auto _ : state) {
    auto before = g_allocations.load();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(find_command(name));
    lookup = static_cast<double>(g_allocations.load() - before) / kCalls;
    // Done before the counter is read again, so that this lookup cannot add to the argument read's
    // share.
    const CommandDef* def = find_command(name);
    before = g_allocations.load();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(read_command_args(*def, payload));
    read = static_cast<double>(g_allocations.load() - before) / kCalls;
  }
  state.counters["allocs_per_lookup"] = lookup;
  state.counters["allocs_per_read"] = read;
}

// ---- through the live shell ---------------------------------------------------------------

using Client = tavo::bench::LoopbackClient;

// A running web shell with the real command bridge behind it, plus the token its invoke requests
// carry. The constructor builds the application state, starts the shell and then signs in as a
// page would, by trading the launch URL's code for a token. The runtime is declared before the
// shell that runs on its executor; the destructor takes things down explicitly in the opposite
// direction.
struct LiveShell {
  // The process id keeps two runs at the same time from sharing, and then deleting, one directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavo-pointer-bench-" + std::to_string(::getpid()));
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(kWorkers, "bench-pointer"));
  app::shell::ApplicationContext context = app::shell::generate_application_context(app::shell::embedded_frontend());
  std::shared_ptr<CommandHandles> handles = std::make_shared<CommandHandles>();
  std::optional<app::shell::WebShell> shell;
  std::string token;

  LiveShell() {
    app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    // Captures this and reads dir when it is called, so the object must not move; live() keeps it
    // in a static. The agent's home lands under dir, where the destructor's cleanup reaches it.
    o.adjust_agent_host = [this](app::LocalAgentHostConfig& c) {
      c.home = dir / "home";
      c.discovery_port = 0;
    };
    // The state is in the handles before the dispatcher is built over them and before the shell
    // accepts a request.
    handles->set_state(app::RemoteAppState::build(dir / "data", std::move(o)));
    app::shell::WebShellOptions options;
    options.commands = make_shell_command_handler(
        rt->executor(), std::make_shared<const CommandDispatcher>(handles, built_sync_bodies(), built_async_bodies()));
    shell.emplace(*app::shell::start_web_shell(rt->executor(), context, std::move(options)));
    const std::string url = *shell->launch_url();
    // "#code=" is 6 characters, so the rest of the URL after it is taken: a URL ending in
    // "#code=abc" gives the body {"code":"abc"}. The code must therefore be the last part of the
    // URL.
    const std::string body = R"({"code":")" + url.substr(url.find("#code=") + 6) + "\"}";
    Client c(shell->port());
    const std::string reply = std::string(c.exchange(
        "POST /__tavo/session HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // The searched text, "token":" with its quotes, is 9 characters long; the 64 characters after
    // it are taken as the token.
    token = reply.substr(reply.find("\"token\":\"") + 9, 64);
  }
  // The order matters: the shell stops taking calls before the state behind them is dropped, the
  // runtime goes after both, and the directory is deleted when its users are gone. The error_code
  // overload keeps a failed delete from throwing out of the destructor.
  ~LiveShell() {
    shell->stop();
    shell.reset();
    handles->set_state(nullptr);
    rt.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(shell->port()); }
  // The command goes into the path as it stands, so a name with reserved characters has to come
  // percent-encoded already, as bench_shell_own passes it.
  std::string invoke_request(std::string_view command, std::string_view body) const {
    return "POST /__tavo/invoke/" + std::string(command) + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
           host() + "\r\nContent-Type: application/json\r\nX-Tavo-Token: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
};

// Built on first use, so a run that selects no shell row starts no shell. The destructor runs
// after main has returned.
LiveShell& live() {
  static LiveShell s;
  return s;
}

// Sends one request before the timed loop, which checks the expected status and also makes live()
// do its start-up outside the measured time. The same client, and so one connection, then serves
// the whole loop.
void run_requests(benchmark::State& state, std::string_view command, int want_status) {
  const std::string request = live().invoke_request(command, kPayload);
  Client client(live().shell->port());
  int status = 0;
  std::string first(client.exchange(request, &status));
  if (status != want_status) {
    state.SkipWithError(("unexpected answer " + std::to_string(status) + ": " + first).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.exchange(request, &status));
    // A wrong status would make the rate one of a different answer. The break is needed because
    // SkipWithError does not leave a range-for loop by itself.
    if (status != want_status) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The start of the first answer goes beside the row, so a reader can see what was measured;
  // substr simply takes less when the answer is shorter than 60.
  state.SetLabel(first.substr(0, 60));
}

// A host that is not connected: the pointer body's quick answer (an error text).
void bench_shell_pointer(benchmark::State& state) { run_requests(state, kName, 400); }
// One letter more than kName, with the same body: the cost of a request whose command is not
// found.
void bench_shell_unknown(benchmark::State& state) { run_requests(state, "send_remote_pointers", 404); }
void bench_shell_own(benchmark::State& state) { run_requests(state, "plugin%3Aapp%7Cversion", 200); }

// Finds its figures by text: the row names have to match those registered in main, and the counter
// names those set in the benchmarks.
void print_figures(const tavo::bench::BestRunReporter& r) {
  const double ours = r.best("front/ours", "calls_per_second");
  const double theirs = r.best("front/unordered_map+boost_json", "calls_per_second");
  std::printf("\nsend_remote_pointer, best of %d.\n", kRepetitions);
  // Without a positive figure for the other side, as when its row did not run, there is nothing to
  // divide by and the line is left out.
  if (theirs > 0)
    std::printf("  lookup + arguments   ours %10.0f calls/s   unordered_map + boost::json::parse %10.0f calls/s"
                "   ratio %.2f (goal >= 1.50)\n",
                ours, theirs, ours / theirs);
  std::printf("  allocations          %.2f per lookup (goal 0), %.2f per argument read\n",
              r.best("front/allocations", "allocs_per_lookup"), r.best("front/allocations", "allocs_per_read"));
  const double pointer = r.best("shell/send_remote_pointer", "requests_per_second");
  const double unknown = r.best("shell/unknown_command", "requests_per_second");
  const double own = r.best("shell/own_command", "requests_per_second");
  std::printf("  live shell, 1 keep-alive connection, %u workers:\n", kWorkers);
  std::printf("    send_remote_pointer %9.0f req/s\n    unknown command     %9.0f req/s\n"
              "    shell's own command %9.0f req/s\n",
              pointer, unknown, own);
  if (unknown > 0) std::printf("    pointer / unknown   %.2f\n", pointer / unknown);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("front/ours", bench_ours)->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("front/unordered_map+boost_json", bench_map_and_boost)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("front/lookup_only", bench_lookup_only)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("front/read_only", bench_read_only)->Repetitions(tavo::bench::repetitions(kRepetitions));
  // One iteration is asked for because the body already repeats each call kCalls times, and it
  // reports counts, not time.
  benchmark::RegisterBenchmark("front/allocations", bench_allocations)->Iterations(tavo::bench::iterations(1))
      ->Repetitions(tavo::bench::repetitions(1));
  // Wall-clock time for the shell rows: the client's thread spends much of a request waiting while
  // the runtime's workers serve it, and a rate over its CPU time alone would come out too high.
  benchmark::RegisterBenchmark("shell/send_remote_pointer", bench_shell_pointer)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("shell/unknown_command", bench_shell_unknown)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("shell/own_command", bench_shell_own)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  // Comes after the registrations and before the run; a false result ends the program with 1 and
  // no row is run.
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
