#pragma once
// AuthBruteForceGuard counts failed PIN or token attempts against one host and locks
// authentication out for growing periods: 60 s from the 5th failure, 900 s from the 10th,
// 3,600 s from the 20th; 900 s without a failure starts the count again. It keeps one
// host-wide count (whoever failed) and one count per client bucket (a /24 or /48 of the
// peer's address, the loopback address itself, or the presented key of a relayed
// controller); either lock refuses. One guard per host id, shared by every connection and
// relay leg of that host (its SecurityService hands it out), so parallel attempts count
// together.
//
// Thread-safe: each operation takes the guard's own mutex for its whole run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "remote/server/backend.hpp"

namespace tavo::remote::server {

using PeerAddress = std::optional<boost::asio::ip::address>;

struct PinFailure {
  std::uint32_t count = 0;                 // the larger of host and bucket counts
  std::optional<std::uint64_t> lock_secs;  // set when a lock is now in force
};

class AuthBruteForceGuard {
 public:
  static constexpr auto kFailureMemory = std::chrono::seconds(900);
  static constexpr std::size_t kPruneAbove = 1024;
  static constexpr auto kPruneAge = std::chrono::seconds(3600);

  using Clock = std::function<SteadyTime()>;

  /// A guard reading `clock` (the steady clock when empty).
  explicit AuthBruteForceGuard(Clock clock = {});

  /// "lo:127.0.0.1", "v4:192.168.1", "lo:::1", "v6:2001:db8:0", "relay_pk:<16 chars>",
  /// "relay:anonymous".
  static std::string bucket_key(const PeerAddress& peer, std::optional<std::string_view> key);

  /// Whole seconds (at least 1) until the host-wide or the client's lock ends; none when
  /// not locked. Changes nothing.
  std::optional<std::uint64_t> check_pin_lockout_remaining_secs(
      const PeerAddress& peer, std::optional<std::string_view> key);

  PinFailure record_pin_failure(const PeerAddress& peer, std::optional<std::string_view> key);

  /// Forgets the client's bucket; the host-wide count stays.
  void clear_bucket(const PeerAddress& peer, std::optional<std::string_view> key);

  void reset_all();

  std::size_t bucket_count();

 private:
  struct Bucket {
    std::uint32_t failures = 0;
    SteadyTime last_failure{};
    std::optional<SteadyTime> locked_until;
  };
  SteadyTime now() const;

  Clock clock_;
  std::mutex mu_;
  std::uint32_t host_failures_ = 0;
  std::optional<SteadyTime> host_last_failure_;
  std::optional<SteadyTime> host_locked_until_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace tavo::remote::server
