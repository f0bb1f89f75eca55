// `cat` of a 16 MiB file in a host's terminal, into the page's xterm.js pane in Debian's
// chromium (frontend/bench/terminal.mjs), against Terminal.write taking the same bytes
// straight in the same page and run. The host is this device's local host with the desktop
// rules of a "linux" host; the controller is the real program, its page opened by the
// script. Limit: the pane's rate at least 50% of the direct rate. The script also reports
// the page's CPU time over 10 s with the terminal open and idle.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/agent_host/local_agent_host.hpp"
#include "base/atomic_file.hpp"
#include "bench_support.hpp"
#include "page_script.hpp"
#include "platform/app_group.hpp"
#include "support/peer_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavo;

constexpr const char* kPin = "24681357";

void BM_TerminalCat16MiB(benchmark::State& state) {
  const std::string node = test::find_program("node");
  const std::string chromium = test::find_program("chromium");
  if (node.empty() || chromium.empty()) return state.SkipWithError("node and chromium are needed");
  const fs::path dir = fs::temp_directory_path() / ("tavo-terminal-bench-" + random_uuid_hex());
  platform::set_app_group_container(dir / "app-group");
  app::LocalAgentHostConfig c;
  c.device_id = "bench-terminal-host";
  c.device_name = "Bench Linux";
  c.staging_dir = dir / "host" / "staging";
  c.home = dir / "host-home";
  c.discovery_port = 0;
  c.platform = "linux";
  auto host = app::LocalAgentHostBackend::create(std::move(c));
  host->set_security_pin(kPin);
  host->set_security_options(std::nullopt, false, std::nullopt);
  app::LocalAgentHostBackend::TerminalAndMcpOptions terminal;
  terminal.allow_remote_terminal = true;
  host->set_terminal_and_mcp_options(terminal);
  // Without a current runtime the listener runs on threads of its own.
  const std::uint16_t port = host->start_lan_listener(0, "127.0.0.1");
  if (port == 0) return state.SkipWithError("the host could not listen");

  for (auto _ : state) {
    if (!bench::run_page_script(state, node, "terminal.mjs",
                                {chromium, TAVO_REMOTE_PROGRAM, "127.0.0.1:" + std::to_string(port), kPin},
                                {"pane_mib_s", "direct_mib_s", "ratio", "idle_cpu_pct"}, dir / "node.err", 600s))
      break;
    state.counters["limit_ratio"] = 0.5;
  }
  host->stop_lan_listener();
  host.reset();
  platform::set_app_group_container(std::nullopt);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_TerminalCat16MiB)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
