#pragma once
// Traffic through official relays is metered on both ends. The controller's side: a
// reporter that sends its running totals to the cloud every 15 s while the session carries
// traffic and once more, marked closed, after it ends; a guard that unregisters a session's
// meter when a relay attempt is given up; and a token bucket a session writer can apply to
// outgoing frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/cloud/relay_session.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::cloud {

inline constexpr std::chrono::seconds kRelayReceiptPeriod{15};

/// The receipt of one side ("controller" or "host") of a relay session: the meter's running
/// totals since it was created, read now.
proto::cloud::RelayTrafficReceiptRequest relay_totals_receipt(std::string session_id, std::string role,
                                                              const net::RelayByteMeter& meter, bool closed);
/// Sends the running totals of one side of a relay session with "closed" false, unless both
/// are 0 (a session that carried nothing yet reports nothing). The outcome is dropped: the
/// next report carries the totals again.
boost::asio::awaitable<void> report_running_relay_totals(const CloudClient& client, const std::string& access_token,
                                                         const std::string& session_id, const std::string& role,
                                                         const net::RelayByteMeter& meter);

/// Starts the controller's reporter for one relay session ("tavo-relay-ctrl-receipt") and
/// returns at once. It reads `meter` every period: while a metered stream is live it sends
/// the totals (nothing while both are 0); at the first tick with none live it removes the
/// meter from the registry of `net_caches`, sends the final receipt and ends. Failures are
/// ignored (the totals are cumulative).
void spawn_controller_relay_receipt_reporter(std::shared_ptr<net::NetCaches> net_caches, CloudClient client,
                                             std::string access_token, std::string session_id,
                                             std::shared_ptr<net::RelayByteMeter> meter);
/// The reporter itself, with its period given; `ends`, when given, counts each period's end
/// as it comes, before its report.
boost::asio::awaitable<void> run_controller_relay_receipt_reporter(
    std::shared_ptr<net::NetCaches> net_caches, CloudClient client, std::string access_token, std::string session_id,
    std::shared_ptr<net::RelayByteMeter> meter, std::chrono::milliseconds period,
    std::shared_ptr<std::atomic<std::uint64_t>> ends = {});

/// Removes a session's meter from the registry of `net_caches` when dropped while armed (a
/// relay attempt given up); the owner disarms it once the reporter has taken over.
class RelayMeterDropGuard {
 public:
  RelayMeterDropGuard(std::shared_ptr<net::NetCaches> net_caches, std::string session_id, std::string role);
  ~RelayMeterDropGuard();
  RelayMeterDropGuard(const RelayMeterDropGuard&) = delete;
  RelayMeterDropGuard& operator=(const RelayMeterDropGuard&) = delete;

  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<net::NetCaches> net_caches_;
  std::string session_id_;
  std::string role_;
  bool disarmed_ = false;
};

/// A token bucket in kilobits per second (at least 64): burst 0.6 x rate, at least 32,768
/// bytes; a new bucket starts full. The balance may go negative (a debt); `consume` answers
/// how long to wait before writing, at most 2 s. Owned by one writer.
class RelayRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static RelayRateLimiter from_kbps(std::uint32_t kbps, Clock::time_point now = Clock::now());
  /// New rate and burst; a balance above the new burst is lowered to it, never raised.
  void update_kbps(std::uint32_t kbps);
  std::chrono::nanoseconds consume(std::uint64_t bytes, Clock::time_point now = Clock::now());

  double rate() const { return rate_; }
  double burst() const { return burst_; }
  double tokens() const { return tokens_; }

 private:
  void set_rate(std::uint32_t kbps);

  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace tavo::remote::cloud
