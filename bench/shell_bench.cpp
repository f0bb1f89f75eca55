// The web shell's command path: keep-alive POST /__tavo/invoke/<cheap command> against a
// minimal Boost.Beast HTTP server answering the same request on the same loopback, in the
// same run (the shell's goal: at least 80 % of Beast's requests/s). Also the first page
// load: the page and every asset of the embedded front-end over one connection.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>

#include "app/shell/app_context.hpp"
#include "app/shell/embedded_frontend.hpp"
#include "app/shell/web_shell.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace tavo;

constexpr int kRepetitions = 5;
// Sizes the one runtime that carries both servers, and is printed with the results.
constexpr unsigned kWorkers = 2;

// A 100-byte JSON object: the body of every request.
const std::string kBody = [] {
  std::string b = R"({"pad":")";
  // The opening is 8 characters and the closing quote and brace are 2, so 100 - 8 - 2 = 90 letters
  // of padding bring the body to exactly 100 bytes.
  b += std::string(100 - b.size() - 2, 'x');
  return b + "\"}";
}();

using Client = tavo::bench::LoopbackClient;

// Serves one connection until a read or write fails, which includes the client closing it.
// as_tuple hands errors back as values, so a closed connection ends the coroutine quietly instead
// of by an exception. The socket is owned by the coroutine and closes with it.
asio::awaitable<void> beast_session(tcp::socket socket) {
  // Kept across requests: a read may take in bytes beyond the current request, and the next read
  // needs them.
  beast::flat_buffer buffer;
  for (;;) {
    // A new message each turn, so no header or body of the previous request is carried over.
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = "\"0.1.8\"";
    // Sets Content-Length from the body; on a connection that stays open the client needs it to
    // know where the answer ends.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Holds the acceptor by reference, so the acceptor has to outlive this coroutine's use of it;
// Servers keeps it on the heap at a fixed address.
asio::awaitable<void> beast_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Sends the small answers at once instead of letting the kernel hold them back to merge them.
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), beast_session(std::move(socket)), asio::detached);
  }
}

// Both servers live on one runtime, so they are compared on the same worker threads. The runtime
// is the first member and is thus destroyed last, after the shell and the acceptor that use its
// executor.
struct Servers {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(kWorkers, "bench-shell"));
  app::shell::ApplicationContext context = app::shell::generate_application_context(app::shell::embedded_frontend());
  std::optional<app::shell::WebShell> shell;
  std::unique_ptr<tcp::acceptor> beast;
  std::string token;

  Servers() {
    shell.emplace(*app::shell::start_web_shell(rt->executor(), context));
    // Port 0 lets the system choose a free port; bench_beast_invoke asks the acceptor which one it
    // got.
    beast = std::make_unique<tcp::acceptor>(asio::make_strand(rt->executor()),
                                            tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(beast->get_executor(), beast_accept(*beast), asio::detached);
    const std::string url = *shell->launch_url();
    // Skips the 6 characters of "#code=" and takes everything to the URL's end.
    const std::string code = url.substr(url.find("#code=") + 6);
    const std::string body = R"({"code":")" + code + "\"}";
    Client c(shell->port());
    const std::string reply = std::string(c.exchange(
        "POST /__tavo/session HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // Skips the 9 characters of the key, its colon and the quotes, then takes 64 characters as the
    // token.
    token = reply.substr(reply.find("\"token\":\"") + 9, 64);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(shell->port()); }
  // Both servers get this identical text, so they parse the same number of bytes. The Beast side
  // reads neither the token nor the Host, which names the shell's port.
  std::string invoke_request() const {
    return "POST /__tavo/invoke/plugin%3Aapp%7Cversion HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
           host() + "\r\nContent-Type: application/json\r\nX-Tavo-Token: " + token +
           "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  }
};

// A function-local static is initialised once even when the four threads of a 4conn row arrive
// together; the others wait for the first.
Servers& servers() {
  static Servers s;
  return s;
}

// Each benchmark thread runs this with a client of its own, which is what turns Threads(4) into
// four connections.
void run_requests(benchmark::State& state, std::uint16_t port) {
  const std::string request = servers().invoke_request();
  Client client(port);
  int status = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.exchange(request, &status));
    if (status != 200) {
      state.SkipWithError("request refused");
      break;
    }
  }
  // Every thread gives its own iteration count and the library adds them up, so a 4conn row shows
  // the total rate of its connections.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bench_shell_invoke(benchmark::State& state) { run_requests(state, servers().shell->port()); }
void bench_beast_invoke(benchmark::State& state) {
  run_requests(state, servers().beast->local_endpoint().port());
}

// The client is made inside the timed loop, so connecting is part of the page load; the assets
// then follow one after another on that connection.
void bench_first_page_load(benchmark::State& state) {
  auto& s = servers();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Client client(s.shell->port());
    // Reset each time, so the counter reports one page load and not the sum over the iterations.
    bytes = 0;
    for (const auto& asset : app::shell::embedded_frontend().assets) {
      // The page itself is asked for as "/", the way a browser opens it; the other assets go by
      // their keys.
      const std::string path = asset.key == "/index.html" ? "/" : std::string(asset.key);
      bytes += client.exchange("GET " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n").size();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["files"] = static_cast<double>(app::shell::embedded_frontend().assets.size());
}

// Looks up rows and counters by the names used in main and run_requests. A ratio is printed when
// Beast's figure is above zero: 80000 against 100000 requests/s would show as 0.80, just at the
// goal.
void print_ratio(const tavo::bench::BestRunReporter& r) {
  const double ours = r.best("shell/invoke", "requests_per_second");
  const double beast = r.best("beast/invoke", "requests_per_second");
  std::printf("\nWeb shell, best of %d: keep-alive POSTs of a 100-byte JSON body, requests/s,\n"
              "%u runtime workers each.\n", kRepetitions, kWorkers);
  if (beast > 0)
    std::printf("  1 connection   shell %9.0f req/s   beast %9.0f req/s   ratio %.2f (goal >= 0.80)\n", ours, beast,
                ours / beast);
  const double ours4 = r.best("shell/invoke_4conn", "requests_per_second");
  const double beast4 = r.best("beast/invoke_4conn", "requests_per_second");
  if (beast4 > 0)
    std::printf("  4 connections  shell %9.0f req/s   beast %9.0f req/s   ratio %.2f (goal >= 0.80)\n", ours4,
                beast4, ours4 / beast4);
  std::printf("  first page load: the rows shell/first_page_load above (every file, one connection)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("shell/invoke", bench_shell_invoke)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("beast/invoke", bench_beast_invoke)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  // Four connections at once: the servers' own cost shows, not only the loopback's turn.
  benchmark::RegisterBenchmark("shell/invoke_4conn", bench_shell_invoke)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime()
      ->Threads(4);
  // Has to keep the same thread count and timing as the shell's 4conn row, or their ratio would
  // compare different loads.
  benchmark::RegisterBenchmark("beast/invoke_4conn", bench_beast_invoke)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime()
      ->Threads(4);
  benchmark::RegisterBenchmark("shell/first_page_load", bench_first_page_load)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  // print_ratio is handed to the reporter, which supplies the best figures of the repetitions.
  tavo::bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
