#pragma once
// The local host program (tests/support/agent_host_program) as a child process with the
// ports it printed at start, and what the kernel says about a process: its resident
// memory and its open descriptors.

#include <dirent.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavo::test {

inline std::string agent_host_program() {
  return binary_dir() + "/tests/support/agent_host_program/tavo-agent-host-test";
}

struct HostProcess {
  std::unique_ptr<ChildProcess> child;
  std::uint16_t port = 0;
  std::uint16_t discovery = 0;

  /// Starts the host over `data` (its home beside it) with PIN 246810; nothing when it
  /// does not report its ports within 20 s.
  static std::optional<HostProcess> start(const std::filesystem::path& data, std::vector<std::string> extra,
                                          std::vector<std::string> env = {}) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{agent_host_program(), "--data-dir", data.string(), "--home",
                                  (data.parent_path() / "host-home").string(), "--pin", "246810"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    HostProcess h;
    h.child = std::make_unique<ChildProcess>(argv, env, (data.parent_path() / "host.stderr").string());
    if (!h.child->started()) return std::nullopt;
    auto port = h.child->read_line(20s);
    auto disc = h.child->read_line(20s);
    if (!port || !disc || !port->starts_with("port ") || !disc->starts_with("discovery ")) return std::nullopt;
    h.port = static_cast<std::uint16_t>(std::stoul(port->substr(5)));
    h.discovery = static_cast<std::uint16_t>(std::stoul(disc->substr(10)));
    return h;
  }

  /// The loopback address of its remote protocol.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/trp"; }

  /// Asks the host to end (SIGTERM); whether it did within 20 s.
  bool stop() {
    using namespace std::chrono_literals;
    child->signal(SIGTERM);
    return child->wait(20s).has_value();
  }
};

/// The resident memory of process `pid` in bytes (0 when it cannot be read).
inline std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

/// How many descriptors process `pid` holds open (-1 when it cannot be read).
inline int open_descriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

/// What process `pid`'s descriptors point at, one per line (for failure messages).
inline std::string descriptor_targets(pid_t pid) {
  std::string out;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

}  // namespace tavo::test
