// The MCP engine and its loopback gateway, each against a named reference in the same run:
//   - a tools/call of a scripted tool through the gateway, one connection per request as
//     the gateway serves them, against a minimal Boost.Beast server answering the same
//     bytes with "Connection: close" (goal: at least 70 % of its requests/s); ping and
//     tools/list beside it;
//   - the raw-message steps and the parse of a 512 KiB body against boost::json::parse of
//     the same bytes (goal: at most 1.3x its time);
//   - the canonical digest of a 256 KiB tavo_fs_write_text argument object against
//     boost::json::serialize plus OpenSSL's SHA-256 of it (goal: at most 1.5x);
//   - audit appends from 32 writers against a bare O_APPEND loop of the same lines
//     (goal: at least 50 % of its records/s);
//   - tavo_capabilities of a connected host (the real executor: resolution, session, the
//     target's capabilities written whole) against ping, both through the gateway (goal:
//     at most 1.5x its time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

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
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>

#include "app/mcp/gateway.hpp"
#include "app/mcp/token_files.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "process_counters.hpp"
#include "remote/mcp_core/audit.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/idempotency.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/scripted_mcp.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace tavo;

constexpr int kRepetitions = 5;
constexpr unsigned kWorkers = 2;
constexpr int kAuditWriters = 32;

// ---- Requests through the gateway --------------------------------------------------------

// One request on a connection of its own, read to the server's close.
std::string one_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  asio::write(socket, asio::buffer(request));
  std::string out;
  char chunk[65536];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

// Answers every request with the bytes the gateway answered the same request with.
asio::awaitable<void> beast_session(tcp::socket socket, std::shared_ptr<const std::string> answer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  (void)co_await asio::async_write(socket, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char drain[512];
  (void)co_await socket.async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> beast_accept(tcp::acceptor& acceptor, std::shared_ptr<const std::string> answer) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), beast_session(std::move(socket), answer), asio::detached);
  }
}

struct Servers {
  fs::path dir = fs::temp_directory_path() / ("tavo-mcp-bench-" + std::to_string(::getpid()));
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(kWorkers, "bench-mcp"));
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine;
  std::uint16_t port = 0;
  std::string token;
  std::unique_ptr<tcp::acceptor> beast;
  // A gateway whose engine runs the real tools over one connected host.
  fs::path device_dir = dir / "devices";
  std::shared_ptr<test::FakeMcpHosts> hosts;
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> device_engine;
  std::uint16_t device_port = 0;
  std::string device_token;

  Servers() {
    fs::create_directories(dir);
    (void)remote::vault::save_mcp_local_policy(dir, {true, false, false});
    auto executor = std::make_shared<test::ScriptedExecutor>([](const std::string&, const boost::json::value& args) {
      return remote::mcp_core::McpToolOutcome(
          remote::mcp_core::McpToolSuccess{boost::json::object{{"ok", true}, {"path", args.at("path")}, {"size_bytes", 42}}});
    });
    engine = remote::mcp_core::McpAdapterEngine::create(std::make_shared<test::EmptyMcpBackend>(dir),
                                                        {.executor = executor});
    Runtime::Enter enter(rt.get());
    port = app::mcp::spawn_mcp_http_server(engine, dir, 0);
    token = app::mcp::resolve_or_create_mcp_token(dir);
    auto answer = std::make_shared<const std::string>(one_exchange(port, request(call_body())));
    beast = std::make_unique<tcp::acceptor>(asio::make_strand(rt->executor()),
                                            tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(beast->get_executor(), beast_accept(*beast, std::move(answer)), asio::detached);

    fs::create_directories(device_dir);
    (void)remote::vault::save_mcp_local_policy(device_dir, {true, true, false});
    hosts = std::make_shared<test::FakeMcpHosts>(device_dir);
    auto target = test::display_target("display-0");
    target.capabilities = proto::records::TargetCapabilities::for_desktop_host(
        proto::records::RemoteNodeKind::LinuxDesktop, 1, 60);
    hosts->add_connected("tcremote-3f9a0c", {target, test::display_target("display-1")});
    device_engine = remote::mcp_core::McpAdapterEngine::create(hosts);
    device_port = app::mcp::spawn_mcp_http_server(device_engine, device_dir, 0);
    device_token = app::mcp::resolve_or_create_mcp_token(device_dir);
  }
  ~Servers() {
    beast.reset();
    rt.reset();
    fs::remove_all(dir);
  }

  static std::string call_body() {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tavo_fs_stat","arguments":{"path":"/home/user/notes.txt"}}})";
  }
  std::string request(std::string_view body) const { return request_to(port, token, body); }
  std::string device_request(std::string_view body) const { return request_to(device_port, device_token, body); }
  static std::string request_to(std::uint16_t port, const std::string& token, std::string_view body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }
};

void run_requests(benchmark::State& state, std::uint16_t port, const std::string& request) {
  const bench::LoopCounters kernel;
  for (auto _ : state) {
    const std::string answer = one_exchange(port, request);
    if (!answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("request refused");
      break;
    }
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  kernel.finish(state, "call");
}

void bench_gateway_call(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.port, s.request(Servers::call_body()));
}
void bench_beast_call(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.beast->local_endpoint().port(), s.request(Servers::call_body()));
}
void bench_gateway_ping(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.port, s.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
}
void bench_gateway_list(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.port, s.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
}

void bench_gateway_capabilities(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.device_port,
               s.device_request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tavo_capabilities","arguments":{"host_id":"tcremote-3f9a0c"}}})"));
}
void bench_device_gateway_ping(benchmark::State& state) {
  auto& s = bench::world<Servers>();
  run_requests(state, s.device_port, s.device_request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
}

// ---- Reading a 512 KiB message -------------------------------------------------------------

const std::string& large_message() {
  static const std::string text = [] {
    std::string content;
    const std::string line = "The quick brown fox \\\"jumps\\\" over the lazy dog [ok] {fine}.\\n";
    while (content.size() + line.size() < 512 * 1024 - 256) content += line;
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavo_fs_write_text","arguments":{"path":"a.txt","content":")" +
           content + R"("}}})";
  }();
  return text;
}

void bench_raw_message(benchmark::State& state) {
  const auto& text = large_message();
  for (auto _ : state) {
    auto v = app::mcp::parse_raw_mcp_message(text);
    if (!v) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void bench_boost_parse(benchmark::State& state) {
  const auto& text = large_message();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- The canonical digest ------------------------------------------------------------------

const boost::json::value& write_text_arguments() {
  static const boost::json::value args = [] {
    std::string content;
    const std::string line = "int main() { std::printf(\"hello, \\\"world\\\"\\n\"); return 0; }\n";
    while (content.size() + line.size() < 256 * 1024) content += line;
    return boost::json::value(boost::json::object{
        {"host_id", "tcremote-3f9a0c"}, {"idem_key", "write-1"}, {"path", "/home/user/src/main.cpp"}, {"content", content}});
  }();
  return args;
}

void bench_digest(benchmark::State& state) {
  const auto& args = write_text_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(remote::mcp_core::compute_canonical_args_digest("tavo_fs_write_text", args));
}

void bench_serialize_sha256(benchmark::State& state) {
  const auto& args = write_text_arguments();
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    const std::string text = boost::json::serialize(args);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    benchmark::DoNotOptimize(md);
  }
}

// ---- Audit appends -------------------------------------------------------------------------

const std::string kAuditLine =
    R"({"delivery_state":"delivered","dirty":false,"error_code":null,"host_id":"tcremote-3f9a0c","idem_key":"tavo_scroll:auto-8a0c6c2e-5a4f-4c1e-9d8e-2f6b7f1d3a90","ok":true,"op":"tavo_scroll","summary":"ok=true state=Delivered","tool":"tavo_scroll","ts":1700000000000,"ts_ms":1700000000000})"
    "\n";

struct AuditDirs {
  fs::path ours = fs::temp_directory_path() / ("tavo-mcp-audit-bench-" + std::to_string(::getpid()));
  fs::path bare = ours / "bare";
  AuditDirs() { fs::create_directories(bare); }
  ~AuditDirs() { fs::remove_all(ours); }
};

void bench_audit_append(benchmark::State& state) {
  const auto& dirs = bench::world<AuditDirs>();
  for (auto _ : state) remote::mcp_core::append_audit_line(dirs.ours, kAuditLine);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bench_bare_append(benchmark::State& state) {
  const auto& dirs = bench::world<AuditDirs>();
  const int fd = ::open((dirs.bare / "lines.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, kAuditLine.data(), kAuditLine.size()) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
  if (state.thread_index() == 0) ::truncate((dirs.bare / "lines.jsonl").c_str(), 0);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void print_ratios(const bench::BestRunReporter& r) {
  std::printf("\nMCP gateway and engine, best of %d repetitions:\n", kRepetitions);
  const double call = r.best("gateway/tools_call", "requests_per_second");
  const double beast = r.best("beast/same_answer", "requests_per_second");
  if (beast > 0) {
    std::printf("  tools/call through the gateway %8.0f req/s, Beast answering the same bytes %8.0f req/s: "
                "ratio %.2f (goal >= 0.70)\n",
                call, beast, call / beast);
    std::printf("  beside it: ping %8.0f req/s, tools/list %8.0f req/s (one connection each)\n",
                r.best("gateway/ping", "requests_per_second"), r.best("gateway/tools_list", "requests_per_second"));
    std::printf("  per call, %.0f us through the gateway, %.0f us to Beast (both ends of each in this process):\n",
                1e6 / call, 1e6 / beast);
    for (const char* name : {"gateway/tools_call", "beast/same_answer", "gateway/ping"})
      std::printf("    %-20s %s\n", name, bench::kernel_line(r, name, "call").c_str());
  }
  const double caps = r.best("gateway/tavo_capabilities", "requests_per_second");
  const double device_ping = r.best("gateway/ping_beside_capabilities", "requests_per_second");
  if (caps > 0) {
    std::printf("  tavo_capabilities through the gateway %8.0f req/s, ping through it %8.0f req/s: ratio %.2fx its "
                "time (goal <= 1.5x)\n",
                caps, device_ping, device_ping / caps);
  }
  const double ours_bytes = r.best("mcp/raw_message_512k", "bytes_per_second");
  const double boost_bytes = r.best("boost/parse_512k", "bytes_per_second");
  if (ours_bytes > 0) {
    std::printf("  512 KiB message: raw-message steps + parse %.0f MB/s, boost::json::parse %.0f MB/s: "
                "ratio %.2fx its time (goal <= 1.3x)\n",
                ours_bytes / 1e6, boost_bytes / 1e6, boost_bytes / ours_bytes);
  }
  const double digest = r.best("mcp/canonical_digest_256k", "digests_per_second");
  const double serialize = r.best("boost/serialize_sha256_256k", "digests_per_second");
  if (digest > 0) {
    std::printf("  256 KiB arguments: canonical digest %.0f/s, serialize + SHA-256 %.0f/s: ratio %.2fx its time "
                "(goal <= 1.5x)\n",
                digest, serialize, serialize / digest);
  }
  const double ours_audit = r.best("mcp/audit_append", "records_per_second");
  const double bare_audit = r.best("bare/o_append", "records_per_second");
  if (bare_audit > 0) {
    std::printf("  audit appends, 32 writers: %.0f records/s, bare O_APPEND loop %.0f records/s: ratio %.2f "
                "(goal >= 0.50)\n",
                ours_audit, bare_audit, ours_audit / bare_audit);
  }
}

template <void (*F)(benchmark::State&)>
void per_second(benchmark::State& state) {
  F(state);
  state.counters["digests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("gateway/tools_call", bench_gateway_call)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("beast/same_answer", bench_beast_call)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("gateway/ping", bench_gateway_ping)->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("gateway/tools_list", bench_gateway_list)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  benchmark::RegisterBenchmark("gateway/tavo_capabilities", bench_gateway_capabilities)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("gateway/ping_beside_capabilities", bench_device_gateway_ping)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->UseRealTime();
  benchmark::RegisterBenchmark("mcp/raw_message_512k", bench_raw_message)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("boost/parse_512k", bench_boost_parse)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("mcp/canonical_digest_256k", per_second<bench_digest>)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("boost/serialize_sha256_256k", per_second<bench_serialize_sha256>)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("mcp/audit_append", bench_audit_append)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->Threads(kAuditWriters)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bare/o_append", bench_bare_append)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))
      ->Threads(kAuditWriters)
      ->UseRealTime();
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<Servers>().reset();
  bench::world_slot<AuditDirs>().reset();
  return 0;
}
