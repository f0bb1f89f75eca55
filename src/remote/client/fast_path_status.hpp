#pragma once
// What a session's UDP fast path tells the session: whether the host's welcome offered one,
// whether datagrams from the host arrive (the path is active) and the round trip its probes
// measured. The session and the fast path's tasks write it from their own strands; anyone
// reads it. Atomics, no lock.

#include <atomic>
#include <cstdint>

namespace tavo::remote::client {

class FastPathStatus {
 public:
  /// `rtt_ms`: the round trip known before any probe (the handshake's).
  explicit FastPathStatus(std::uint32_t rtt_ms) : live_rtt_ms_(rtt_ms) {}

  /// Whether the welcome offered a fast path (known once the session is connected): a
  /// session without an offer never gets one.
  bool offered() const { return offered_.load(std::memory_order_acquire); }
  void mark_offered() { offered_.store(true, std::memory_order_release); }

  bool active() const { return active_.load(std::memory_order_acquire); }
  /// A datagram opened: true when the path was not active before.
  bool mark_active() { return !active_.exchange(true, std::memory_order_acq_rel); }
  /// Nothing arrives any more, the socket failed, or the session ended.
  void mark_silent() { active_.store(false, std::memory_order_release); }

  /// The newest measured round trip; 0 while unknown.
  std::uint32_t live_rtt_ms() const { return live_rtt_ms_.load(std::memory_order_relaxed); }
  void set_live_rtt_ms(std::uint32_t ms) { live_rtt_ms_.store(ms, std::memory_order_relaxed); }

 private:
  std::atomic<bool> offered_{false};
  std::atomic<bool> active_{false};
  std::atomic<std::uint32_t> live_rtt_ms_;
};

}  // namespace tavo::remote::client
