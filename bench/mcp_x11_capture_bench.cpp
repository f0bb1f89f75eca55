// The agent's whole-screen capture of a desktop host, end to end, against its floor, in one
// run: the local host runs as its own process over a virtual X server of 1920 x 1080 (its
// X11 grabber, as the whole-road tests start it) showing a desktop-like picture, and an
// agent in this process, holding a session to it, posts `tavo_screen_capture` at max_edge
// 1920 to the controller's HTTP gateway. The floor is what the picture's bytes must go
// through at the least: the same picture encoded by the same PNG encoder with the same
// settings, base64 of it and one HTTP answer of that size carried over loopback TCP (goal:
// the capture at most 1.5x its floor). The rows alternate; the best repetition of each
// counts for the ratio, beside the medians over every sample. The capture's row also shows
// the host process's processor time and minor page faults per capture (from /proc, over
// the whole row), and the floor's row the host's own cost per second while no capture runs
// (its grabber takes 30 pictures a second regardless); the summary gives both over every
// repetition.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/command_test_support.hpp"
#include "app/mcp/gateway.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "process_counters.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/bookmarks.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "remote/video/frame_image.hpp"
#include "remote/ws/base64.hpp"
#include "support/agent_host_process.hpp"
#include "support/agent_host_xvfb.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr int kIterations = 20;
constexpr const char* kPin = "246810";
constexpr const char* kHostId = "agent-host-e2e";  // the host program's own id
const std::uint16_t kW = bench::sized<std::uint16_t>(1920, 640);
const std::uint16_t kH = bench::sized<std::uint16_t>(1080, 360);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A desktop: a gradient wallpaper, three windows of text lines under title bars (glyphs
// drawn from one small font, so that words repeat as on a real screen) and a photograph
// of smooth shapes with grain. Alpha is 255, as the host's capture makes it.
std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  auto put = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
    std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
    p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      put(x, y, 30 + static_cast<int>(x * 50 / w), 60 + static_cast<int>(y * 70 / h),
          110 + static_cast<int>((x + y) * 60 / (w + h)));

  std::mt19937 rng(85);
  constexpr int kGlyphW = 7, kGlyphH = 11, kGlyphs = 64;
  std::vector<std::uint8_t> font(std::size_t{kGlyphs} * kGlyphW * kGlyphH);
  for (auto& ink : font) {
    const unsigned v = rng() % 10;
    ink = v < 6 ? 0 : v < 8 ? 110 : 230;  // strokes with their anti-aliased edges
  }
  struct Window {
    double x, y, w, h;
  };
  for (const Window win : {Window{0.04, 0.06, 0.46, 0.62}, Window{0.38, 0.30, 0.44, 0.58}, Window{0.70, 0.05, 0.27, 0.40}}) {
    const auto x0 = static_cast<std::uint32_t>(win.x * w), y0 = static_cast<std::uint32_t>(win.y * h);
    const auto x1 = std::min(w, x0 + static_cast<std::uint32_t>(win.w * w));
    const auto y1 = std::min(h, y0 + static_cast<std::uint32_t>(win.h * h));
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) {
        if (y < y0 + 28) {
          put(x, y, 58, 62, 70);
        } else {
          put(x, y, 246, 246, 244);
        }
      }
    for (std::uint32_t line = y0 + 40; line + kGlyphH < y1 - 8; line += 18) {
      std::uint32_t x = x0 + 12;
      while (x + 12 * kGlyphW < x1 - 12) {
        const unsigned letters = 2 + rng() % 9;
        for (unsigned l = 0; l < letters; ++l, x += kGlyphW) {
          const unsigned g = rng() % kGlyphs;
          for (int gy = 0; gy < kGlyphH; ++gy)
            for (int gx = 0; gx < kGlyphW; ++gx) {
              const int ink = font[(std::size_t{g} * kGlyphH + gy) * kGlyphW + gx];
              if (ink != 0) put(x + gx, line + gy, 246 - ink, 246 - ink, 244 - ink);
            }
        }
        x += kGlyphW;
        if (rng() % 7 == 0) break;  // a short line
      }
    }
  }
  const auto px0 = static_cast<std::uint32_t>(0.08 * w), py0 = static_cast<std::uint32_t>(0.72 * h);
  const auto px1 = std::min(w, px0 + static_cast<std::uint32_t>(0.24 * w));
  const auto py1 = std::min(h, py0 + static_cast<std::uint32_t>(0.24 * h));
  for (std::uint32_t y = py0; y < py1; ++y)
    for (std::uint32_t x = px0; x < px1; ++x) {
      const double u = (x - px0) / 40.0, v = (y - py0) / 30.0;
      const int grain = static_cast<int>(rng() % 13) - 6;
      put(x, y, static_cast<int>(120 + 70 * std::sin(u) * std::cos(v)) + grain,
          static_cast<int>(140 + 60 * std::sin(u * 0.7 + v)) + grain, static_cast<int>(90 + 50 * std::cos(u - v)) + grain);
    }
  return rgba;
}

// A process's processor time and minor page faults so far, from /proc/<pid>/stat.
struct ProcessCost {
  double cpu_seconds = 0;
  double minor_faults = 0;
};
std::optional<ProcessCost> process_cost(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // The fields after the name, from the third (the state): minflt is the 10th, utime and
  // stime the 14th and 15th.
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string one; fields >> one && f.size() < 13;) f.push_back(one);
  if (f.size() < 13) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcessCost{(std::stod(f[11]) + std::stod(f[12])) / tick, std::stod(f[7])};
}

// The host's cost over every repetition: during the captures, and while none runs.
struct HostTally {
  double capture_cpu = 0, capture_faults = 0, captures = 0;
  double idle_cpu = 0, idle_seconds = 0;
};
HostTally& host_tally() {
  static HostTally t;
  return t;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rig {
  test::TempDir dir{"tavo-x11-capture-bench"};
  std::vector<std::uint8_t> picture = desktop_picture(kW, kH);
  std::unique_ptr<test::Xvfb> x = test::Xvfb::start(kW, kH);
  std::optional<test::HostProcess> host;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-x11-capture"));
  std::shared_ptr<app::RemoteAppState> agent;
  std::uint16_t gateway_port = 0;
  std::string token;
  std::string capture_args = R"(,"max_edge":)" + std::to_string(kW);
  std::size_t png_bytes = 0;
  std::string ready_error;

  Rig() {
    if (!x) {
      ready_error = "Xvfb did not start (scripts/setup installs it)";
      return;
    }
    if (!x->paint_picture(picture)) {
      ready_error = "the picture could not be painted";
      return;
    }
    host = test::HostProcess::start(dir.path() / "host", {"--capture", "--mcp-scopes", "mcp,screen_capture"},
                                    {"DISPLAY=" + x->display()});
    if (!host) {
      ready_error = "the host program did not start";
      return;
    }
    agent = test::isolated_state(dir.path() / "agent");
    (void)remote::vault::save_mcp_local_policy(agent->data_dir, {true, false, false});
    agent->bookmarks.remember(remote::vault::SavedHostBookmark{
        kHostId, "Bench desktop", "127.0.0.1:" + std::to_string(host->port), std::string(kPin), std::nullopt});
    auto engine = app::agent::create_gui_mcp_engine(app::agent::AppMcpBackendHost::app_bound(agent));
    {
      Runtime::Enter enter(rt.get());
      gateway_port = app::mcp::spawn_mcp_http_server(engine, agent->data_dir, 0);
    }
    token = app::mcp::resolve_or_create_mcp_token(agent->data_dir);
    if (gateway_port == 0) {
      ready_error = "no gateway";
      return;
    }
    if (!ask("tavo_connect", "")) {
      ready_error = "the agent could not connect";
      return;
    }
    ready_error = check_same_picture();
  }
  ~Rig() {
    // The agent's session ends before the runtime it runs on, the host before its screen.
    if (agent && gateway_port != 0) (void)ask("tavo_disconnect", "");
    rt.reset();
    if (host) {
      host->child->signal(SIGTERM);
      (void)host->child->wait(std::chrono::seconds(20));
    }
  }

  std::string request(const std::string& tool, const std::string& more) const {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":{"host_id":")" + kHostId + "\"" + more + "}}}";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway_port) + "\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }
  // Whether the gateway answered 200 with a tool result that is no error; the body in
  // `body` when given. The result's flag comes after its content (the picture), so it is
  // looked for from the end.
  bool ask(const std::string& tool, const std::string& more, std::string* body = nullptr) const {
    bench::LoopbackClient client(gateway_port);
    int status = 0;
    const std::string_view answer = client.exchange(request(tool, more), &status);
    if (body != nullptr) *body = answer;
    return status == 200 && answer.rfind(R"("isError":false)") != std::string_view::npos;
  }

  // The floor is fair only over the very picture the host captured: its PNG, byte for byte,
  // is the one the gateway answers with.
  std::string check_same_picture() {
    std::string body;
    if (!ask("tavo_screen_capture", capture_args, &body)) return "the first capture failed: " + body.substr(0, 400);
    auto png = remote::video::encode_rgba_png(kW, kH, picture);
    if (!png) return "no PNG of the picture";
    png_bytes = png->size();
    if (body.find(remote::ws::base64_encode(*png)) == std::string::npos) {
      return "the capture is not the painted picture's PNG (" + std::to_string(body.size()) +
             " bytes answered, from: " + body.substr(0, 600) + ")";
    }
    return {};
  }
};

void record(benchmark::State& state, const std::string& row, Clock::time_point t0) {
  const double seconds = seconds_since(t0);
  state.SetIterationTime(seconds);
  bench::samples()[row].push_back(seconds);
}

void finish(benchmark::State& state) {
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_gateway_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  const auto host_before = process_cost(r.host->child->pid());
  const double own_before = own_cpu_seconds();
  bench::LoopCounters kernel;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!r.ask("tavo_screen_capture", r.capture_args)) return state.SkipWithError("the capture failed");
    record(state, "gateway/tavo_screen_capture", t0);
  }
  const auto host_after = process_cost(r.host->child->pid());
  const double n = static_cast<double>(state.iterations());
  if (host_before && host_after && n > 0) {
    const double cpu = host_after->cpu_seconds - host_before->cpu_seconds;
    const double faults = host_after->minor_faults - host_before->minor_faults;
    state.counters["host_cpu_ms"] = 1e3 * cpu / n;
    state.counters["host_minflt"] = faults / n;
    host_tally().capture_cpu += cpu;
    host_tally().capture_faults += faults;
    host_tally().captures += n;
  }
  state.counters["agent_cpu_ms"] = 1e3 * (own_cpu_seconds() - own_before) / std::max(n, 1.0);
  kernel.finish(state, "capture");
  finish(state);
}

// What the picture's bytes go through at the least: PNG, base64, one HTTP answer of that
// size between two loopback sockets.
void bench_floor(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  bench::LoopbackPair pair;
  const auto host_before = process_cost(r.host->child->pid());
  const auto row_start = Clock::now();
  const double own_before = own_cpu_seconds();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto png = remote::video::encode_rgba_png(kW, kH, r.picture);
    if (!png) return state.SkipWithError("no PNG");
    const std::string text = remote::ws::base64_encode(*png);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\n\r\n";
    if (!pair.carry(head) || !pair.carry(text)) return state.SkipWithError("the loopback transfer failed");
    record(state, "floor/png_base64_loopback", t0);
  }
  const auto host_after = process_cost(r.host->child->pid());
  const double n = static_cast<double>(state.iterations());
  if (host_before && host_after) {
    const double cpu = host_after->cpu_seconds - host_before->cpu_seconds;
    const double seconds = seconds_since(row_start);
    state.counters["host_idle_cpu_ms_per_s"] = 1e3 * cpu / seconds;
    host_tally().idle_cpu += cpu;
    host_tally().idle_seconds += seconds;
  }
  state.counters["floor_cpu_ms"] = 1e3 * (own_cpu_seconds() - own_before) / std::max(n, 1.0);
  finish(state);
}

void print_figures(const bench::BestRunReporter& r) {
  const auto ms = [](const std::string& row) { return 1e3 * bench::percentile(bench::samples()[row], 0.5); };
  const Rig& rig = bench::world<Rig>();
  if (!rig.ready_error.empty()) {
    std::printf("\nThe agent's whole-screen capture was not measured: %s\n", rig.ready_error.c_str());
    return;
  }
  std::printf("\nThe agent's whole-screen capture of a %ux%u X11 desktop (PNG %zu bytes), medians over every sample "
              "(%d x %d):\n",
              kW, kH, rig.png_bytes, bench::repetitions(kRepetitions), static_cast<int>(bench::iterations(kIterations)));
  std::printf("  tavo_screen_capture through the gateway %.1f ms, its floor (PNG, base64, one loopback HTTP answer) "
              "%.1f ms\n",
              ms("gateway/tavo_screen_capture"), ms("floor/png_base64_loopback"));
  const double whole = r.least("gateway/tavo_screen_capture", "seconds");
  const double floor = r.least("floor/png_base64_loopback", "seconds");
  if (whole <= 0 || floor <= 0) return;
  std::printf("  best repetitions: the capture %.1f ms, its floor %.1f ms: %.2fx its time (goal <= 1.5x)\n", whole * 1e3,
              floor * 1e3, whole / floor);
  const HostTally& host = host_tally();
  if (host.captures > 0 && host.idle_seconds > 0) {
    std::printf("  per capture over every repetition: the host %.1f ms of processor time and %.0f minor page faults "
                "(%.1f ms a second while no capture runs: its grabber); best repetitions: the agent %.1f ms, the "
                "floor %.1f ms\n",
                1e3 * host.capture_cpu / host.captures, host.capture_faults / host.captures,
                1e3 * host.idle_cpu / host.idle_seconds, r.least("gateway/tavo_screen_capture", "agent_cpu_ms"),
                r.least("floor/png_base64_loopback", "floor_cpu_ms"));
  }
  std::printf("  the agent's process: %s\n", bench::kernel_line(r, "gateway/tavo_screen_capture", "capture").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  tavo::bench::register_manual_ms({
                                      {"gateway/tavo_screen_capture", &bench_gateway_capture},
                                      {"floor/png_base64_loopback", &bench_floor},
                                  },
                                  kIterations, kRepetitions);
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool measured = bench::world_slot<Rig>() && bench::world_slot<Rig>()->ready_error.empty();
  bench::world_slot<Rig>().reset();
  return measured ? 0 : 1;
}
