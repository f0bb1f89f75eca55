#pragma once
// The program itself (src/tavo-remote) for whole-road tests and the start-up benchmark:
// where it is, the data directory a hosting device leaves behind, and its ready line
// ("tavo-remote: ready frame_ws=127.0.0.1:P host=N|off").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/agent_host/local_agent_host.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_producer.hpp"
#include "support/child_process.hpp"

namespace tavo::test {

inline constexpr std::string_view kProgramReadyPrefix = "tavo-remote: ready ";
inline constexpr const char* kStoredHostPin = "246810";

inline std::string app_program() { return binary_dir() + "/src/tavo-remote"; }

/// Stores in `data` the host settings a device leaves when it hosted and the user asked to
/// keep hosting: PIN kStoredHostPin (the PIN alone admits: no manual approval), hosting on
/// and remembered. Written by the local host itself. Hosting resumes at start only while
/// the screen is captured (LiveBroadcastProducer).
inline void store_hosting_settings(const std::filesystem::path& data, const std::filesystem::path& home) {
  app::LocalAgentHostConfig config;
  config.device_id = "settings-writer";
  config.device_name = "Settings Writer";
  config.staging_dir = data / "staging";
  config.home = home;
  auto host = app::LocalAgentHostBackend::create(std::move(config));
  host->set_security_pin(kStoredHostPin);
  host->set_security_options(std::nullopt, false, std::nullopt);
  host->mark_hosting_remembered(true);
  host->persist_security_settings();
}

/// A broadcast producer sharing the screen into the frame ring of the app-group folder
/// `group`, which the program is pointed at with env(): hosting resumes only while the
/// screen is captured. It beats until stop() or its end.
class LiveBroadcastProducer {
 public:
  explicit LiveBroadcastProducer(std::filesystem::path group) : group_(std::move(group)) {
    // The ring's place inside a container, as the program finds it.
    platform::set_app_group_container(group_);
    const auto file = platform::frame_ring_path();
    platform::set_app_group_container(std::nullopt);
    if (!file) return;
    std::filesystem::create_directories(file->parent_path());
    auto opened = platform::FrameRingProducer::open(*file);
    if (!opened) return;
    producer_ = std::move(*opened);
    producer_->beat();
    beater_ = std::thread([this] {
      while (!done_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!done_.load()) producer_->beat();
      }
    });
  }
  ~LiveBroadcastProducer() { stop(); }
  LiveBroadcastProducer(const LiveBroadcastProducer&) = delete;
  LiveBroadcastProducer& operator=(const LiveBroadcastProducer&) = delete;

  std::string env() const { return "TAVO_APP_GROUP_DIR=" + group_.string(); }
  /// The sharing ends: no more beats, the producer marked inactive.
  void stop() {
    done_.store(true);
    if (beater_.joinable()) beater_.join();
    if (producer_) producer_->stop();
  }

 private:
  std::filesystem::path group_;
  std::unique_ptr<platform::FrameRingProducer> producer_;
  std::atomic<bool> done_{false};
  std::thread beater_;
};

/// The port after `key` in a ready line ("frame_ws=" gives P of 127.0.0.1:P, "host=" N);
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

}  // namespace tavo::test
