#pragma once
// The standard-input MCP bridge run in the benchmark's own process on two pipes, for the
// benchmarks that send agent lines through it: one line in, its reply line out.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/agent/stdio_bridge.hpp"
#include "base/thread.hpp"

namespace tavo::bench {

class PipeBridge {
 public:
  explicit PipeBridge(const std::filesystem::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    to_bridge_ = in[1];
    from_bridge_ = out[0];
    runner_ = start_thread("bench-bridge", [dir, read = in[0], write = out[1]] {
      (void)app::agent::run_mcp_stdio_bridge(dir, {.input_fd = read, .output_fd = write});
      ::close(read);
      ::close(write);
    });
  }
  PipeBridge(const PipeBridge&) = delete;
  PipeBridge& operator=(const PipeBridge&) = delete;
  ~PipeBridge() {
    ::close(to_bridge_);
    runner_.join();
    ::close(from_bridge_);
  }

  /// Writes `line` and returns the next reply line (empty when the bridge ended).
  std::string exchange(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    if (::write(to_bridge_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_bridge_, chunk, sizeof chunk);
      if (n <= 0) return {};
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int to_bridge_ = -1;
  int from_bridge_ = -1;
  std::thread runner_;
  std::string pending_;
};

}  // namespace tavo::bench
