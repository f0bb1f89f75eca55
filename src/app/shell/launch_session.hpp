#pragma once
// The page's proof that the program launched it: the program prints an address holding a
// one-time launch code (in the fragment, so no server log or Referer sees it); the page
// trades the code for the per-run token at POST /__tavo/session. A code works once and
// for 60 s; the token then rides in a header or the events socket's first message.
//
// Thread-safe: the codes and the token sit behind one small lock.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::app::shell {

inline constexpr std::chrono::seconds kLaunchCodeLife{60};
/// Codes issued and not yet used or expired, at most this many at once.
inline constexpr std::size_t kMaxOpenLaunchCodes = 8;
/// Used and expired codes remembered, so that the page can say which of the two befell
/// its address (the oldest is forgotten first).
inline constexpr std::size_t kMaxRetiredLaunchCodes = 32;

class LaunchSessions {
 public:
  using Clock = std::chrono::steady_clock;

  /// Draws the run's token; codes will live `code_life` (tests shorten it). Error
  /// "SHELL_RANDOM: ..." when the random source fails.
  static Result<LaunchSessions> create(Clock::duration code_life = kLaunchCodeLife);

  /// A fresh one-time code valid until `now` + its life (the oldest open code expires
  /// early when kMaxOpenLaunchCodes are open).
  Result<std::string> issue_code(Clock::time_point now = Clock::now());

  /// The token for a code that is open and not expired; the code is used up either way.
  /// Error texts: "SHELL_CODE_USED: launch code already used", "SHELL_CODE_EXPIRED: launch
  /// code expired", "SHELL_CODE_UNKNOWN: launch code not issued by this run of the program".
  Result<std::string> redeem(std::string_view code, Clock::time_point now = Clock::now());

  /// Whether `token` is this run's token (compared in constant time).
  bool token_matches(std::string_view token) const;

  LaunchSessions(LaunchSessions&& other) noexcept;
  LaunchSessions& operator=(LaunchSessions&&) = delete;

 private:
  LaunchSessions() = default;
  struct Code {
    std::string text;
    Clock::time_point expires;
  };
  enum class Fate { used, expired };
  struct Retired {
    std::string text;
    Fate fate;
  };
  void retire(std::string text, Fate fate);  // lock held

  mutable std::mutex mu_;
  std::string token_;
  Clock::duration code_life_ = kLaunchCodeLife;
  std::vector<Code> codes_;
  std::vector<Retired> retired_;
};

}  // namespace tavo::app::shell
