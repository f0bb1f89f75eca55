// Sign-in to online: from the start of the application's password sign-in
// (`sign_in_avantis_account_inner`, on the application's runtime) to the mesh agent's first
// "registered" (its handle reports online; a watcher thread sees it even before the sign-in
// returns), against the test cloud with its signalling service over TLS on loopback. The
// limit is the sum of three steps measured alone on the same cloud, each the median of many
// repetitions:
//   (a) one login request through `CloudClient` on a fresh connection,
//   (b) one wss connect with its WebSocket upgrade to the signalling URL (a bare
//       Boost.Beast client: TCP, TLS, upgrade),
//   (c) one register round trip on an open signalling connection (write "register_device",
//       read "registered").
// Every step starts cold as a sign-in does: the process-wide HTTP clients are rebuilt
// before each login, so no kept connection serves it. Goal: the sign-in's median at most
// 1.3x the limit. The repetitions of all rows are interleaved. Beside the limit: the
// agent's own connect (our WebSocket client) measured alone. The data directory lies under
// TMPDIR: its disk's fsync is part of the sign-in (the session and account files).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/commands/cloud_account_commands.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/cloud/account_api.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/ws/client_connect.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_peer_role.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace pc = tavo::proto::cloud;
namespace rc = tavo::remote::cloud;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavo;

constexpr int kRepetitions = 8;
constexpr int kStepSamples = 25;    // per repetition of each reference step
constexpr int kSignInSamples = 5;   // per repetition of the sign-in
constexpr auto kOnlineLimit = 20s;  // a sign-in not online by then is a failed sample

const std::string kEmail = "bench@example.test";
const std::string kPassword = "bench-pass-1";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using tavo::bench::percentile;
using tavo::bench::samples;

/// The cloud, the application state signing in, and the runtime the calls run on.
struct World {
  test::TempDir dir{"tavo-sign-in-bench"};
  test::TestCloud cloud;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<app::RemoteAppState> state;
  std::string token;  // of the reference device, for the register round trips

  World() {
    cloud.add_account(kEmail, kPassword, "Bench");
    test::trust_only_test_cloud(cloud, dir);
    // The signalling socket trusts the system store: the test CA stands in for it.
    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto built = Runtime::create(2, "bench-rt");
    if (!built) throw std::runtime_error(built.error());
    rt = std::move(*built);
    state = test::isolated_state(dir.path());
    test::TestDevice reference;
    reference.device_id = "bench-ref";
    reference.device_name = "Reference";
    reference.public_key_hex = std::string(64, 'e');
    token = cloud.sign_in_device(kEmail, reference).access_token;
  }
  ~World() {
    stop_agent();
    state->agent_host->stop_lan_listener();
    rt.reset();
  }

  pc::CloudLoginRequest login_request() const {
    pc::CloudLoginRequest r;
    r.email = kEmail;
    r.password = kPassword;
    r.device_id = state->device_id;
    r.device_name = "Bench";
    r.os_platform = "ios";
    r.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
    r.apk_flavor = proto::records::AndroidApkFlavor::Full;
    r.public_key_hex = state->host_public_key_hex;
    return r;
  }

  /// Ends the running agent (its Close goes out) and gives it time to let go.
  void stop_agent() {
    if (!state->account.mesh_agent()) return;
    state->account.shut_down_mesh_agent();
    std::this_thread::sleep_for(50ms);
  }

  bool agent_online() {
    const auto agent = state->account.mesh_agent();
    return agent && agent->is_online();
  }
};


// ---- (a) one login request --------------------------------------------------------------

void BM_LoginRequest(benchmark::State& st) {
  auto& w = bench::world<World>();
  auto& out = samples()["login"];
  for (auto _ : st) {
    for (int i = 0; i < kStepSamples; ++i) {
      // New clients, built before the clock starts: the login's connection is a new one.
      rc::CloudHttpClients clients;
      if (!clients.general() || !clients.direct()) return st.SkipWithError("no HTTP client");
      const auto t0 = Clock::now();
      auto client = rc::CloudClient::create(&clients, w.cloud.base_url());
      if (!client) return st.SkipWithError(client.error().c_str());
      auto login = w.rt->block_on(rc::cloud_login(*client, w.login_request()));
      const double ms = ms_since(t0);
      if (!login) return st.SkipWithError(login.error().c_str());
      out.push_back(ms);
    }
  }
}

// ---- (b) one wss connect with its upgrade, (c) one register round trip --------------------

using Wss = beast::websocket::stream<ssl::stream<tcp::socket>>;

struct BareSignal {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  explicit BareSignal(const std::string& ca_pem) {
    ctx.add_certificate_authority(asio::buffer(ca_pem));
    ctx.set_verify_mode(ssl::verify_peer);
  }
  std::unique_ptr<Wss> connect(std::uint16_t port) {
    auto ws = std::make_unique<Wss>(io, ctx);
    beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("127.0.0.1:" + std::to_string(port), "/v1/signal");
    ws->text(true);
    return ws;
  }
};

void close_quietly(Wss& ws) {
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
}

void BM_WssConnect(benchmark::State& st) {
  auto& w = bench::world<World>();
  auto& out = samples()["wss"];
  BareSignal bare(w.cloud.ca_pem());
  for (auto _ : st) {
    for (int i = 0; i < kStepSamples; ++i) {
      try {
        const auto t0 = Clock::now();
        auto ws = bare.connect(w.cloud.https_port());
        out.push_back(ms_since(t0));
        close_quietly(*ws);
      } catch (const std::exception& e) {
        return st.SkipWithError(e.what());
      }
    }
  }
}

/// A registration as a sign-in sends it (not hosting), of the reference device.
std::string register_text(const std::string& token) {
  pc::MeshDeviceRegistration r;
  r.device_id = "bench-ref";
  r.display_name = "Reference";
  r.os_platform = "ios";
  r.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
  r.apk_flavor = proto::records::AndroidApkFlavor::Full;
  r.public_key_hex = std::string(64, 'e');
  std::string out;
  pc::SignalEnvelope::write(pc::SignalEnvelope{pc::sig::RegisterDevice{token, r}}, out);
  return out;
}

void BM_RegisterRoundTrip(benchmark::State& st) {
  auto& w = bench::world<World>();
  auto& out = samples()["register"];
  BareSignal bare(w.cloud.ca_pem());
  const std::string reg = register_text(w.token);
  for (auto _ : st) {
    for (int i = 0; i < kStepSamples; ++i) {
      try {
        auto ws = bare.connect(w.cloud.https_port());
        beast::flat_buffer buffer;
        const auto t0 = Clock::now();
        ws->write(asio::buffer(reg));
        bool registered = false;
        for (int frames = 0; frames < 64 && !registered; ++frames) {
          buffer.clear();
          ws->read(buffer);
          registered = beast::buffers_to_string(buffer.data()).starts_with(R"({"type":"registered")");
        }
        const double ms = ms_since(t0);
        close_quietly(*ws);
        if (!registered) return st.SkipWithError("no \"registered\" answer");
        out.push_back(ms);
      } catch (const std::exception& e) {
        return st.SkipWithError(e.what());
      }
    }
  }
}

// ---- beside the limit: where the agent's own steps stand ---------------------------------

/// The agent's connect: our WebSocket client with the process-wide TLS settings.
void BM_OurWssConnect(benchmark::State& st) {
  auto& w = bench::world<World>();
  auto& out = samples()["wss_ours"];
  const std::string url = rc::http_base_to_ws_signal(w.cloud.base_url());
  const auto net_caches = std::make_shared<tavo::remote::net::NetCaches>();
  for (auto _ : st) {
    for (int i = 0; i < kStepSamples; ++i) {
      // The stream ends on the runtime that runs it.
      const auto t0 = Clock::now();
      auto error = w.rt->block_on(
          [](std::string url, std::shared_ptr<tavo::remote::net::NetCaches> caches) -> asio::awaitable<std::string> {
            remote::ws::WsClientOptions options;
            options.dial.caches = std::move(caches);
            auto connected = co_await remote::ws::client_ws_connect(
                std::move(url), "/v1/signal", tavo::test::test_peer_role(), std::move(options));
            co_return connected ? std::string() : connected.error().message;
          }(url, net_caches));
      const double ms = ms_since(t0);
      if (!error.empty()) return st.SkipWithError(error.c_str());
      out.push_back(ms);
    }
  }
}

// ---- the sign-in to online -----------------------------------------------------------------

void BM_SignInToOnline(benchmark::State& st) {
  auto& w = bench::world<World>();
  auto& out = samples()["sign_in"];
  for (auto _ : st) {
    for (int i = 0; i < kSignInSamples; ++i) {
      w.stop_agent();
      w.state->cloud_caches->http_clients.reset();
      // The agent may come online before the sign-in returns: a watcher sees it the moment
      // its handle says so.
      const auto t0 = Clock::now();
      std::optional<double> online_ms;
      std::thread watcher([&] {
        const auto limit = t0 + kOnlineLimit;
        while (Clock::now() < limit) {
          if (w.agent_online()) {
            online_ms = ms_since(t0);
            return;
          }
          std::this_thread::sleep_for(20us);
        }
      });
      // On the application's runtime, as the page's command runs it.
      auto done = w.rt->block_on(app::commands::sign_in_avantis_account_inner(
          *w.state, kEmail, kPassword, std::nullopt, std::string("login"), w.cloud.base_url()));
      watcher.join();
      if (!done) return st.SkipWithError(done.error().c_str());
      if (!online_ms) return st.SkipWithError("the agent did not come online");
      out.push_back(*online_ms);
    }
    w.stop_agent();
  }
}

void report() {
  const double login = percentile(samples()["login"], 0.5);
  const double wss = percentile(samples()["wss"], 0.5);
  const double reg = percentile(samples()["register"], 0.5);
  const double limit = login + wss + reg;
  const auto& signs = samples()["sign_in"];
  const double median = percentile(signs, 0.5);
  const double p90 = percentile(signs, 0.9);
  std::printf("\nsign-in to online (median of each; %zu, %zu, %zu and %zu samples)\n", samples()["login"].size(),
              samples()["wss"].size(), samples()["register"].size(), signs.size());
  std::printf("  (a) login request             %8.2f ms\n", login);
  std::printf("  (b) wss connect with upgrade  %8.2f ms\n", wss);
  std::printf("  (c) register round trip       %8.2f ms\n", reg);
  std::printf("  limit a+b+c                   %8.2f ms\n", limit);
  std::printf("  sign-in to online             %8.2f ms median, %.2f ms p90\n", median, p90);
  std::printf("  beside: our wss connect       %8.2f ms\n", percentile(samples()["wss_ours"], 0.5));
  std::printf("  ratio (median / limit)        %8.2f (goal at most 1.3)\n", limit > 0 ? median / limit : 0.0);
}

}  // namespace

BENCHMARK(BM_LoginRequest)->Iterations(tavo::bench::iterations(1))->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WssConnect)->Iterations(tavo::bench::iterations(1))->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterRoundTrip)->Iterations(tavo::bench::iterations(1))
    ->Repetitions(tavo::bench::repetitions(kRepetitions))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurWssConnect)->Iterations(tavo::bench::iterations(1))->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignInToOnline)->Iterations(tavo::bench::iterations(1))
    ->Repetitions(tavo::bench::repetitions(kRepetitions))->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const tavo::bench::BestRunReporter&) { report(); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<World>().reset();
  return 0;
}
