#pragma once
// The program itself (src/tavo-remote) for whole-road tests and the start-up benchmark:
// where it is, the data directory a hosting device leaves behind, and its ready line
// ("tavo-remote: ready frame_ws=127.0.0.1:P host=N|off mcp=N|off").

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent_host/local_agent_host.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_producer.hpp"
#include "support/child_process.hpp"

namespace tavo::test {

inline constexpr std::string_view kProgramReadyPrefix = "tavo-remote: ready ";
inline constexpr const char* kStoredHostPin = "246810";

inline std::string app_program() { return binary_dir() + "/src/tavo-remote"; }

/// How long a step of the program (start, a line, a call, its end) may take.
inline constexpr std::chrono::milliseconds kProgramWait{30'000};

/// Stores in `data` the host settings a device leaves when it hosted and the user asked to
/// keep hosting: PIN kStoredHostPin (the PIN alone admits: no manual approval), hosting on
/// and remembered, with the terminal and agent switches of `options` (none given: as they
/// were). Written by the local host itself. Hosting resumes at start only while
/// the screen is captured (LiveBroadcastProducer).
inline void store_hosting_settings(const std::filesystem::path& data, const std::filesystem::path& home,
                                   const app::LocalAgentHostBackend::TerminalAndMcpOptions& options = {}) {
  app::LocalAgentHostConfig config;
  config.device_id = "settings-writer";
  config.device_name = "Settings Writer";
  config.staging_dir = data / "staging";
  config.home = home;
  auto host = app::LocalAgentHostBackend::create(std::move(config));
  host->set_security_pin(kStoredHostPin);
  host->set_security_options(std::nullopt, false, std::nullopt);
  host->set_terminal_and_mcp_options(options);
  host->mark_hosting_remembered(true);
  host->persist_security_settings();
}

/// A picture as the screen-sharing extension hands it over: RGBA, four bytes a pixel.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// A broadcast producer sharing the screen into the frame ring of the app-group folder
/// `group`, which the program is pointed at with env(): hosting resumes only while the
/// screen is captured. It beats until stop() or its end, publishing `picture` (when given)
/// with every beat.
class LiveBroadcastProducer {
 public:
  explicit LiveBroadcastProducer(std::filesystem::path group, std::optional<RgbaPicture> picture = std::nullopt)
      : group_(std::move(group)), picture_(std::move(picture)) {
    // The ring's place inside a container, as the program finds it.
    platform::set_app_group_container(group_);
    const auto file = platform::frame_ring_path();
    platform::set_app_group_container(std::nullopt);
    if (!file) return;
    std::filesystem::create_directories(file->parent_path());
    auto opened = platform::FrameRingProducer::open(*file);
    if (!opened) return;
    producer_ = std::move(*opened);
    beat();
    beater_ = std::thread([this] {
      while (!done_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!done_.load()) beat();
      }
    });
  }
  ~LiveBroadcastProducer() { stop(); }
  LiveBroadcastProducer(const LiveBroadcastProducer&) = delete;
  LiveBroadcastProducer& operator=(const LiveBroadcastProducer&) = delete;

  std::string env() const { return "TAVO_APP_GROUP_DIR=" + group_.string(); }
  /// From the next beat on, `picture` is published instead.
  void show(RgbaPicture picture) {
    std::lock_guard lock(picture_mu_);
    picture_ = std::move(picture);
  }
  /// The sharing ends: no more beats, the producer marked inactive.
  void stop() {
    done_.store(true);
    if (beater_.joinable()) beater_.join();
    if (producer_) producer_->stop();
  }

 private:
  void beat() {
    producer_->beat();
    std::lock_guard lock(picture_mu_);
    if (picture_) (void)producer_->publish_raw_rgba(picture_->width, picture_->height, picture_->rgba);
  }

  std::filesystem::path group_;
  std::mutex picture_mu_;
  std::optional<RgbaPicture> picture_;
  std::unique_ptr<platform::FrameRingProducer> producer_;
  std::atomic<bool> done_{false};
  std::thread beater_;
};

/// What of the data directory `data` others could read or enter: each folder whose mode is
/// not 0700 and each file whose mode is not 0600, as "crash_guard/ 0755" or "x.json 0644"
/// (paths relative to `data`); none when it is the owner's alone.
inline std::vector<std::string> wider_than_private(const std::filesystem::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const bool dir = std::filesystem::is_directory(status);
    if (!dir && !std::filesystem::is_regular_file(status)) continue;
    const auto mode = static_cast<unsigned>(status.permissions()) & 0777;
    if (mode == (dir ? 0700u : 0600u)) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    out.push_back(std::filesystem::relative(it->path(), data).string() + (dir ? "/ " : " ") + octal);
  }
  return out;
}

/// The port after `key` in a ready line ("frame_ws=" gives P of 127.0.0.1:P, "host=" and
/// "mcp=" N);
/// 0 for "off" or when missing.
inline std::uint16_t ready_line_port(std::string_view ready, std::string_view key) {
  const auto at = ready.find(key);
  if (at == std::string_view::npos) return 0;
  auto rest = ready.substr(at + key.size());
  rest = rest.substr(0, rest.find(' '));
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (rest.empty() || rest.size() > 5) return 0;
  unsigned v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

/// The program over its own data directory and home, started and read to its ready line.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& data, const std::filesystem::path& home,
                 std::vector<std::string> argv = {}, std::vector<std::string> env = {})
      : child_(std::move(argv), with_dirs(data, home, std::move(env)),
               (data.parent_path() / (data.filename().string() + ".stderr")).string()) {}

  static std::vector<std::string> argv(std::vector<std::string> args = {}) {
    args.insert(args.begin(), app_program());
    return args;
  }

  ChildProcess& child() { return child_; }

  static std::vector<std::string> with_dirs(const std::filesystem::path& data, const std::filesystem::path& home,
                                            std::vector<std::string> env) {
    env.insert(env.begin(), {"TAVO_REMOTE_DATA_DIR=" + data.string(), "HOME=" + home.string()});
    return env;
  }

  /// The first line that starts with `prefix`, reading for at most `limit` in all.
  std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds limit = kProgramWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto line = child_.read_line(left);
      if (!line) return std::nullopt;
      seen_ += *line + "\n";
      if (line->starts_with(prefix)) return line;
    }
  }
  /// What it printed so far (for failure messages).
  const std::string& seen() const { return seen_; }

  /// Ends it with SIGTERM: its exit status.
  std::optional<int> stop() {
    child_.signal(SIGTERM);
    return child_.wait(kProgramWait);
  }

 private:
  ChildProcess child_;
  std::string seen_;
};

/// The page's side of a running program: its printed address, and curl calls with the
/// page's origin, each answered as the body, a line break and the status code.
class ProgramPage {
 public:
  ProgramPage(std::string curl_path, RunningProgram& running)
      : ProgramPage(std::move(curl_path), running.line_starting("Open http://127.0.0.1:").value_or("")) {}
  /// The page of an "Open <address>" line.
  ProgramPage(std::string curl_path, std::string_view open_line) : curl_path_(std::move(curl_path)) {
    if (!open_line.starts_with("Open ")) return;
    const std::string url(open_line.substr(5));
    const auto hash = url.find("/#code=");
    if (hash == std::string::npos) return;
    origin_ = url.substr(0, hash);
    code_ = url.substr(hash + 7);
  }
  const std::string& code() const { return code_; }
  bool found() const { return !origin_.empty(); }
  const std::string& origin() const { return origin_; }

  std::string get(std::string_view path) const { return curl({origin_ + std::string(path)}); }
  std::string post(std::string_view path, std::string_view body, std::optional<std::string_view> token) const {
    std::vector<std::string> args = {"-X", "POST", "-H", "Origin: " + origin_, "-H", "Content-Type: application/json",
                                     "--data-binary", std::string(body)};
    if (token) args.insert(args.end(), {"-H", "X-Tavo-Token: " + std::string(*token)});
    args.push_back(origin_ + std::string(path));
    return curl(args);
  }
  /// Trades the launch code for the run's token: the exchange's answer.
  std::string exchange() const { return post("/__tavo/session", R"({"code":")" + code_ + "\"}", std::nullopt); }
  /// The token in a successful exchange's answer; empty when there is none.
  static std::string token_of(std::string_view answer) {
    const auto at = answer.find("\"token\":\"");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 9, 64));
  }

 private:
  std::string curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {curl_path_, "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = run_program(argv, kProgramWait);
    return out ? out->out : std::string();
  }

  std::string curl_path_;
  std::string origin_;
  std::string code_;
};

}  // namespace tavo::test
