// Host events through the controller session's reader task (read from the connection,
// frame, open the sealed record, read the event, dispatch it to caches and waiters)
// against the bare loop over the same records (frame, open, read the event), which is the
// limit the task can reach. Counter "vs_bare": the task's event rate over the bare loop's,
// both measured on alternating iterations of the same run (goal: 0.85 or more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bench_support.hpp"
#include "proto/messages/event_reader.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/e2ee/record.hpp"
#include "remote/ws/frame.hpp"
#include "support/test_peer_role.hpp"

namespace {

namespace asio = boost::asio;
namespace pm = tavo::proto::messages;
namespace records = tavo::proto::records;
namespace ws = tavo::remote::ws;
namespace net = tavo::remote::net;
namespace e2ee = tavo::remote::e2ee;
namespace client = tavo::remote::client;

const std::vector<std::uint8_t> kKey(32, 0x42);

// The host's side of a connection, already written: `count` copies of one event, each
// sealed in turn and framed as one binary message.
std::string sealed_stream(const std::string& json, std::size_t count) {
  auto seal = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  std::string out;
  std::vector<std::uint8_t> sealed;
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  for (std::size_t i = 0; i < count; ++i) {
    (void)seal.seal_into(e2ee::kRecordKindJson, plain, sealed);
    out += ws::encode_ws_frame(ws::opcode::binary, sealed, std::nullopt);
  }
  return out;
}

// A connection that hands out a prepared byte stream, 64 KiB per read, then its end.
class MemoryTransport final : public net::ByteTransport {
 public:
  MemoryTransport(asio::any_io_executor ex, const std::string& bytes) : ex_(std::move(ex)), bytes_(bytes) {}
  net::WsStreamKind kind() const override { return net::WsStreamKind::tcp; }
  asio::any_io_executor executor() override { return ex_; }
  asio::awaitable<net::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{65'536}});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<net::IoResult<void>> write_all(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    co_return net::IoResult<void>{};
  }
  asio::awaitable<net::IoResult<void>> flush() override { co_return net::IoResult<void>{}; }
  asio::awaitable<net::IoResult<void>> shutdown() override { co_return net::IoResult<void>{}; }
  void abort() noexcept override {}

 private:
  asio::any_io_executor ex_;
  const std::string& bytes_;
  std::size_t at_ = 0;
};

std::string targets_json() {
  pm::evt::TargetsSnapshot s;
  for (int k = 0; k < 100; ++k) {
    records::RemoteTargetSummary t;
    t.id = "target-" + std::to_string(k);
    t.name = "Display " + std::to_string(k);
    t.status = k % 7 == 0 ? "offline" : "online";
    t.resolution = records::PixelSize{2560, 1440};
    t.refresh_rate = 60;
    t.capabilities.node_kind = records::RemoteNodeKind::LinuxDesktop;
    t.capabilities.media.codecs = {records::VideoFrameCodec::H264AnnexB, records::VideoFrameCodec::ZlibRgba};
    t.capabilities.input.hid_keyboard = true;
    s.targets.push_back(std::move(t));
  }
  const pm::TrpRpcMessage m = std::move(s);
  return pm::serialize_rpc_reply(m, 41).value();
}

// One pass of the session's reader over the stream; returns its time.
std::chrono::steady_clock::duration reader_pass(const std::string& stream) {
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  client::detail::HandshakeState hs;
  hs.strand = strand;
  hs.address = "127.0.0.1:17582";
  pm::evt::Welcome welcome;
  welcome.host_id = "bench-host";
  client::detail::SessionInit init{&hs, &welcome};
  auto run = client::detail::build_session(init);
  auto conn = std::make_shared<ws::WsConnection>(
      net::WsStream(std::make_unique<MemoryTransport>(strand, stream), tavo::test::test_peer_role()), true);
  auto open = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(strand, client::detail::reader(run, conn, std::move(open)), asio::detached);
  io.run();
  return std::chrono::steady_clock::now() - t0;
}

// The bare loop: frame, open, read; nothing else.
std::chrono::steady_clock::duration bare_pass(const std::string& stream, std::size_t& events) {
  const auto t0 = std::chrono::steady_clock::now();
  ws::WsReadBuffer buffer;
  ws::WsFragmentState state;
  buffer.append(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  auto open = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  events = 0;
  for (;;) {
    auto frame = ws::try_pop_ws_frame_stateful(buffer, state);
    if (!frame || !*frame) break;
    auto& payload = (*frame)->payload;
    auto opened = open.open_in_place(std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
    if (!opened) break;
    auto read = pm::read_event_detailed(
        std::string_view(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size()));
    benchmark::DoNotOptimize(read);
    ++events;
  }
  return std::chrono::steady_clock::now() - t0;
}

void compare(benchmark::State& state, const std::string& json, std::size_t count) {
  const std::string stream = sealed_stream(json, count);
  std::chrono::steady_clock::duration task{}, bare{};
  std::size_t events = 0;
  for (auto _ : state) {
    task += reader_pass(stream);
    bare += bare_pass(stream, events);
  }
  if (events != count) state.SkipWithError("the bare loop did not read every event");
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  const double total = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["task_events_per_s"] = total / secs(task);
  state.counters["bare_events_per_s"] = total / secs(bare);
  state.counters["vs_bare"] = secs(bare) / secs(task);
}

const std::string kActionOk = [] {
  const pm::TrpRpcMessage m = pm::evt::ActionOk{"create_dir", "created"};
  return pm::serialize_rpc_reply(m, 1207).value();
}();
const std::string kTargets = targets_json();

void BM_ReaderActionOk(benchmark::State& s) { compare(s, kActionOk, 20'000); }
void BM_ReaderTargetsSnapshot100(benchmark::State& s) { compare(s, kTargets, 200); }

BENCHMARK(BM_ReaderActionOk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderTargetsSnapshot100)->Unit(benchmark::kMillisecond);

}  // namespace

TAVO_BENCH_MAIN()
