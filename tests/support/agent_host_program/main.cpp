// tavo-agent-host-test: this device's local host as its own process, for the whole-road
// tests. Test infrastructure, not a product feature.
//
//   tavo-agent-host-test --data-dir DIR --home HOME [--port N] [--pin PIN] [--capture]
//                        [--no-approval] [--platform NAME] [--allow-terminal]
//                        [--mcp-scopes LIST] [--device-id ID] [--standby-node URL --standby-key KEY
//                        [--standby-room ROOM]] [--write-deadline-ms N] [--idle-limit-ms N]
//                        [--capture-fps N] [--still-screen WxH] [--clock-offset-file PATH]
//
// Builds the host over DIR (staging DIR/staging, the frame ring in the app-group container
// DIR/app-group) with its shared files in HOME/Documents, sets the PIN, starts hosting on
// 127.0.0.1:N (0: any port) with the discovery responder on a port of the system's
// choosing, and prints "port N" and "discovery N". --no-approval turns manual approval
// off (a controller without a credential is refused at once). --platform names the host's
// platform ("ios" when not given; "linux" runs the desktop rules, with terminals once
// --allow-terminal turns them on). --mcp-scopes sets the host's agent switches: LIST names,
// comma-separated, those to turn on out of "mcp" (agents at all), "terminal_exec",
// "file_read", "file_write", "screen_capture" and "gui_input"; the others are turned off
// ("none" or an empty LIST turns all off). With --capture it starts the screen
// capture (the X11 grabber when DISPLAY is set, grabbing --capture-fps pictures a second,
// 30 when not given). --still-screen shares a still screen of W x H pixels (the four-colour
// pattern of the tests) instead: its recorder gives one picture when it starts and none
// after, and the capture never asks it whether it still records, so that only its start
// says the screen is shared. --clock-offset-file makes the monotonic clock of the host's
// device services (by which its screen capture judges time) run ahead of the system's by
// the milliseconds the file's first 8 bytes hold (little-endian, read at every reading of
// the clock): a test that stops the process and moves it makes a stall of any length in
// no time. --device-id replaces the host's id
// ("agent-host-e2e"). --write-deadline-ms and --idle-limit-ms replace the session's bounds
// on a peer that stops reading and on one that falls silent (10 s and 15 s), so a test need
// not wait out the real ones. --standby-node and --standby-key start the private-node standby
// worker on that node (in the room of the host's peer code, or the one --standby-room
// names) and print "standby started"; SIGUSR2 stops it and prints "standby stopped". SIGUSR1 disconnects every controller;
// SIGHUP turns every agent switch off and prints "agents off" (the targets its controllers
// already hold still show them on); SIGINT or SIGTERM end the program.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "app/agent_host/local_agent_host.hpp"
#include "app/agent_host/private_node_standby.hpp"
#include "base/runtime.hpp"
#include "platform/app_group.hpp"
#include "platform/device_bridge.hpp"
#include "platform/mono_clock.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11_capture.hpp"

namespace {

namespace asio = boost::asio;
using tavo::app::LocalAgentHostBackend;

struct Args {
  std::filesystem::path data_dir;
  std::filesystem::path home;
  std::uint16_t port = 0;
  std::optional<std::string> pin;
  bool capture = false;
  bool no_approval = false;
  std::string platform = "ios";
  bool allow_terminal = false;
  std::optional<std::string> mcp_scopes;
  std::string device_id = "agent-host-e2e";
  std::optional<std::string> standby_node;
  std::optional<std::string> standby_key;
  std::string standby_room;
  std::optional<std::chrono::milliseconds> write_deadline;
  std::optional<std::chrono::milliseconds> idle_limit;
  unsigned capture_fps = 30;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> still_screen;
  std::optional<std::filesystem::path> clock_offset_file;
};

// A still screen: the four-colour pattern (red, green, blue, white quadrants), given once
// when the recording starts.
class StillScreen final : public tavo::platform::ScreenRecorder {
 public:
  StillScreen(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    constexpr std::uint8_t kBgr[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    pixels_.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto& c = kBgr[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
        std::uint8_t* p = &pixels_[(std::size_t{y} * width + x) * 4];
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 0;
      }
  }
  bool available() override { return true; }
  bool start(SampleSink sink, std::function<void()>) override {
    recording_ = true;
    tavo::platform::CaptureSample s;
    s.width = width_;
    s.height = height_;
    s.plane0 = pixels_.data();
    s.stride0 = std::size_t{width_} * 4;
    sink(s);
    return true;
  }
  void stop() override { recording_ = false; }
  bool recording() override { return recording_; }

 private:
  const std::uint32_t width_, height_;
  std::vector<std::uint8_t> pixels_;
  std::atomic<bool> recording_{false};
};

const std::uint64_t* g_clock_offset = nullptr;  // the mapped file's first 8 bytes

std::uint64_t offset_clock() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
  return ms + __atomic_load_n(g_clock_offset, __ATOMIC_ACQUIRE);
}

/// Maps the first 8 bytes of `file` (made and sized when needed) as the clock's offset.
bool install_offset_clock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* at = ::ftruncate(fd, 8) == 0 ? ::mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (at == MAP_FAILED) return false;
  g_clock_offset = static_cast<const std::uint64_t*>(at);
  tavo::platform::set_monotonic_clock(offset_clock);
  return true;
}

/// The agent switches LIST turns on, all others off; nullopt when LIST names an unknown one.
std::optional<LocalAgentHostBackend::TerminalAndMcpOptions> mcp_switches(std::string_view list) {
  using Options = LocalAgentHostBackend::TerminalAndMcpOptions;
  const std::pair<std::string_view, std::optional<bool> Options::*> names[] = {
      {"mcp", &Options::mcp_allowed},
      {"terminal_exec", &Options::mcp_allow_terminal_exec},
      {"file_read", &Options::mcp_allow_file_read},
      {"file_write", &Options::mcp_allow_file_write},
      {"screen_capture", &Options::mcp_allow_screen_capture},
      {"gui_input", &Options::mcp_allow_gui_input},
  };
  Options o;
  for (auto [name, field] : names) o.*field = false;
  if (list == "none") return o;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto* hit = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
    if (hit == std::end(names)) return std::nullopt;
    o.*(hit->second) = true;
  }
  return o;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    const bool has_value = i + 1 < argc;
    if (k == "--data-dir" && has_value) {
      a.data_dir = argv[++i];
    } else if (k == "--home" && has_value) {
      a.home = argv[++i];
    } else if (k == "--port" && has_value) {
      a.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (k == "--pin" && has_value) {
      a.pin = argv[++i];
    } else if (k == "--capture") {
      a.capture = true;
    } else if (k == "--no-approval") {
      a.no_approval = true;
    } else if (k == "--platform" && has_value) {
      a.platform = argv[++i];
    } else if (k == "--allow-terminal") {
      a.allow_terminal = true;
    } else if (k == "--mcp-scopes" && has_value) {
      a.mcp_scopes = argv[++i];
    } else if (k == "--device-id" && has_value) {
      a.device_id = argv[++i];
    } else if (k == "--standby-node" && has_value) {
      a.standby_node = argv[++i];
    } else if (k == "--standby-key" && has_value) {
      a.standby_key = argv[++i];
    } else if (k == "--standby-room" && has_value) {
      a.standby_room = argv[++i];
    } else if (k == "--write-deadline-ms" && has_value) {
      a.write_deadline = std::chrono::milliseconds(std::stoul(argv[++i]));
    } else if (k == "--idle-limit-ms" && has_value) {
      a.idle_limit = std::chrono::milliseconds(std::stoul(argv[++i]));
    } else if (k == "--capture-fps" && has_value) {
      a.capture_fps = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (k == "--still-screen" && has_value) {
      const std::string size = argv[++i];
      const auto x = size.find('x');
      if (x == std::string::npos) return std::nullopt;
      a.still_screen = {static_cast<std::uint32_t>(std::stoul(size.substr(0, x))),
                        static_cast<std::uint32_t>(std::stoul(size.substr(x + 1)))};
    } else if (k == "--clock-offset-file" && has_value) {
      a.clock_offset_file = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (a.data_dir.empty() || a.home.empty()) return std::nullopt;
  if (a.mcp_scopes && !mcp_switches(*a.mcp_scopes)) return std::nullopt;
  return a;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

asio::awaitable<void> serve(Args args) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGUSR1);
  signals.add(SIGUSR2);
  signals.add(SIGHUP);
  tavo::platform::set_app_group_container(args.data_dir / "app-group");
  std::promise<std::uint16_t> discovery;
  auto discovery_port = discovery.get_future();
  tavo::app::LocalAgentHostConfig config;
  config.device_id = args.device_id;
  config.device_name = "Road Phone (iOS)";
  config.staging_dir = args.data_dir / "staging";
  config.home = args.home;
  config.discovery_port = 0;
  config.platform = args.platform;
  if (args.write_deadline) config.server_options.timings.write_deadline = *args.write_deadline;
  if (args.idle_limit) config.server_options.timings.idle_limit = *args.idle_limit;
  auto once = std::make_shared<std::once_flag>();
  auto promise = std::make_shared<std::promise<std::uint16_t>>(std::move(discovery));
  config.on_discovery_bound = [once, promise](std::uint16_t p) {
    std::call_once(*once, [&] { promise->set_value(p); });
  };
  auto host = LocalAgentHostBackend::create(std::move(config));
  if (args.pin) host->set_security_pin(*args.pin);
  if (args.no_approval) host->set_security_options(std::nullopt, false, std::nullopt);
  if (args.allow_terminal) {
    LocalAgentHostBackend::TerminalAndMcpOptions terminal;
    terminal.allow_remote_terminal = true;
    host->set_terminal_and_mcp_options(terminal);
  }
  if (args.mcp_scopes) host->set_terminal_and_mcp_options(*mcp_switches(*args.mcp_scopes));
  if (args.clock_offset_file && !install_offset_clock(*args.clock_offset_file)) {
    say("error: the clock offset file could not be mapped");
    co_return;
  }
  if (args.still_screen) {
    tavo::platform::set_screen_recorder(std::make_shared<StillScreen>(args.still_screen->first, args.still_screen->second));
    (void)tavo::platform::screen_capture_start({.heartbeat_period = std::chrono::hours(24)});
  } else if (args.capture) {
    tavo::platform::set_screen_recorder(tavo::platform::make_x11_screen_recorder(std::nullopt, args.capture_fps));
    (void)tavo::platform::bridge::start_screen_capture();
  }
  const std::uint16_t port = host->start_lan_listener(args.port, "127.0.0.1");
  if (port == 0) {
    say("error: nothing could be bound");
    co_return;
  }
  say("port " + std::to_string(port));
  if (discovery_port.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    say("discovery " + std::to_string(discovery_port.get()));
  } else {
    say("discovery 0");
  }
  std::shared_ptr<tavo::WatchFlag> standby_stop;
  tavo::remote::cloud::CloudHttpClients http_clients;
  if (args.standby_node) {
    standby_stop = tavo::app::spawn_standby_self_hosted_relay({*args.standby_node, args.standby_room, args.standby_key},
                                                              host, http_clients);
    say("standby started");
  }
  for (;;) {
    const int sig = co_await signals.async_wait(asio::use_awaitable);
    if (sig == SIGUSR2) {
      if (standby_stop) standby_stop->raise();
      say("standby stopped");
      continue;
    }
    if (sig == SIGHUP) {
      host->set_terminal_and_mcp_options(*mcp_switches("none"));
      say("agents off");
      continue;
    }
    if (sig != SIGUSR1) break;
    host->disconnect_active_controllers("host_user_disconnect_session");
    say("kicked");
  }
  if (standby_stop) standby_stop->raise();
  host->stop_lan_listener();
  tavo::platform::bridge::stop_screen_capture();
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: tavo-agent-host-test --data-dir DIR --home HOME [--port N] [--pin PIN] [--capture] [--no-approval] [--platform NAME] [--allow-terminal] [--mcp-scopes LIST] [--device-id ID] [--standby-node URL --standby-key KEY [--standby-room ROOM]] [--write-deadline-ms N] [--idle-limit-ms N] [--capture-fps N] [--still-screen WxH] [--clock-offset-file PATH]\n");
    return 2;
  }
  auto runtime = tavo::Runtime::create(2, "agent-host-worker");
  if (!runtime) {
    std::fprintf(stderr, "tavo-agent-host-test: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->block_on(serve(std::move(*args)));
  return 0;
}
