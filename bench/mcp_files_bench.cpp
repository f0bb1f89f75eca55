// An agent reading a host's text file: tavo_fs_read_text through the engine's executor,
// over our controller session to our host server on loopback (a backend whose files live
// on disk under the filesystem scope), against the controller's own download of the same
// 2 MiB file into a folder plus reading it back (what the tool would cost if it staged the
// whole file). The 1 GiB row reads the same 2 MiB through the tool from a file 512 times
// larger: only what the answer needs moves, so its time is the 2 MiB row's plus what the
// host spends on the larger file before it answers (it hashes a file when a download of
// it starts).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/executor.hpp"
#include "remote/server/listener.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/host_files_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace core = tavo::remote::mcp_core;
using tavo::remote::client::TrpRemoteClient;

constexpr std::size_t kSmall = 2u << 20;
constexpr std::size_t kLarge = 1u << 30;

// Printable text, no NUL: the tool's binary probe passes it.
std::string text_bytes(std::size_t n, unsigned seed) {
  std::string out(n, 'a');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

class OneSession final : public core::McpBackendHost {
 public:
  explicit OneSession(fs::path data) : data_(std::move(data)) {}
  core::McpClient client;
  fs::path data_dir() override { return data_; }
  asio::awaitable<void> refresh_known_devices() override { co_return; }
  std::vector<boost::json::object> list_known_devices() override { return {}; }
  core::McpClient get_connected_client(std::string_view) override { return client; }
  std::vector<core::McpClient> list_connected_clients() override { return {client}; }
  tavo::Result<std::string> open_trusted_ui_panel(std::string_view, std::optional<std::string_view>) override {
    return tavo::fail("none");
  }
  asio::awaitable<core::McpResult<core::McpClient>> connect_authorized_device(std::string) override {
    co_return client;
  }
  tavo::Result<void> disconnect_device(std::string_view) override { return {}; }

 private:
  fs::path data_;
};

struct Rig {
  tavo::test::TempDir dir{"tavo-mcp-files-bench"};
  std::unique_ptr<tavo::Runtime> rt;
  std::shared_ptr<tavo::test::FilesHostBackend> backend;
  std::shared_ptr<tavo::WatchFlag> shutdown = std::make_shared<tavo::WatchFlag>();
  std::shared_ptr<OneSession> hosts;
  std::shared_ptr<core::McpAdapterEngine> engine;
  std::shared_ptr<core::McpToolExecutor> executor = core::make_mcp_tool_executor();

  Rig() {
    rt = std::move(*tavo::Runtime::create(4, "bench-rt"));
    backend = std::make_shared<tavo::test::FilesHostBackend>(dir.path() / "host");
    backend->pin = "424242";
    backend->identity.host_id = "bench-host";
    backend->targets.resize(1);
    backend->targets[0].id = "display-0";
    tavo::proto::records::McpTargetCapabilities scopes;
    scopes.mcp_allowed = scopes.allow_file_read = true;
    backend->targets[0].capabilities.mcp = scopes;
    tavo::test::put_file(backend->shared_root() / "small.txt", text_bytes(kSmall, 3));
    {
      const std::string block = text_bytes(kSmall, 3);
      std::ofstream large(backend->shared_root() / "large.txt", std::ios::binary);
      for (std::size_t i = 0; i < kLarge / kSmall; ++i) large.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    tavo::Runtime::Enter enter(rt.get());
    auto port = tavo::remote::server::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown, {});
    if (!port) throw std::runtime_error(port.error());
    tavo::remote::client::ConnectRequest req;
    req.controller = std::make_shared<tavo::remote::client::ControllerContext>(dir.path() / "controller");
    req.address = "127.0.0.1:" + std::to_string(*port);
    req.client_name = "bench";
    req.client_platform = "ios";
    req.secret.emplace("424242");
    auto connected = call(TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) throw std::runtime_error(connected.error());
    hosts = std::make_shared<OneSession>(dir.path() / "data");
    hosts->client = std::move(*connected);
    engine = core::McpAdapterEngine::create(hosts);
  }
  ~Rig() {
    if (hosts->client) hosts->client->disconnect();
    hosts->client.reset();
    shutdown->set(true);
    rt.reset();
  }

  template <class T>
  T call(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(rt->executor()), std::move(work), asio::use_future).get();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void read_text(benchmark::State& state, std::string_view file) {
  Rig& r = rig();
  const auto args = boost::json::parse(R"({"path":"/)" + std::string(file) + R"(","max_bytes":2097152})");
  for (auto _ : state) {
    auto got = r.call(r.executor->execute_tool_inner(*r.engine, "tavo_fs_read_text", args,
                                                     std::chrono::steady_clock::now()));
    if (!got) throw std::runtime_error(got.error().message);
    benchmark::DoNotOptimize(got->result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmall));
}

void BM_ReadText2MiB(benchmark::State& state) { read_text(state, "small.txt"); }
BENCHMARK(BM_ReadText2MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(tavo::bench::min_time(2.0));

void BM_ReadText2MiBOf1GiB(benchmark::State& state) { read_text(state, "large.txt"); }
BENCHMARK(BM_ReadText2MiBOf1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(tavo::bench::min_time(2.0));

void BM_ClientDownloadThenRead2MiB(benchmark::State& state) {
  Rig& r = rig();
  const fs::path into = r.dir.path() / "pulled";
  for (auto _ : state) {
    auto saved = r.call(tavo::remote::client::download_remote_file_to_dir(*r.hosts->client, "display-0", "/small.txt",
                                                                          into));
    if (!saved) throw std::runtime_error(saved.error());
    std::string bytes = tavo::test::slurp(saved->path);
    benchmark::DoNotOptimize(bytes);
    fs::remove(saved->path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmall));
}
BENCHMARK(BM_ClientDownloadThenRead2MiB)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(tavo::bench::min_time(2.0));

}  // namespace

TAVO_BENCH_MAIN()
