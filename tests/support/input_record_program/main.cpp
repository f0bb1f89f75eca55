// tavo-input-record-test: our host server over the fake host backend, as its own process,
// for the whole-road tests of an agent's input: it writes down every input packet it
// decodes, so that a test can compare the bytes that crossed the real transport, releases
// included. Test infrastructure, not a product feature.
//
//   tavo-input-record-test --record FILE [--paused-flag FILE] [--pin PIN] [--port N]
//                          [--host-id ID] [--kind NODE_KIND] [--deny PERMISSION]...
//                          [--refuse-combos] [--resize-on-press]
//
// Serves one screen "screen" of 1920 x 1080 (node kind "windows_desktop" unless --kind
// names another) showing one plain dark picture, with clipboard sync, an accessibility
// tree flag and every MCP grant but the ones --deny names ("screen_capture", "gui_input",
// ...); an agent's requests are checked against those grants, as a host does. Accepts a
// controller with the PIN ("2468-record-pin" when not given) on 127.0.0.1:N (0: any port)
// and prints "port N".
//
// Appends one line per event to FILE, written whole and flushed at once:
//   "{µs} input {hex} applied" / "{µs} input {hex} paused"   an input packet, re-encoded
//   "{µs} combo {name} pressed" / "{µs} combo {name} refused" a key-combination request
// with {µs} the microseconds of the monotonic clock. While the --paused-flag file exists,
// input is refused as paused (acknowledgement status 2). --refuse-combos answers every
// key combination with an "unsupported" error. With --resize-on-press the first pointer
// packet that presses a button makes the screen list 1280 x 720 from then on, as a display
// that changes size under a drag does (the pictures keep their size). The clipboard is kept
// in memory; telemetry names the host "input-recorder". SIGINT or SIGTERM end the program.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "json/fields.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"

namespace {

namespace asio = boost::asio;
namespace rec = tavo::proto::records;
using namespace tavo;

struct Args {
  std::filesystem::path record;
  std::optional<std::filesystem::path> paused_flag;
  std::string pin = "2468-record-pin";
  std::uint16_t port = 0;
  std::string host_id = "input-recorder";
  rec::RemoteNodeKind kind = rec::RemoteNodeKind::WindowsDesktop;
  std::set<std::string> denied;
  bool refuse_combos = false;
  bool resize_on_press = false;
};

std::optional<rec::RemoteNodeKind> node_kind_named(std::string_view name) {
  for (const auto& entry : json::enum_names<rec::RemoteNodeKind>) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    const bool has_value = i + 1 < argc;
    if (k == "--record" && has_value) {
      a.record = argv[++i];
    } else if (k == "--paused-flag" && has_value) {
      a.paused_flag = argv[++i];
    } else if (k == "--pin" && has_value) {
      a.pin = argv[++i];
    } else if (k == "--port" && has_value) {
      a.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (k == "--host-id" && has_value) {
      a.host_id = argv[++i];
    } else if (k == "--kind" && has_value) {
      const auto kind = node_kind_named(argv[++i]);
      if (!kind) return std::nullopt;
      a.kind = *kind;
    } else if (k == "--deny" && has_value) {
      a.denied.emplace(argv[++i]);
    } else if (k == "--refuse-combos") {
      a.refuse_combos = true;
    } else if (k == "--resize-on-press") {
      a.resize_on_press = true;
    } else {
      return std::nullopt;
    }
  }
  if (a.record.empty()) return std::nullopt;
  return a;
}

class RecordingHost final : public test::FakeHostBackend {
 public:
  explicit RecordingHost(const Args& args)
      : out_(args.record, std::ios::app | std::ios::binary), args_(args) {
    identity.host_id = args.host_id;
    identity.host_name = "Input Recorder";
    identity.platform = "linux";
    pin = args.pin;
    auto t = test::target_named("screen");
    t.resolution = {1920, 1080};
    t.refresh_rate = 60;
    t.capabilities.node_kind = args.kind;
    t.capabilities.transfer.clipboard_sync = true;
    rec::McpTargetCapabilities m;
    m.mcp_allowed = true;
    m.allow_terminal_exec = !args.denied.contains("terminal_exec");
    m.allow_file_read = !args.denied.contains("file_read");
    m.allow_file_write = !args.denied.contains("file_write");
    m.allow_screen_capture = !args.denied.contains("screen_capture");
    m.allow_gui_input = !args.denied.contains("gui_input");
    m.supports_input_ack = true;
    m.supports_a11y_tree = true;
    grants_ = m;
    t.capabilities.mcp = m;
    targets = {t};
    frame_width = 1920;
    frame_height = 1080;
    frame_seq = 1;
  }
  bool ok() const { return out_.good(); }

  Result<remote::server::InputDelivery> dispatch_input(std::string_view, proto::wire::TrpInputPacket packet) override {
    const bool paused = args_.paused_flag && std::filesystem::exists(*args_.paused_flag);
    std::vector<std::uint8_t> bytes(proto::wire::TrpInputPacket::encoded_size(packet));
    const auto written = proto::wire::TrpInputPacket::encode(packet, bytes);
    bytes.resize(written ? *written : 0);
    write_line("input " + hex_encode(bytes) + (paused ? " paused" : " applied"));
    if (paused) return fail("input paused by the host's human");
    if (const auto* p = std::get_if<proto::wire::TrpInputPacket::Pointer>(&packet.value);
        p && p->buttons != 0 && args_.resize_on_press && !resized_.exchange(true)) {
      // The next pass of every session lists the new size to its controller.
      locked([&] { targets.front().resolution = {1280, 720}; });
      ++topology_epoch;
    }
    return remote::server::InputDelivery::applied;
  }
  Result<std::string> send_key_combo(std::string_view, std::string_view combo) override {
    write_line("combo " + std::string(combo) + (args_.refuse_combos ? " refused" : " pressed"));
    if (args_.refuse_combos) return fail("unsupported key combination '" + std::string(combo) + "'");
    return "pressed " + std::string(combo);
  }
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) override {
    if (!mcp_origin) return {};
    const bool granted = (capability == "terminal_exec" && grants_.allow_terminal_exec) ||
                         (capability == "file_read" && grants_.allow_file_read) ||
                         (capability == "file_write" && grants_.allow_file_write) ||
                         (capability == "screen_capture" && grants_.allow_screen_capture) ||
                         (capability == "gui_input" && grants_.allow_gui_input);
    if (granted) return {};
    return fail("controlled host has not granted MCP permission '" + std::string(capability) + "'");
  }
  Result<std::string> get_clipboard(std::string_view) override { return locked([&] { return clipboard_; }); }
  Result<void> set_clipboard(std::string_view, std::string_view text) override {
    locked([&] { clipboard_ = std::string(text); });
    return {};
  }
  std::optional<rec::RemoteSystemTelemetry> system_telemetry(std::string_view) override {
    rec::RemoteSystemTelemetry t;
    t.os_name = "Linux";
    t.arch = "x86_64";
    t.hostname = "input-recorder";
    t.cpu_cores = 4;
    return t;
  }

 private:
  void write_line(const std::string& what) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
    std::lock_guard lock(mu);
    out_ << us.count() << ' ' << what << '\n';
    out_.flush();
  }

  std::ofstream out_;
  const Args args_;
  rec::McpTargetCapabilities grants_;
  std::string clipboard_;
  std::atomic<bool> resized_ = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: tavo-input-record-test --record FILE [--paused-flag FILE] [--pin PIN] [--port N] "
                 "[--host-id ID] [--kind NODE_KIND] [--deny PERMISSION]... [--refuse-combos] "
                 "[--resize-on-press]\n");
    return 2;
  }
  auto host = std::make_shared<RecordingHost>(*args);
  if (!host->ok()) {
    say("error: the record file cannot be written");
    return 1;
  }
  auto runtime = Runtime::create(2, "tavo-recorder");
  if (!runtime) return 1;
  auto shutdown = std::make_shared<WatchFlag>();
  Result<std::uint16_t> port = fail("not started");
  {
    Runtime::Enter enter(runtime->get());
    port = remote::server::spawn_trp_host_server("127.0.0.1", args->port, host, shutdown);
  }
  if (!port) {
    say("error: " + port.error());
    return 1;
  }
  say("port " + std::to_string(*port));
  (*runtime)->block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  shutdown->set(true);
  return 0;
}
