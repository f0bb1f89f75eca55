// The cloud client's kept-alive HTTPS calls: 100 sequential bearer GETs of a small reply
// over one TLS connection (a new connection per round, so one handshake per 100 calls),
// ours against a bare Boost.Beast + OpenSSL client doing the same loop (the limit). The
// server is a small Beast server on loopback that counts its TLS handshakes.
//   calls_per_s        requests answered per second
//   handshakes_per_100 TLS handshakes the server saw per round of 100 calls
// Goal: ours at least 80% of the bare client's rate, with one handshake per round.
// Also: the time from a first attempt refused (the general client's proxy port is closed)
// to the direct client's answer, beside the direct client's own first call (both open a
// new TLS connection).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "base/use_nothrow.hpp"
#include "bench_support.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace tavo::remote::cloud;
using namespace std::chrono_literals;

constexpr int kCalls = 100;
constexpr int kRepetitions = 10;
const std::string kToken = "eyJhbGciOiJFZERTQSJ9.bench-access-token.c2lnbmF0dXJl";
const std::string kReply = R"({"ok":true,"node_id":"n-1","revision":42})";

/// A keep-alive HTTPS server on 127.0.0.1 in a thread of its own.
class Server {
 public:
  Server() : ssl_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    const auto cert = ca_.issue({"localhost"}, {"127.0.0.1"});
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    tavo::test::put_file(dir_.path() / "ca.pem", ca_.root_pem());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  const std::string& root_pem() const { return ca_.root_pem(); }
  std::uint64_t handshakes() const { return handshakes_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    ++handshakes_;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, tavo::use_nothrow);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = kReply;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
    }
  }

  tavo::test::TestCa ca_;
  tavo::test::TempDir dir_{"tavo-cloud-bench"};
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> handshakes_{0};
};

Server& server() {
  static Server s;
  return s;
}

HttpClientHandle direct_client() {
  static HttpClientHandle c = [] {
    auto s = cloud_http_client_settings(true);
    s.extra_ca_file = server().ca_file();
    return *HttpClient::build(s);
  }();
  return c;
}

void report(benchmark::State& state, std::uint64_t handshakes_before, int calls) {
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["handshakes_per_100"] = static_cast<double>(server().handshakes() - handshakes_before) /
                                         static_cast<double>(state.iterations()) * 100.0 / calls;
}

// Ours: a new runtime per round, so its kept connections start empty.
void BM_Ours(benchmark::State& state) {
  const auto client = direct_client();
  const std::string url = server().base() + "/v1/mesh/nodes";
  const auto before = server().handshakes();
  for (auto _ : state) {
    asio::io_context io;
    int ok = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await client->send(bearer_get_request(url, kToken));
        if (r && r->status == 200 && r->body.size() == kReply.size()) ++ok;
      }
    }, asio::detached);
    io.run();
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
  report(state, before, kCalls);
}

// The limit: Beast's HTTP over Asio's OpenSSL stream, verifying the same way (trust
// anchors, host name, ALPN "http/1.1"), one connection per round.
void BM_BareBeast(benchmark::State& state) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.add_certificate_authority(asio::buffer(server().root_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
  const auto port = static_cast<unsigned short>(std::stoi(server().base().substr(server().base().rfind(':') + 1)));
  const auto before = server().handshakes();
  for (auto _ : state) {
    asio::io_context io;
    int ok = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      beast::ssl_stream<tcp::socket> stream(io, ctx);
      co_await stream.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      stream.next_layer().set_option(tcp::no_delay(true));
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (int i = 0; i < kCalls; ++i) {
        http::request<http::empty_body> req{http::verb::get, "/v1/mesh/nodes", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::user_agent, "TaVoRemote/0.1.8");
        req.set(http::field::authorization, "Bearer " + kToken);
        co_await http::async_write(stream, req, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        if (parser.get().result_int() == 200 && parser.get().body().size() == kReply.size()) ++ok;
      }
    }, asio::detached);
    io.run();
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
  report(state, before, kCalls);
}

/// One send_resilient per round on a new runtime: the general client's proxy port is
/// closed, so the direct client answers after the refusal.
void BM_RefusedThenDirect(benchmark::State& state) {
  const std::string closed = [] {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }();
  auto s = cloud_http_client_settings(false);
  s.proxy = ProxySettings{closed, closed, ""};
  s.extra_ca_file = server().ca_file();
  const auto starts_direct = std::make_shared<std::atomic<bool>>(false);
  const CloudClient cloud(server().base(), *HttpClient::build(s), direct_client(), starts_direct);
  for (auto _ : state) {
    starts_direct->store(false);  // calls start with the general client again
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await cloud.send_resilient([&](const HttpClient&) { return bearer_get_request(cloud.url("/v1/x"), kToken); });
      ok = r && r->status == 200 && cloud.starts_direct();
    }, asio::detached);
    io.run();
    if (!ok) state.SkipWithError("the direct client did not answer");
  }
}

/// The direct client's first call on a new connection alone, for comparison.
void BM_DirectFirstCall(benchmark::State& state) {
  const auto client = direct_client();
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await client->send(bearer_get_request(server().base() + "/v1/x", kToken));
      ok = r && r->status == 200;
    }, asio::detached);
    io.run();
    if (!ok) state.SkipWithError("the call failed");
  }
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
BENCHMARK(BM_BareBeast)->Unit(benchmark::kMillisecond)->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->UseRealTime();
BENCHMARK(BM_RefusedThenDirect)->Unit(benchmark::kMicrosecond)->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->UseRealTime();
BENCHMARK(BM_DirectFirstCall)->Unit(benchmark::kMicrosecond)->Repetitions(tavo::bench::repetitions(kRepetitions))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const tavo::bench::BestRunReporter& r) {
    const double ours = r.best("BM_Ours", "calls_per_s");
    const double bare = r.best("BM_BareBeast", "calls_per_s");
    std::printf("\nkept-alive bearer GETs: ours %.0f/s, bare Beast %.0f/s: %.0f%% (goal >= 80%%); "
                "handshakes per 100 calls: ours %.2f, bare %.2f (goal 1)\n",
                ours, bare, bare > 0 ? 100.0 * ours / bare : 0.0, r.least("BM_Ours", "handshakes_per_100"),
                r.least("BM_BareBeast", "handshakes_per_100"));
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
