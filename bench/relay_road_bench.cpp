// The whole relay road: a 64 MiB file from our host to our controller (the controller's
// download, 256 KiB chunks) through a relay session the test cloud opened (our local host
// registered by our mesh agent, admitting the cloud's "relay_open", its leg metered; our
// controller joined over wss with the ticket, end-to-end sealed), against the same download
// from the same host over a direct loopback session (the limit). Goal: the relay road at
// least 70 % of the direct road's rate.
//
// The road is the tests' road fixture (test CA, test cloud, test relay); the relay is built
// optimised here, as a deployed relay would be. Both sessions stay open for the whole run;
// repetitions are interleaved and the best of each row counts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/relay_road_fixture.hpp"
#include "bench_support.hpp"
#include "remote/client/file_download.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::remote::client::TrpRemoteClient;

const std::size_t kFileBytes = tavo::bench::sized<std::size_t>(64u << 20, 4u << 20);
constexpr int kRepetitions = 6;

/// The fixture as a whole process's rig: set up once, the two sessions opened once.
class RoadRig : public tavo::test::RelayRoadFixture {
 public:
  void TestBody() override {}

  std::string start() {
    SetUp();
    if (HasFailure() || !host_) return "the road fixture did not start";
    if (!host_online()) return "the host's agent did not come online";
    auto ticket = open_relay_session();
    if (!ticket) return "relay session: " + ticket.error();
    auto relayed = connect_through(*ticket);
    if (!relayed) return "relay connect: " + relayed.error();
    session_ = *relayed;
    if (!session_->via_relay()) return "the relay session is not relayed";

    tavo::remote::client::ConnectRequest r;
    r.controller = controller_;
    r.address = "127.0.0.1:" + std::to_string(host_->trp_port());
    r.client_name = "Direct Controller";
    r.client_platform = "linux";
    r.secret.emplace(tavo::test::kHostPin);
    r.expected_host_id = host_->host_identity().host_id;
    auto direct = on_controller(TrpRemoteClient::connect_with_account(std::move(r)));
    if (!direct) return "direct connect: " + direct.error();
    direct_ = *direct;
    if (direct_->via_relay()) return "the direct session is relayed";

    std::string content(kFileBytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    tavo::test::put_file(host_->shared_storage_root() / "Download" / "road.bin", content);
    content_ = std::move(content);
    return "";
  }

  void stop() {
    if (direct_) direct_->disconnect();
    direct_.reset();
    TearDown();
  }

  /// One download over `relay` or the direct session into its own file; "" or the error.
  std::string download(bool relay) {
    TrpRemoteClient& s = relay ? *session_ : *direct_;
    auto got = on_controller(tavo::remote::client::download_remote_file_to_dir(s, "primary", "/Download/road.bin",
                                                                              folder(relay)));
    if (!got) return got.error();
    if (got->size != kFileBytes) return "the download's size differs";
    last_ = got->path;
    return "";
  }

  /// Whether the last download holds the file's bytes (`check`), then removes it; "" or the
  /// error.
  std::string check_and_remove(bool check) {
    std::string e;
    if (check && tavo::test::slurp(last_) != content_) e = "the download's bytes differ";
    fs::remove(last_);
    return e;
  }

 private:
  fs::path folder(bool relay) const { return dir_.path() / (relay ? "via-relay" : "direct"); }

  TrpRemoteClient::Ptr direct_;
  std::string content_;
  fs::path last_;
};

RoadRig* g_rig = nullptr;

// The first download of each road is checked byte for byte, outside the timing (a check of
// 64 MiB takes about as long as the relayed download).
void BM_Road(benchmark::State& state, bool relay) {
  static bool checked[2] = {false, false};
  for (auto _ : state) {
    std::string e = g_rig->download(relay);
    state.PauseTiming();
    if (e.empty()) e = g_rig->check_and_remove(!std::exchange(checked[relay], true));
    state.ResumeTiming();
    if (!e.empty()) {
      std::fprintf(stderr, "download: %s\n", e.c_str());  // the reporter prints aggregates only
      return state.SkipWithError(e.c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  const double direct = r.best("relay_road/direct_download", "bytes_per_second");
  const double relay = r.best("relay_road/relay_download", "bytes_per_second");
  if (direct <= 0 || relay <= 0) return;
  std::printf("\nWhole road, a 64 MiB download from our host, best repetition, MiB/s:\n"
              "  direct loopback session %8.1f   through the relay %8.1f (%.1f %%, goal >= 70 %%)\n",
              direct / (1 << 20), relay / (1 << 20), 100.0 * relay / direct);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("relay_road/direct_download", BM_Road, false)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->Iterations(tavo::bench::iterations(1))->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("relay_road/relay_download", BM_Road, true)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->Iterations(tavo::bench::iterations(1))->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  auto rig = std::make_unique<RoadRig>();
  if (auto e = rig->start(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    rig->stop();
    return 1;
  }
  g_rig = rig.get();
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rig->stop();
  return 0;
}
