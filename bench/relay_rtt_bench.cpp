// The round-trip probe of 100 official relays (test relays on this machine, each with its
// wss listener, diagnostic paths and UDP edge echo), its certificates verified and cached
// as a relay list leaves them. Reports the wall time of one fast probe against its bound
// (the 1.4 s list bound, the 85 ms echo budget and the 240 ms collection window) and of
// one full probe against its windows (140 ms echo, 320 ms collection), the probes measuring
// at most 32 relays, 8 HTTP measurements at a time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_rtt.hpp"
#include "support/cloud_signing_keys.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay/test_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace rc = tavo::remote::cloud;
namespace pc = tavo::proto::cloud;
using namespace std::chrono_literals;

constexpr std::string_view kCloud = "https://cloud-bench.example.test";
constexpr int kRelays = 100;

struct Field {
  Field() {
    auto rt = tavo::Runtime::create(4, "rtt-bench");
    if (!rt) std::abort();
    runtime = std::move(*rt);
    const auto ca = std::make_shared<const tavo::test::TestCa>("TaVo Bench Relay Root");
    tavo::test::put_file(dir.path() / "ca.pem", ca->root_pem());
    const std::uint64_t now = tavo::remote::cloud::now_epoch_ms();
    for (int i = 0; i < kRelays; ++i) {
      tavo::test::TestRelayOptions o;
      o.ca = ca;
      o.udp_echo = true;
      relays.push_back(std::make_unique<tavo::test::TestRelay>(std::move(o)));
      pc::OfficialRelayNodeCert c{"bench-" + std::to_string(i), "Relay", "eu", relays.back()->base_url(),
                                  std::string(64, 'a'), now - 3'600'000, now + 3'600'000, ""};
      (void)pc::OfficialRelayNodeCert::sign_with_secret_hex(c, tavo::test::cloud_keys::kAuthoritySeed);
      certs.push_back(std::move(c));
    }
    rc::CloudTrustSettings t;
    t.clouds = {{std::string(kCloud), std::string(tavo::test::cloud_keys::kAuthorityKey)}};
    rc::set_cloud_trust_settings(t);
    auto settings = rc::cloud_http_client_settings(true);
    settings.extra_ca_file = (dir.path() / "ca.pem").string();
    http = *rc::HttpClient::build(settings);
    rc::RelayRttProbeTools tools;
    tools.http = http;
    tools.udp_echo = [](std::vector<std::string> edges, std::chrono::milliseconds budget) {
      return rc::probe_edge_udp_rtts(std::move(edges), budget);
    };
    caches.relay_rtts.set_probe_tools(tools);
  }

  /// One probe from an empty table, its certificates cached as a relay list leaves them;
  /// the table's size.
  std::size_t probe(bool fast) {
    caches.relay_rtts.clear();
    caches.official_relays.store(kCloud, certs);
    std::promise<std::size_t> done;
    asio::co_spawn(
        asio::make_strand(runtime->executor()),
        [](rc::CloudCaches& cc, rc::CloudClient c, bool f, std::promise<std::size_t>& p) -> asio::awaitable<void> {
          auto table = f ? co_await rc::probe_official_relay_rtts_fast(cc, std::move(c), "token")
                         : co_await rc::probe_official_relay_rtts(cc, std::move(c), "token");
          p.set_value(table.size());
        }(caches, rc::CloudClient(std::string(kCloud), http, http), fast, done),
        asio::detached);
    return done.get_future().get();
  }

  tavo::test::TempDir dir{"tavo-rtt-bench"};
  std::unique_ptr<tavo::Runtime> runtime;
  std::vector<std::unique_ptr<tavo::test::TestRelay>> relays;
  std::vector<pc::OfficialRelayNodeCert> certs;
  rc::HttpClientHandle http;
  rc::CloudCaches caches;
};

Field& field() {
  static Field f;
  return f;
}

void run_probe(benchmark::State& state, bool fast) {
  auto& f = field();
  f.probe(fast);  // connections of the client warm, as in a running application
  std::size_t nodes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    nodes = f.probe(fast);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["wall_ms"] = took.count() * 1000.0;
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_FastProbe100Relays(benchmark::State& state) { run_probe(state, true); }
void BM_FullProbe100Relays(benchmark::State& state) { run_probe(state, false); }

BENCHMARK(BM_FastProbe100Relays)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(5))
    ->Repetitions(tavo::bench::repetitions(5));
BENCHMARK(BM_FullProbe100Relays)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(5))
    ->Repetitions(tavo::bench::repetitions(5));

}  // namespace

int main(int argc, char** argv) {
  tavo::bench::BestRunReporter reporter([](const tavo::bench::BestRunReporter& r) {
    const double fast = r.least("BM_FastProbe100Relays", "wall_ms");
    const double full = r.least("BM_FullProbe100Relays", "wall_ms");
    const double worst_fast = r.best("BM_FastProbe100Relays", "wall_ms");
    const double worst_full = r.best("BM_FullProbe100Relays", "wall_ms");
    std::printf("fast probe of %d relays: best %.1f ms, worst %.1f ms; bound 1400 + 85 + 240 = 1725 ms\n", kRelays,
                fast, worst_fast);
    std::printf("full probe of %d relays: best %.1f ms, worst %.1f ms; windows 140 + 320 = 460 ms (plus the list)\n",
                kRelays, full, worst_full);
  });
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
