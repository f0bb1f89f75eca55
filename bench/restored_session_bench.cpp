// Start-up with a kept account session: from starting the program over a data directory
// that holds a trusted cloud session (the session file a sign-in leaves, its tokens sealed
// under the directory's own key, its lease signed for this device) to the cloud seeing the
// device's mesh agent online (its signalling session identified by "register_device"),
// against the test cloud on loopback. Beside it, from the same runs, the time to the
// program's ready line, and the plain cold start of the same program (an empty data
// directory, the same cloud configuration) to its ready line: what the session adds.
// Each start gets a fresh copy of the directory, so every one restores the same session.
// The program, the cloud and this process's watchers live in a network namespace of their
// own (the program takes fixed ports). No goal: the report gives medians and spreads; the
// table's time is the mean of a repetition's starts.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state/remote_app_state.hpp"
#include "bench_support.hpp"
#include "remote/cloud/session_file.hpp"
#include "remote/e2ee/identity.hpp"
#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::bench::percentile;
using tavo::bench::samples;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavo;

constexpr int kRepetitions = 5;
constexpr int kSamples = 3;  // starts per repetition of each row
constexpr auto kLimit = 30s;

const std::string kEmail = "restart-bench@example.test";
const std::string kPassword = "restart-bench-1";

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

/// The namespace, the cloud inside it, the program's cloud configuration, and a data
/// directory whose trusted session the cloud issued for its device.
struct World {
  std::unique_ptr<test::NetNs> ns;
  test::TempDir dir{"tavo-restored-session-bench"};
  std::unique_ptr<test::TestCloud> cloud;
  fs::path config = dir / "cloud.json";
  fs::path session_dir = dir / "session-template";
  std::string device_id;
  std::string failure;

  World() {
    auto made = test::NetNs::create("restorebench");
    if (auto* why = std::get_if<std::string>(&made)) {
      failure = *why;
      return;
    }
    ns = std::move(std::get<0>(made));
    // Made inside the namespace, the cloud's listeners and workers stay there.
    ns->run_in([&] { cloud = std::make_unique<test::TestCloud>(); });
    cloud->add_account(kEmail, kPassword, "Restart Bench");
    write_private(dir / "ca.pem", cloud->ca_pem());
    write_private(config, R"({"official_api_url":")" + cloud->base_url() + R"(","official_cloud_url":")" +
                              cloud->base_url() + R"(","official_rc_centre_url":")" + cloud->base_url() +
                              R"(","control_centre_origin":")" + cloud->base_url() + R"(","authority_pubkey_hex":")" +
                              cloud->authority_pubkey_hex() + R"(","extra_ca_file":")" + (dir / "ca.pem").string() +
                              R"("})");
    failure = store_trusted_session();
  }

  /// What a trusted sign-in leaves in the data directory: the device's id and host key,
  /// and the session file with the cloud's login for that device.
  std::string store_trusted_session() {
    fs::create_directories(session_dir);
    ::chmod(session_dir.c_str(), 0700);
    device_id = app::new_device_id();
    write_private(session_dir / app::kDeviceIdFile, device_id);
    auto key = remote::e2ee::HostIdentityKeypair::load_or_generate(session_dir);
    if (!key) return key.error();
    test::TestDevice device;
    device.device_id = device_id;
    device.device_name = "Restart Bench";
    device.os_platform = "ios";
    device.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
    device.apk_flavor = proto::records::AndroidApkFlavor::Full;
    device.public_key_hex = key->pubkey_hex();
    const auto login = cloud->sign_in_device(kEmail, device);
    auto stored = remote::cloud::write_cloud_session_file(
        session_dir, {cloud->base_url(), login.access_token, login.refresh_token, login.lease});
    return stored ? std::string() : stored.error();
  }

  /// A fresh data directory: a copy of the session's, or empty.
  fs::path data_dir(bool with_session, int n) const {
    const fs::path data = dir / ("data-" + std::to_string(n));
    fs::remove_all(data);
    if (with_session) {
      fs::copy(session_dir, data, fs::copy_options::recursive);
    } else {
      fs::create_directories(data);
    }
    ::chmod(data.c_str(), 0700);
    return data;
  }

  std::unique_ptr<test::ChildProcess> start(const fs::path& data) const {
    std::unique_ptr<test::ChildProcess> child;
    ns->run_in([&] {
      child = std::make_unique<test::ChildProcess>(
          std::vector<std::string>{test::app_program(), "--cloud-config", config.string()},
          std::vector<std::string>{"TAVO_REMOTE_DATA_DIR=" + data.string(), "HOME=" + dir.path().string()},
          (dir / "stderr.txt").string());
    });
    return child;
  }

  bool agent_connected() const { return cloud->signal_connected(device_id); }
  bool wait_connected(bool connected) const {
    return cloud->wait_for_signal(device_id, [&](const test::SignalRecord& r) { return r.connected == connected; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
  }
};


/// Reads up to the ready line; its time, or none when it does not come within kLimit.
std::optional<Clock::time_point> wait_ready(test::ChildProcess& child) {
  const auto until = Clock::now() + kLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    if (line->starts_with(test::kProgramReadyPrefix)) return Clock::now();
  }
}

void stop(test::ChildProcess& child) {
  child.signal(SIGTERM);
  (void)child.wait(20s);
}

/// One start over a fresh data directory (with the session or empty): the times to the
/// ready line and, when the session is kept, to the cloud seeing the agent online; the
/// reason when either did not come.
struct Start {
  double ready_ms = 0;
  double online_ms = 0;
  std::string failure;
};

Start time_one_start(World& w, bool with_session) {
  static int n = 0;
  const fs::path data = w.data_dir(with_session, ++n);
  // The previous run's session must have ended, so that the next one seen is this run's.
  if (with_session && w.agent_connected() && !w.wait_connected(false)) return {.failure = "the last agent never left"};
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> online;
  std::thread watcher;
  if (with_session) {
    watcher = std::thread([&] {
      if (w.wait_connected(true)) online = Clock::now();
    });
  }
  auto child = w.start(data);
  const auto ready = child->started() ? wait_ready(*child) : std::nullopt;
  if (watcher.joinable()) watcher.join();
  stop(*child);
  if (!ready) return {.failure = "the program did not report ready"};
  if (with_session && !online) return {.failure = "the cloud never saw the agent online"};
  return {.ready_ms = ms_between(t0, *ready), .online_ms = online ? ms_between(t0, *online) : 0};
}

/// kSamples starts per repetition; the table's time is their mean.
void run_starts(benchmark::State& st, bool with_session) {
  auto& w = bench::world<World>();
  if (!w.failure.empty()) return st.SkipWithError(w.failure.c_str());
  for (auto _ : st) {
    double spent_ms = 0;
    for (int i = 0; i < kSamples; ++i) {
      const Start one = time_one_start(w, with_session);
      if (!one.failure.empty()) return st.SkipWithError(one.failure.c_str());
      if (with_session) {
        samples()["registered"].push_back(one.online_ms);
        samples()["ready_with_session"].push_back(one.ready_ms);
      } else {
        samples()["ready_plain"].push_back(one.ready_ms);
      }
      spent_ms += with_session ? one.online_ms : one.ready_ms;
    }
    st.SetIterationTime(spent_ms / 1000.0 / kSamples);
  }
}

void BM_RestoredSessionToRegistered(benchmark::State& st) { run_starts(st, true); }
void BM_PlainColdStartToReady(benchmark::State& st) { run_starts(st, false); }

void report() {
  std::printf("\nstart-up with a kept trusted session (ms over %zu starts each: median [p10 .. p90], min .. max)\n",
              samples()["registered"].size());
  const auto row = [](const char* label, const std::vector<double>& v) {
    std::printf("  %-42s %8.1f  [%7.1f .. %7.1f]  %7.1f .. %7.1f\n", label, percentile(v, 0.5), percentile(v, 0.1),
                percentile(v, 0.9), v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  };
  row("process start -> cloud sees agent online", samples()["registered"]);
  row("process start -> ready (same runs)", samples()["ready_with_session"]);
  row("plain cold start -> ready (empty data dir)", samples()["ready_plain"]);
  const double added = percentile(samples()["registered"], 0.5) - percentile(samples()["ready_plain"], 0.5);
  std::printf("  median online minus median plain ready       %8.1f\n", added);
}

}  // namespace

BENCHMARK(BM_RestoredSessionToRegistered)->Iterations(tavo::bench::iterations(1))
    ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_PlainColdStartToReady)->Iterations(tavo::bench::iterations(1))
    ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseManualTime()->Unit(
    benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const tavo::bench::BestRunReporter&) { report(); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<World>().reset();
  return 0;
}
