// File transfer through the host's request path on loopback: a 256 MiB upload and a
// 256 MiB download between our controller session (TrpRemoteClient) and our host server
// (listener, sealed WebSocket session, request handling, a backend whose files live on
// disk under the filesystem scope), against `cp` of the same file on the same disk (the
// limit). Chunks are 2 MiB (the protocol's largest), 8 requests in flight.
//
// The file commands' road over the same host and file: the push command's inner operation
// (the file opened beneath the browse folder, hashed, sent in 256 KiB chunks with up to 8
// in flight, committed) and the client pull that the pull command awaits (256 KiB chunks,
// one at a time, into a part file, hashed and renamed).
//
// Where the time goes: the stage benchmarks below price one 2 MiB chunk through each pass
// its bytes take (base64 both ways, the request or event written and read, the sealed
// record both ways, the WebSocket masking of a controller's frame, SHA-256, the file
// written or read, one loopback transfer of the record) and the whole-file steps of an upload's commit (SHA-256 of 256 MiB). The
// summary sets the process's processor time per chunk of an upload and of a download
// beside the sum of its passes measured in the same run (goal: at most 2x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/local_files.hpp"
#include "app/commands/paste.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/crypto.hpp"
#include "base/file_digest.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/request_reader.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/e2ee/record.hpp"
#include "remote/server/listener.hpp"
#include "remote/ws/base64.hpp"
#include "remote/ws/frame.hpp"
#include "support/host_files_backend.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace msg = tavo::proto::messages;
namespace srv = tavo::remote::server;
using tavo::remote::client::TrpRemoteClient;

const std::size_t kFileBytes = tavo::bench::sized<std::size_t>(256u << 20, 16u << 20);
constexpr std::size_t kChunk = 2u << 20;
constexpr std::size_t kWindow = 8;

// The processor time of the whole process (every thread, user and system).
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double chunks_of(const benchmark::State& state) {
  return static_cast<double>(state.iterations()) * static_cast<double>(kFileBytes / kChunk);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// One host and one connected controller for the whole run.
struct Rig {
  tavo::test::TempDir dir{"tavo-files-bench"};
  std::unique_ptr<tavo::Runtime> rt;
  std::shared_ptr<tavo::test::FilesHostBackend> backend;
  std::shared_ptr<tavo::WatchFlag> shutdown = std::make_shared<tavo::WatchFlag>();
  TrpRemoteClient::Ptr client;
  std::optional<asio::strand<asio::any_io_executor>> calls;
  fs::path source;       // the file the controller uploads
  fs::path served;       // the host file it downloads
  std::string sha_hex;

  Rig() {
    rt = std::move(*tavo::Runtime::create(4, "bench-rt"));
    calls.emplace(asio::make_strand(rt->executor()));
    backend = std::make_shared<tavo::test::FilesHostBackend>(dir.path() / "host");
    backend->pin = "424242";
    backend->identity.host_id = "bench-host";
    const std::string content = random_bytes(kFileBytes, 19);
    sha_hex = tavo::hex_encode(tavo::sha256(content));
    source = dir.path() / "source.bin";
    served = backend->shared_root() / "served.bin";
    tavo::test::put_file(source, content);
    tavo::test::put_file(served, content);
    tavo::Runtime::Enter enter(rt.get());
    srv::HostServerOptions options;
    auto port = srv::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown, options);
    if (!port) throw std::runtime_error(port.error());
    tavo::remote::client::ConnectRequest req;
    req.controller = std::make_shared<tavo::remote::client::ControllerContext>(dir.path() / "controller");
    req.address = "127.0.0.1:" + std::to_string(*port);
    req.client_name = "bench";
    req.client_platform = "ios";
    req.secret.emplace("424242");
    auto connected = call(TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) throw std::runtime_error(connected.error());
    client = std::move(*connected);
  }
  // The session before the runtime its parts belong to.
  ~Rig() {
    if (client) client->disconnect();
    client.reset();
    shutdown->set(true);
    calls.reset();
    rt.reset();
  }

  template <class T>
  T call(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(rt->executor()), std::move(work), asio::use_future).get();
  }
  // Calls start on one strand in the order they are made, so chunks reach the host in file
  // order, as the controller's own upload sends them.
  std::future<tavo::Result<msg::TrpRpcMessage>> rpc(msg::TrpRpcRequest r) {
    return asio::co_spawn(*calls, client->call_rpc(std::move(r), 120), asio::use_future);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

template <class E>
const E& expect(const tavo::Result<msg::TrpRpcMessage>& reply) {
  if (!reply) throw std::runtime_error(reply.error());
  if (auto* e = std::get_if<E>(&*reply)) return *e;
  throw std::runtime_error("unexpected reply");
}

void BM_Upload256MiB(benchmark::State& state) {
  Rig& r = rig();
  std::ifstream in(r.source, std::ios::binary);
  std::string buf(kChunk, '\0');
  int round = 0;
  double commit_ms = 0, chunks_cpu = 0;
  for (auto _ : state) {
    const std::string id = "up" + std::to_string(round++);
    msg::req::UploadPackageInit init;
    init.upload_id = id;
    init.target_id = "host";
    init.file_name = "upload.bin";
    init.total_bytes = kFileBytes;
    init.sha256 = r.sha_hex;
    init.transfer_kind = "file";
    init.dest_dir = "bench";
    expect<msg::evt::UploadReady>(r.rpc(init).get());
    in.clear();
    in.seekg(0);
    const double cpu0 = process_cpu_seconds();
    std::deque<std::future<tavo::Result<msg::TrpRpcMessage>>> flight;
    for (std::size_t off = 0; off < kFileBytes; off += kChunk) {
      in.read(buf.data(), static_cast<std::streamsize>(kChunk));
      if (flight.size() == kWindow) {
        expect<msg::evt::UploadAck>(flight.front().get());
        flight.pop_front();
      }
      flight.push_back(r.rpc(msg::req::UploadPackageChunk{id, off, tavo::remote::ws::base64_encode(buf)}));
    }
    for (auto& f : flight) expect<msg::evt::UploadAck>(f.get());
    chunks_cpu += process_cpu_seconds() - cpu0;
    const auto sent = std::chrono::steady_clock::now();
    const auto& done = expect<msg::evt::InstallStatus>(r.rpc(msg::req::UploadPackageCommit{id}).get());
    if (done.status != "succeeded") throw std::runtime_error(done.detail);
    commit_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    state.PauseTiming();
    // The next round uploads again: without the staged copy it is no instant re-upload.
    std::error_code ec;
    fs::remove(r.backend->staging() / (r.sha_hex + ".bin"), ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  // The commit's share: hashing the staged bytes, then placing the file (rename and sync).
  state.counters["commit_ms"] = commit_ms / static_cast<double>(state.iterations());
  state.counters["chunk_cpu_ms"] = chunks_cpu * 1e3 / chunks_of(state);
}
BENCHMARK(BM_Upload256MiB)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3))->UseRealTime();

void BM_Download256MiB(benchmark::State& state) {
  Rig& r = rig();
  const fs::path out_path = r.dir.path() / "downloaded.bin";
  int round = 0;
  double chunks_cpu = 0;
  for (auto _ : state) {
    const std::string id = "dl" + std::to_string(round++);
    const auto& ready = expect<msg::evt::DownloadReady>(r.rpc(msg::req::DownloadFileInit{id, "host", "served.bin"}).get());
    if (ready.total_bytes != kFileBytes) throw std::runtime_error("size");
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    const double cpu0 = process_cpu_seconds();
    std::deque<std::future<tavo::Result<msg::TrpRpcMessage>>> flight;
    auto take = [&](tavo::Result<msg::TrpRpcMessage> reply) {
      const auto& chunk = expect<msg::evt::DownloadChunk>(reply);
      auto bytes = tavo::remote::ws::base64_decode(chunk.data_base64);
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    };
    for (std::size_t off = 0; off < kFileBytes; off += kChunk) {
      if (flight.size() == kWindow) {
        take(flight.front().get());
        flight.pop_front();
      }
      flight.push_back(r.rpc(msg::req::DownloadFileChunk{id, off, static_cast<std::uint32_t>(kChunk)}));
    }
    for (auto& f : flight) take(f.get());
    out.close();
    chunks_cpu += process_cpu_seconds() - cpu0;
    expect<msg::evt::ActionOk>(r.rpc(msg::req::DownloadFileClose{id}).get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["chunk_cpu_ms"] = chunks_cpu * 1e3 / chunks_of(state);
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3))->UseRealTime();

// The controller's state over the rig's session (registered as kCommandHost), its HOME in
// the rig's folder so that the browse folder holds a link to the rig's source file.
constexpr const char* kCommandHost = "bench-host";

struct CommandRig {
  std::shared_ptr<tavo::app::RemoteAppState> state;
  fs::path source;
  fs::path pulled_dir;

  explicit CommandRig(Rig& r) {
    ::setenv("HOME", (r.dir.path() / "controller-home").c_str(), 1);
    tavo::app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [&r](tavo::app::LocalAgentHostConfig& c) {
      c.home = r.dir.path() / "agent-home";
      c.discovery_port = 0;
    };
    state = tavo::app::RemoteAppState::build(r.dir.path() / "controller-data", std::move(o));
    const fs::path base = tavo::app::resolve_local_browse_dir(std::nullopt, state->data_dir).value();
    source = base / "source.bin";
    fs::create_hard_link(r.source, source);
    pulled_dir = base / "Downloads";
    (void)state->clients->record(kCommandHost, r.client);
  }
  ~CommandRig() { (void)state->clients->take_all(); }
};

CommandRig& command_rig() {
  static CommandRig c(rig());
  return c;
}

void BM_PushCommand256MiB(benchmark::State& state) {
  Rig& r = rig();
  CommandRig& c = command_rig();
  for (auto _ : state) {
    auto pushed = r.call(tavo::app::commands::push_local_file_to_remote_inner(c.state, kCommandHost, "host",
                                                                              c.source.string(), "bench"));
    if (!pushed) throw std::runtime_error(pushed.error());
    if (pushed->instant_dedup_hit) throw std::runtime_error("the host held the file");
    state.PauseTiming();
    // The next round sends again: without the host's kept copy it is no instant re-upload.
    for (const auto& e : fs::directory_iterator(r.backend->staging()))
      if (e.path().filename().string().starts_with(r.sha_hex)) fs::remove(e.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PushCommand256MiB)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3))->UseRealTime();

void BM_PullClient256MiB(benchmark::State& state) {
  Rig& r = rig();
  CommandRig& c = command_rig();
  for (auto _ : state) {
    auto pulled = r.call(tavo::remote::client::download_remote_file_to_dir(*r.client, "host", "served.bin",
                                                                           c.pulled_dir));
    if (!pulled) throw std::runtime_error(pulled.error());
    if (pulled->size != kFileBytes) throw std::runtime_error("size");
    state.PauseTiming();
    fs::remove(pulled->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PullClient256MiB)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3))->UseRealTime();

// The limit: the system's cp of the same file on the same disk.
void BM_CpSameFile(benchmark::State& state) {
  Rig& r = rig();
  const std::string src = r.source.string(), dst = (r.dir.path() / "cp-copy.bin").string();
  for (auto _ : state) {
    const char* argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot run cp");
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CpSameFile)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3))->UseRealTime();

// ---- Where the time goes: one 2 MiB chunk through each step -------------------------

const std::string& chunk_bytes() {
  static const std::string c = random_bytes(kChunk, 7);
  return c;
}

void BM_Stage_Base64Encode2MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavo::remote::ws::base64_encode(chunk_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_Base64Encode2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_Base64Decode2MiB(benchmark::State& state) {
  const std::string text = tavo::remote::ws::base64_encode(chunk_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(tavo::remote::ws::base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_Base64Decode2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_ReadChunkRequest2MiB(benchmark::State& state) {
  const std::string text = msg::write_numbered_request(
      msg::req::UploadPackageChunk{"up", 0, tavo::remote::ws::base64_encode(chunk_bytes())}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(msg::read_request(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_ReadChunkRequest2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_WriteChunkRequest2MiB(benchmark::State& state) {
  const msg::TrpRpcRequest r = msg::req::UploadPackageChunk{"up", 0, tavo::remote::ws::base64_encode(chunk_bytes())};
  for (auto _ : state) benchmark::DoNotOptimize(msg::write_numbered_request(r, 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_WriteChunkRequest2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_SealAndOpenChunkRecord2MiB(benchmark::State& state) {
  const std::string text = tavo::remote::ws::base64_encode(chunk_bytes());
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  auto seal = *tavo::remote::e2ee::TrpE2eeHalfCipher::from_raw_key(key);
  auto open = *tavo::remote::e2ee::TrpE2eeHalfCipher::from_raw_key(key);
  std::vector<std::uint8_t> record, payload;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    (void)seal.seal_into(tavo::remote::e2ee::kRecordKindJson, bytes, record);
    benchmark::DoNotOptimize(open.open_into(record, payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_SealAndOpenChunkRecord2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_Sha256_2MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavo::sha256(chunk_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_Sha256_2MiB)->Unit(benchmark::kMicrosecond);

const std::string& download_event_text() {
  static const std::string text = msg::write_event_text(
      msg::evt::DownloadChunk{"dl", 0, false, tavo::remote::ws::base64_encode(chunk_bytes())});
  return text;
}

void BM_Stage_WriteChunkEvent2MiB(benchmark::State& state) {
  const msg::TrpRpcMessage e = msg::evt::DownloadChunk{"dl", 0, false, tavo::remote::ws::base64_encode(chunk_bytes())};
  for (auto _ : state) benchmark::DoNotOptimize(msg::write_event_text(e));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_WriteChunkEvent2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_ReadChunkEvent2MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(msg::read_event(download_event_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_ReadChunkEvent2MiB)->Unit(benchmark::kMicrosecond);

// The WebSocket masking of the chunk's sealed record by the controller and its unmasking by
// the host (in place, as the host does).
void BM_Stage_MaskAndUnmask2MiB(benchmark::State& state) {
  const std::string text = tavo::remote::ws::base64_encode(chunk_bytes());
  std::vector<std::uint8_t> frame(text.size());
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    tavo::remote::ws::ws_mask_copy(frame.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), key);
    tavo::remote::ws::ws_mask_copy(frame.data(), frame.data(), frame.size(), key);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_MaskAndUnmask2MiB)->Unit(benchmark::kMicrosecond);

// The chunk written into a file and read back from it (the page cache, as both ends do).
void BM_Stage_FileWriteAndRead2MiB(benchmark::State& state) {
  const fs::path p = rig().dir.path() / "stage.bin";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string back(kChunk, '\0');
  for (auto _ : state) {
    if (::pwrite(fd, chunk_bytes().data(), kChunk, 0) != static_cast<ssize_t>(kChunk) ||
        ::pread(fd, back.data(), kChunk, 0) != static_cast<ssize_t>(kChunk))
      state.SkipWithError("file I/O failed");
  }
  ::close(fd);
  fs::remove(p);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_FileWriteAndRead2MiB)->Unit(benchmark::kMicrosecond);

// The sealed record of a chunk (its base64 text and a WebSocket header) across loopback TCP.
void BM_Stage_LoopbackRecord2MiB(benchmark::State& state) {
  tavo::bench::LoopbackPair pair;
  const std::string record(tavo::remote::ws::base64_encode(chunk_bytes()).size() + 64, 'r');
  for (auto _ : state)
    if (!pair.carry(record)) state.SkipWithError("loopback transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Stage_LoopbackRecord2MiB)->Unit(benchmark::kMicrosecond);

void BM_Stage_Sha256_256MiB(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(tavo::sha256_file_hex(r.source));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Stage_Sha256_256MiB)->Unit(benchmark::kMillisecond)->Iterations(tavo::bench::iterations(3));

// The time of one pass over a 2 MiB chunk, from its best run (0 when it did not run).
double pass_ms(const tavo::bench::BestRunReporter& r, const char* name) {
  const double rate = r.best(name, "bytes_per_second");
  return rate > 0 ? static_cast<double>(kChunk) / rate * 1e3 : 0;
}

void print_chunk_cost(const tavo::bench::BestRunReporter& r, const char* row, const char* what,
                      std::initializer_list<const char*> passes) {
  const double cpu = r.least(row, "chunk_cpu_ms");
  if (cpu <= 0) return;
  double sum = 0;
  std::string parts;
  for (const char* p : passes) {
    const double ms = pass_ms(r, p);
    sum += ms;
    parts += std::string(parts.empty() ? "" : " + ") + (p + 9) + " " + std::to_string(ms).substr(0, 5);
  }
  std::printf("  %-9s %.2f ms of processor per 2 MiB chunk, its passes alone %.2f ms: %.2fx (goal <= 2x)\n"
              "            (%s)\n",
              what, cpu, sum, sum > 0 ? cpu / sum : 0.0, parts.c_str());
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  std::printf("\nOne 2 MiB chunk, the whole process's processor time against its passes measured alone:\n");
  print_chunk_cost(r, "BM_Upload256MiB", "upload",
                   {"BM_Stage_Base64Encode2MiB", "BM_Stage_WriteChunkRequest2MiB", "BM_Stage_SealAndOpenChunkRecord2MiB",
                    "BM_Stage_MaskAndUnmask2MiB", "BM_Stage_LoopbackRecord2MiB", "BM_Stage_ReadChunkRequest2MiB", "BM_Stage_Base64Decode2MiB",
                    "BM_Stage_Sha256_2MiB", "BM_Stage_FileWriteAndRead2MiB"});
  print_chunk_cost(r, "BM_Download256MiB", "download",
                   {"BM_Stage_FileWriteAndRead2MiB", "BM_Stage_Base64Encode2MiB", "BM_Stage_WriteChunkEvent2MiB",
                    "BM_Stage_SealAndOpenChunkRecord2MiB", "BM_Stage_LoopbackRecord2MiB",
                    "BM_Stage_ReadChunkEvent2MiB", "BM_Stage_Base64Decode2MiB"});
  const double cp = r.best("BM_CpSameFile", "bytes_per_second");
  if (cp <= 0) return;
  std::printf("\nFile transfer of 256 MiB on loopback against cp of the same file (best run, goal >= 0.30):\n");
  for (const char* name : {"BM_Upload256MiB", "BM_Download256MiB", "BM_PushCommand256MiB", "BM_PullClient256MiB"}) {
    const double rate = r.best(name, "bytes_per_second");
    if (rate > 0)
      std::printf("  %-22s %8.1f MiB/s  cp %8.1f MiB/s  ratio %.3f\n", name, rate / (1 << 20), cp / (1 << 20), rate / cp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!tavo::bench::initialize(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
