#pragma once
// A Python stand-in for a desktop's LAN sign-in listeners (phone_lan_peer.py): one
// listener per reply mode, and what each received, byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/peer_program.hpp"

namespace tavo::test {

class LanPeer {
 public:
  /// Starts the peer with one listener per mode; false when it could not.
  bool start(const std::string& python, const std::vector<std::string>& modes) {
    std::vector<std::string> argv = {python, source_dir() + "/tests/app/qr_login/phone_lan_peer.py"};
    argv.insert(argv.end(), modes.begin(), modes.end());
    child_ = std::make_unique<ChildProcess>(std::move(argv));
    const auto line = child_->read_line(std::chrono::seconds(20));
    if (!line) return false;
    std::istringstream in(*line);
    for (unsigned port = 0; in >> port;) ports_.push_back(port);
    return ports_.size() == modes.size();
  }

  /// "127.0.0.1:<port>" of listener `index`.
  std::string address(std::size_t index) const { return "127.0.0.1:" + std::to_string(ports_.at(index)); }

  /// The next request any listener received: its listener and bytes; nothing when none
  /// comes within a generous bound.
  std::optional<std::pair<int, std::string>> next_request() {
    const auto line = child_->read_line(std::chrono::seconds(20));
    if (!line) return std::nullopt;
    const auto blank = line->find(' ');
    if (blank == std::string::npos) return std::nullopt;
    std::string bytes;
    const std::string hex = line->substr(blank + 1);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return std::make_pair(std::stoi(line->substr(0, blank)), bytes);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::vector<unsigned> ports_;
};

/// The body of a request (after the head).
inline std::string request_body(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

}  // namespace tavo::test
