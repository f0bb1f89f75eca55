// The mesh agent's heartbeat round trip: from writing a "heartbeat" to reading the
// cloud's "heartbeat_ack", our agent against the test cloud's signalling service over wss,
// beside the limit: a bare Boost.Beast websocket client and echo server on the same TLS
// loopback, sending a message of the heartbeat's size and reading it back.
// Goal: the agent's round trip at most 1.25x the bare one (median of each).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_support.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/ws/tls.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace tavo;

constexpr int kSamples = 400;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/// A Beast TLS websocket server echoing every message, one connection at a time.
class EchoServer {
 public:
  explicit EchoServer(const test::TestCa& ca) : ctx_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto cert = ca.issue({"localhost"}, {"127.0.0.1"});
    ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    io_.stop();
    acceptor_.close();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    try {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      socket.set_option(tcp::no_delay(true));
      beast::websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx_);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.accept();
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        ws.text(ws.got_text());
        ws.write(buffer.data());
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_BareBeastEcho(benchmark::State& state) {
  test::TestCa ca("TaVo Bench Root");
  EchoServer server(ca);
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca.root_pem()));
  ctx.set_verify_mode(ssl::verify_peer);
  beast::websocket::stream<ssl::stream<tcp::socket>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), server.port()});
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/v1/signal");
  ws.text(true);
  // The size of an agent's heartbeat without addresses.
  const std::string message =
      R"({"type":"heartbeat","payload":{"device_id":"dev-bench","targets":[],"lan_addrs":[],"wan_addrs":[]}})";
  beast::flat_buffer buffer;
  std::vector<double> samples;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ws.write(asio::buffer(message));
      ws.read(buffer);
      buffer.consume(buffer.size());
      samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(2ms);  // the agent's heartbeats are spaced too
    }
  }
  state.counters["median_us"] = median_us(samples);
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
}

void BM_AgentHeartbeat(benchmark::State& state) {
  test::TestCloud cloud;
  cloud.add_account("bench@example.com", "pass-word-1", "Bench");
  test::TestDevice device;
  device.device_id = "dev-bench";
  device.device_name = "bench";
  const auto login = cloud.sign_in_device("bench@example.com", device);
  std::vector<double> samples;
  for (auto _ : state) {
    std::mutex lock;
    samples.clear();
    remote::cloud::MeshAgentOptions o;
    o.heartbeat_period = 5ms;  // the test is the round trip, not the period
    o.resolve_base = [](std::string_view b) { return remote::cloud::EffectiveCloudBase{std::string(b), {}}; };
    auto tls = remote::ws::TlsClientConfig::create(cloud.ca_pem());
    if (!tls) {
      state.SkipWithError("TLS settings");
      return;
    }
    o.ws.tls = std::make_shared<const remote::ws::TlsClientConfig>(std::move(*tls));
    o.on_heartbeat_ack = [&](std::chrono::nanoseconds rtt) {
      std::lock_guard guard(lock);
      samples.push_back(std::chrono::duration<double, std::micro>(rtt).count());
    };
    proto::cloud::MeshDeviceRegistration r;
    r.device_id = "dev-bench";
    auto agent = remote::cloud::spawn_cloud_mesh_agent(std::make_shared<remote::cloud::CloudCaches>(),
                                                       cloud.base_url(), login.access_token, r, std::nullopt,
                                                       nullptr, std::move(o));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard guard(lock);
        if (samples.size() >= static_cast<std::size_t>(kSamples)) break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    agent.shutdown();
    while (!agent.has_stopped()) std::this_thread::sleep_for(5ms);
  }
  state.counters["median_us"] = median_us(samples);
  state.counters["samples"] = static_cast<double>(samples.size());
}

}  // namespace

BENCHMARK(BM_BareBeastEcho)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentHeartbeat)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kMillisecond);
TAVO_BENCH_MAIN()
