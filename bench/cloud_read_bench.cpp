// Reading the account's node list as the cloud answers it (1,000 nodes with 10 targets
// each, about 2 MB) from the reply bytes, entry by entry, against boost::json::parse of
// the same text (a general parser that builds a tree: the limit to compare with); and the
// same list pushed over signalling as a `directory_snapshot` envelope, its type first (read
// straight from the text) or its payload first (held as a buffered value). The
// "ratio" counter is our throughput over the reference's, measured in the same run;
// "alloc_per_byte" is what our read allocates per input byte, at two list sizes, to show
// that memory grows linearly with the input.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/signal_envelope.hpp"

namespace {

std::atomic<std::size_t> g_allocated{0};

std::string node_list(std::size_t nodes, std::size_t targets = 10) {
  std::vector<tavo::proto::cloud::MeshNodeSummary> list(nodes);
  for (std::size_t n = 0; n < nodes; ++n) {
    auto& node = list[n];
    node.device_id = "tcremote-" + std::to_string(100000 + n);
    node.user_id = "user-7f3a9c21";
    node.display_name = "Workstation " + std::to_string(n);
    node.os_platform = n % 2 ? "windows" : "linux";
    node.node_kind = n % 2 ? tavo::proto::records::RemoteNodeKind::WindowsDesktop
                           : tavo::proto::records::RemoteNodeKind::LinuxDesktop;
    node.public_key_hex = std::string(64, 'a');
    node.online = n % 3 != 0;
    node.trp_port = 17582;
    node.lan_addrs = {"192.168.1." + std::to_string(n % 250) + ":17582", "[fe80::1]:17582"};
    node.wan_addrs = {"203.0.113.9:40000", "udp://203.0.113.9:40001"};
    node.last_seen_ms = 1700000000000 + n;
    node.targets.resize(targets);
    for (std::size_t t = 0; t < targets; ++t) {
      auto& target = node.targets[t];
      target.id = "display-" + std::to_string(t);
      target.name = "Display " + std::to_string(t);
      target.status = "online";
      target.resolution = {2560, 1440};
      target.refresh_rate = 60;
    }
  }
  return tavo::proto::cloud::write_mesh_node_list(list);
}

const std::string kThousand = node_list(1000);
const std::string kTwoThousand = node_list(2000);

std::string snapshot_type_first(const std::string& list) {
  return R"({"type":"directory_snapshot","payload":{"nodes":)" + list + "}}";
}
std::string snapshot_payload_first(const std::string& list) {
  return R"({"payload":{"nodes":)" + list + R"(},"type":"directory_snapshot"})";
}

// Snapshots of 1,000 and 2,000 nodes with 3 targets each (about 2 and 4 MB): within the
// 4 MiB that one signalling frame may hold.
const std::string kSnapshotList = node_list(1000, 3);
const std::string kSnapshotListTwice = node_list(2000, 3);
const std::string kSnapshotThousand = snapshot_type_first(kSnapshotList);
const std::string kSnapshotTwoThousand = snapshot_type_first(kSnapshotListTwice);
const std::string kHeldSnapshotThousand = snapshot_payload_first(kSnapshotList);
const std::string kHeldSnapshotTwoThousand = snapshot_payload_first(kSnapshotListTwice);

// Our reader of the text; true when every entry read.
bool read_node_list(const std::string& text) {
  auto r = tavo::proto::cloud::read_mesh_node_list_reply(text);
  benchmark::DoNotOptimize(r);
  return r && r->skipped.empty();
}

bool read_snapshot(const std::string& text) {
  auto r = tavo::proto::cloud::SignalEnvelope::deserialize(text);
  benchmark::DoNotOptimize(r);
  const auto* snapshot = r ? std::get_if<tavo::proto::cloud::sig::DirectorySnapshot>(&r->message) : nullptr;
  return snapshot != nullptr && snapshot->nodes.skipped.empty() && !snapshot->nodes.entries.empty();
}

void compare(benchmark::State& state, const std::string& text, bool (*read)(const std::string&)) {
  using clock = std::chrono::steady_clock;
  clock::duration ours{};
  clock::duration reference{};
  std::size_t allocated = 0;
  boost::json::parse_options options;
  options.max_depth = 128;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load(std::memory_order_relaxed);
    auto t0 = clock::now();
    const bool whole = read(text);
    auto t1 = clock::now();
    allocated = g_allocated.load(std::memory_order_relaxed) - before;
    boost::json::monotonic_resource mr;
    auto v = boost::json::parse(text, &mr, options);
    benchmark::DoNotOptimize(v);
    auto t2 = clock::now();
    if (!whole) state.SkipWithError("the node list did not read whole");
    ours += t1 - t0;
    reference += t2 - t1;
  }
  const double bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["ours_MBps"] = bytes / secs(ours) / 1e6;
  state.counters["boost_MBps"] = bytes / secs(reference) / 1e6;
  state.counters["ratio"] = secs(reference) / secs(ours);
  state.counters["alloc_per_byte"] = static_cast<double>(allocated) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReadNodeList1000(benchmark::State& s) { compare(s, kThousand, read_node_list); }
void BM_ReadNodeList2000(benchmark::State& s) { compare(s, kTwoThousand, read_node_list); }
void BM_DirectorySnapshotTypeFirst1000(benchmark::State& s) { compare(s, kSnapshotThousand, read_snapshot); }
void BM_DirectorySnapshotTypeFirst2000(benchmark::State& s) { compare(s, kSnapshotTwoThousand, read_snapshot); }
void BM_DirectorySnapshotPayloadFirst1000(benchmark::State& s) { compare(s, kHeldSnapshotThousand, read_snapshot); }
void BM_DirectorySnapshotPayloadFirst2000(benchmark::State& s) {
  compare(s, kHeldSnapshotTwoThousand, read_snapshot);
}

}  // namespace

BENCHMARK(BM_ReadNodeList1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNodeList2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectorySnapshotTypeFirst1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectorySnapshotTypeFirst2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectorySnapshotPayloadFirst1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectorySnapshotPayloadFirst2000)->Unit(benchmark::kMillisecond);

// Counts every allocation's size; the benchmark reads the count around our reader only.
void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TAVO_BENCH_MAIN()
