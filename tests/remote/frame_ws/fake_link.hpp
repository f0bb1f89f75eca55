#pragma once
// A session's ways to the host, recorded: what went as a datagram, what was queued.

#include <mutex>
#include <vector>

#include "remote/frame_ws/client_media.hpp"

namespace tavo::remote::frame_ws::testing {

class FakeLink : public MediaLink {
 public:
  bool connected = true;
  bool udp_takes = false;
  bool queue_open = true;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> queued;

  bool is_connected() const override { return connected; }
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (!udp_takes) return false;
    datagrams.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  bool queue_binary(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (!queue_open) return false;
    queued.push_back(std::move(bytes));
    return true;
  }

  /// A copy of what was queued, for a reader on another thread.
  std::vector<std::vector<std::uint8_t>> queued_copy() {
    std::lock_guard lock(mu_);
    return queued;
  }

 private:
  std::mutex mu_;
};

}  // namespace tavo::remote::frame_ws::testing
