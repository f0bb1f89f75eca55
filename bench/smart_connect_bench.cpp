// Smart connect to a device of the account on a home LAN of network namespaces, with a
// relay possible (the tests' rig: our local host with our mesh agent on the test cloud, the
// test relay behind the LAN's router, our controller inside its own namespace), each row
// from the call to a connected session:
//
//   lan_direct      smart connect, the LAN open: the direct way wins.
//   bare_direct     the limit of the row above: one connect with the PIN to the same
//                   address, as the direct way makes it, nothing raced.
//   lan_dropped     smart connect while the LAN drops every packet the controller sends
//                   (nftables): the official relay wins after the head start.
//   bare_relay      the relay path alone (session request, relay join, the host's
//                   handshake through the relay); the limit of the row above is the relay
//                   delay smart connect waited plus this.
//   tiebreak_direct the relay reaches the host first and the direct session, already up,
//                   is handed over at once: the direct way wins inside the tiebreak.
//
// Goals: lan_direct at most 1.15 x bare_direct; lan_dropped at most 1.2 x (relay delay +
// bare_relay). The tiebreak's cost is tiebreak_direct - (relay delay + bare_relay). Rows
// are interleaved; each figure is the median of its samples, the best shown beside it.
// lan_direct is also split where its time goes: the preparation (until the direct way is
// handed its inputs), the direct race, and the finishing after it.
// The profile is the built-in one. Needs the right to make network namespaces.
//
// The worst sample is shown too. The host opens at most six relay sessions in ten seconds
// and drops further asks unanswered, so the relay rows, run back to back, meet that limit:
// such a connect waits out the controller's 15 s handshake bound before trying the next
// relay. The medians are not moved by it; the worst column shows it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/smart_connect_lan_rig.hpp"
#include "bench_support.hpp"

namespace {

using namespace tavo;
namespace rc = remote::cloud;
using Clock = std::chrono::steady_clock;
using Rig = test::SmartConnectLanRig;
using proto::cloud::TransportPathKind;

constexpr int kSamples = 12;

test::SmartConnectLanRig* g_rig = nullptr;
std::mutex g_lock;
std::map<std::string, std::vector<double>> g_ms;  // per row, each connect's milliseconds
std::vector<std::chrono::milliseconds> g_relay_delays;

/// The real branches, noting how long smart connect held the relay back (its first sleep).
rc::SmartConnectSeams noting_relay_delay(rc::SmartConnectSeams seams) {
  auto first = std::make_shared<bool>(true);
  seams.sleep = [first, real = seams.sleep](std::chrono::milliseconds d) {
    if (std::exchange(*first, false)) {
      std::lock_guard guard(g_lock);
      g_relay_delays.push_back(d);
    }
    return real(d);
  };
  return seams;
}

/// When the direct way of one lan_direct connect was handed its inputs and when it ended:
/// the connect's time splits into the preparation, the direct race and the finishing.
struct DirectSpan {
  Clock::time_point called, ended;
};

rc::SmartConnectSeams timing_direct(rc::SmartConnectSeams seams, std::shared_ptr<DirectSpan> span) {
  seams.direct = [span, real = seams.direct](rc::DirectRaceInputs in) {
    return [](auto real, std::shared_ptr<DirectSpan> span,
              rc::DirectRaceInputs in) -> boost::asio::awaitable<Result<rc::ProbeStageAbortGuard>> {
      span->called = Clock::now();
      auto won = co_await real(std::move(in));
      span->ended = Clock::now();
      co_return won;
    }(real, span, std::move(in));
  };
  return seams;
}

/// The host has let every controller go, so each connect is a fresh one.
void settle() {
  for (int i = 0; i < 1000 && g_rig->host().active_controller_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

enum class Row { LanDirect, BareDirect, LanDropped, BareRelay, TiebreakDirect };

/// One connect of `row`: its milliseconds, or why it failed.
Result<double> connect_once(Row row) {
  Rig& rig = *g_rig;
  std::shared_ptr<remote::client::TrpRemoteClient> client;
  double ms = 0;
  Clock::time_point t0;
  const auto smart = [&](rc::SmartConnectSeams seams, TransportPathKind want) -> Result<void> {
    t0 = Clock::now();
    auto won = rig.on_controller(rc::smart_connect_mesh_node(rig.inputs(rig.node({rig.host_address()})),
                                                             std::move(seams)));
    ms = ms_since(t0);
    if (!won) return fail(won.error());
    client = won->client;
    if (won->kind != want) return fail("won by " + std::string(proto::cloud::transport_path_kind_debug(won->kind)));
    return {};
  };
  Result<void> done;
  switch (row) {
    case Row::LanDirect: {
      auto span = std::make_shared<DirectSpan>();
      done = smart(timing_direct(rc::SmartConnectSeams::system(), span), TransportPathKind::DirectP2p);
      if (done) {
        std::lock_guard guard(g_lock);
        g_ms["lan_direct:prepare"].push_back(std::chrono::duration<double, std::milli>(span->called - t0).count());
        g_ms["lan_direct:race"].push_back(std::chrono::duration<double, std::milli>(span->ended - span->called).count());
        g_ms["lan_direct:finish"].push_back(ms - std::chrono::duration<double, std::milli>(span->ended - t0).count());
      }
      break;
    }
    case Row::BareDirect: {
      remote::client::ConnectRequest r;
      r.controller = rig.controller();
      r.address = rig.host_address();
      r.client_name = "Lan Controller";
      r.client_platform = "linux";
      r.secret.emplace(Rig::kPin);
      r.expected_host_id = Rig::kHostDevice;
      const auto t0 = Clock::now();
      auto c = rig.on_controller(remote::client::TrpRemoteClient::connect_with_account(std::move(r)));
      ms = ms_since(t0);
      if (!c) return fail(c.error());
      client = *c;
      break;
    }
    case Row::LanDropped:
      if (auto e = rig.block_lan(); !e.empty()) return fail(e);
      done = smart(noting_relay_delay(rc::SmartConnectSeams::system()), TransportPathKind::OfficialRelay);
      if (auto e = rig.unblock_lan(); !e.empty()) return fail(e);
      break;
    case Row::BareRelay: {
      const auto in = rig.inputs(rig.node({rig.host_address()}));
      rc::RelayPathInputs r = rc::relay_path_inputs_of(in);
      const auto t0 = Clock::now();
      auto c = rig.on_controller([](rc::RelayPathInputs r) -> boost::asio::awaitable<Result<remote::client::TrpRemoteClient::Ptr>> {
        auto won = co_await rc::connect_via_relay_paths_probe(std::move(r));
        if (!won) co_return fail(won.error());
        co_return co_await remote::client::TrpProbeStage::finish(won->stage.take());
      }(std::move(r)));
      ms = ms_since(t0);
      if (!c) return fail(c.error());
      client = *c;
      break;
    }
    case Row::TiebreakDirect: {
      auto gate = std::make_shared<test::RelayFirstGate>();
      done = smart(noting_relay_delay(test::direct_after_relay(gate, std::chrono::milliseconds(0))),
                   TransportPathKind::DirectP2p);
      if (done && !gate->relay_reached) done = fail("the relay did not come first");
      break;
    }
  }
  if (client) client->disconnect();
  client.reset();
  settle();
  if (!done) return fail(done.error());
  return ms;
}

void BM_Connect(benchmark::State& state, Row row, const char* name) {
  for (auto _ : state) {
    auto ms = connect_once(row);
    if (!ms) {
      std::fprintf(stderr, "%s: %s\n", name, ms.error().c_str());  // the reporter prints aggregates only
      return state.SkipWithError(ms.error().c_str());
    }
    state.SetIterationTime(*ms / 1000.0);
    std::lock_guard guard(g_lock);
    g_ms[name].push_back(*ms);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void print_ratios(const bench::BestRunReporter&) {
  std::lock_guard guard(g_lock);
  std::printf("\nSmart connect on a LAN of namespaces, milliseconds to a connected session"
              " (median / best / worst of %d):\n",
              kSamples);
  for (const auto& [name, v] : g_ms)
    std::printf("  %-18s %8.1f / %8.1f / %8.1f\n", name.c_str(), median(v), best(v), worst(v));
  double delay = 0;
  for (auto d : g_relay_delays) delay = std::max(delay, static_cast<double>(d.count()));
  const double lan = median(g_ms["lan_direct"]), bare = median(g_ms["bare_direct"]);
  const double dropped = median(g_ms["lan_dropped"]), relay = median(g_ms["bare_relay"]);
  const double tiebreak = median(g_ms["tiebreak_direct"]);
  if (lan > 0 && bare > 0)
    std::printf("  direct on the LAN:   %.2f x the bare connect (goal <= 1.15)\n", lan / bare);
  if (dropped > 0 && relay > 0)
    std::printf("  LAN dropped:         %.2f x (relay delay %.0f ms + bare relay %.1f ms) (goal <= 1.2)\n",
                dropped / (delay + relay), delay, relay);
  if (tiebreak > 0 && relay > 0)
    std::printf("  tiebreak won by the direct way: %+.1f ms over relay delay + bare relay\n", tiebreak - (delay + relay));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<Row, const char*> rows[] = {{Row::LanDirect, "lan_direct"},
                                              {Row::BareDirect, "bare_direct"},
                                              {Row::LanDropped, "lan_dropped"},
                                              {Row::BareRelay, "bare_relay"},
                                              {Row::TiebreakDirect, "tiebreak_direct"}};
  for (const auto& [row, name] : rows) {
    benchmark::RegisterBenchmark((std::string("smart_connect/") + name).c_str(), BM_Connect, row, name)
        ->Repetitions(tavo::bench::repetitions(kSamples))->Iterations(tavo::bench::iterations(1))->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  auto rig = std::make_unique<Rig>();
  bool skip = false;
  if (auto e = rig->start(skip, proto::records::DynamicNetworkProfile{}); !e.empty()) {
    std::fprintf(stderr, "%s%s\n", skip ? "skipped: " : "", e.c_str());
    rig->stop();
    return skip ? 0 : 1;
  }
  g_rig = rig.get();
  // One untimed round of every row first: the host's key pinned, the relay round-trip
  // table and the UDP preflight measured, as for a device that has connected before.
  for (const auto& [row, name] : rows) {
    if (auto ms = connect_once(row); !ms) {
      std::fprintf(stderr, "warm-up %s: %s\n", name, ms.error().c_str());
      rig->stop();
      return 1;
    }
  }
  {
    std::lock_guard guard(g_lock);
    g_relay_delays.clear();
    g_ms.clear();
  }
  bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_rig = nullptr;
  rig->stop();
  return 0;
}
