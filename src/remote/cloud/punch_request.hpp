#pragma once
// The controller's half of the address swap before a UDP hole punch: it asks the cloud's
// signalling service to offer its candidate addresses to the target host and waits a
// short, fixed time for the host's addresses. It prefers the live signalling connection of
// this device's own mesh agent (the broker of that cloud and account) and falls back to a
// short-lived connection of its own (wss only, reads bounded). Only an answer naming this
// request's session and target counts; any other is skipped. A cooldown table (one for
// the program, in its cloud caches) asks one target at most once every 8 s on one network
// and hands the last answer to repeated attempts inside that window.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

struct CloudCaches;

/// The bounds of one request (tests shorten them).
struct PunchRequestTimings {
  std::chrono::milliseconds broker_reply{450};
  std::chrono::milliseconds own_connection_answer{500};
};

/// Sends the request and gives the host's `host_addrs` as received, or an empty list (a
/// blank target, a cooldown hit with no answer, a silent cloud). The cooldowns and the
/// mesh agent's broker are those of `caches`. Errors: "signal connect failed: ..." and the
/// texts of writing, framing and reading, or the cloud's `error` message.
boost::asio::awaitable<Result<std::vector<std::string>>> request_punch_hole_addrs(
    CloudCaches& caches, const CloudClient& client, std::string access_token, std::string controller_device_id,
    std::string target_device_id, std::vector<std::string> controller_addrs, PunchRequestTimings timings = {});

/// The fingerprint of this device's network: its local addresses (port 0) and, when the
/// STUN result kept in `caches` knows it, its public IPv4 address.
std::uint64_t current_network_fingerprint(const CloudCaches& caches);

/// The cooldown table of punch requests, keyed by the trimmed target. Its own lock; any
/// thread.
class PunchCooldowns {
 public:
  /// None: ask; a list (possibly empty): do not ask, use it.
  std::optional<std::vector<std::string>> try_acquire(std::string_view target_device_id, std::uint64_t fingerprint,
                                                      std::chrono::steady_clock::time_point now);
  /// Stores an answer in the entry the acquire made (same target and fingerprint); never
  /// creates an entry.
  void record(std::string_view target_device_id, std::uint64_t fingerprint, std::vector<std::string> host_addrs);
  /// Empties the table (network reset). Does not create it.
  void clear();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last_request;
    std::uint64_t fingerprint = 0;
    std::vector<std::string> host_addrs;
  };
  std::mutex mu_;
  // Exists from the first admitted request on; the reset and a late answer must not bring
  // it into being.
  std::optional<std::unordered_map<std::string, Entry>> entries_;
};

}  // namespace tavo::remote::cloud
