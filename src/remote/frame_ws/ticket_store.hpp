#pragma once
// One-time tickets of the loopback frame socket: 32 URL-safe base64 characters (24 random
// bytes), bound to one host, good for one connection within 15 s of issue. At most 64 live
// tickets; a 65th drops the oldest. Issue and consume may race freely from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavo::remote::frame_ws {

class FrameWsTicketStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kTicketLength = 32;
  static constexpr std::chrono::seconds kLifetime{15};

  explicit FrameWsTicketStore(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  /// A new ticket for `host_id` (already trimmed and non-empty). Without randomness the
  /// ticket is not stored (it is never accepted).
  std::string issue(std::string_view host_id);
  /// The host of a live ticket, which is then gone; none for anything else. Surrounding
  /// white space is ignored; a text of another length is refused without locking.
  std::optional<std::string> consume(std::string_view ticket);

 private:
  struct Entry {
    std::string host_id;
    Clock::time_point expiry;
  };
  void drop_expired(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> tickets_;
};

}  // namespace tavo::remote::frame_ws
