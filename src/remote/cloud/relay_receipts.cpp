#include "remote/cloud/relay_receipts.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "remote/cloud/mesh_api.hpp"

namespace tavo::remote::cloud {

namespace asio = boost::asio;

proto::cloud::RelayTrafficReceiptRequest relay_totals_receipt(std::string session_id, std::string role,
                                                              const net::RelayByteMeter& meter, bool closed) {
  return {std::move(session_id), std::move(role), meter.tx_bytes.load(), meter.rx_bytes.load(), closed};
}

asio::awaitable<void> report_running_relay_totals(const CloudClient& client, const std::string& access_token,
                                                  const std::string& session_id, const std::string& role,
                                                  const net::RelayByteMeter& meter) {
  auto receipt = relay_totals_receipt(session_id, role, meter, false);
  if (receipt.tx_bytes == 0 && receipt.rx_bytes == 0) co_return;
  (void)co_await report_relay_traffic_receipt(client, access_token, std::move(receipt));
}

asio::awaitable<void> run_controller_relay_receipt_reporter(std::shared_ptr<net::NetCaches> net_caches,
                                                            CloudClient client, std::string access_token,
                                                            std::string session_id,
                                                            std::shared_ptr<net::RelayByteMeter> meter,
                                                            std::chrono::milliseconds period,
                                                            std::shared_ptr<std::atomic<std::uint64_t>> ends) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ends) ends->fetch_add(1, std::memory_order_acq_rel);
    if (meter->active_streams.load() > 0) {
      co_await report_running_relay_totals(client, access_token, session_id, "controller", *meter);
      continue;
    }
    // The session's connection is gone; this reporter still holds the totals.
    net_caches->relay_meters.remove(session_id, "controller");
    (void)co_await report_relay_traffic_receipt(client, access_token,
                                                relay_totals_receipt(session_id, "controller", *meter, true));
    co_return;
  }
}

void spawn_controller_relay_receipt_reporter(std::shared_ptr<net::NetCaches> net_caches, CloudClient client,
                                             std::string access_token, std::string session_id,
                                             std::shared_ptr<net::RelayByteMeter> meter) {
  spawn_detached("tavo-relay-ctrl-receipt",
                 run_controller_relay_receipt_reporter(
                     std::move(net_caches), std::move(client), std::move(access_token), std::move(session_id),
                     std::move(meter), std::chrono::duration_cast<std::chrono::milliseconds>(kRelayReceiptPeriod)));
}

RelayMeterDropGuard::RelayMeterDropGuard(std::shared_ptr<net::NetCaches> net_caches, std::string session_id,
                                         std::string role)
    : net_caches_(std::move(net_caches)), session_id_(std::move(session_id)), role_(std::move(role)) {}

RelayMeterDropGuard::~RelayMeterDropGuard() {
  if (!disarmed_ && net_caches_) net_caches_->relay_meters.remove(session_id_, role_);
}

void RelayRateLimiter::set_rate(std::uint32_t kbps) {
  rate_ = static_cast<double>(std::max<std::uint32_t>(kbps, 64)) * 1000.0 * 0.125;
  burst_ = std::max(0.6 * rate_, 32768.0);
}

RelayRateLimiter RelayRateLimiter::from_kbps(std::uint32_t kbps, Clock::time_point now) {
  RelayRateLimiter l;
  l.set_rate(kbps);
  l.tokens_ = l.burst_;
  l.last_ = now;
  return l;
}

void RelayRateLimiter::update_kbps(std::uint32_t kbps) {
  set_rate(kbps);
  tokens_ = std::min(tokens_, burst_);
}

std::chrono::nanoseconds RelayRateLimiter::consume(std::uint64_t bytes, Clock::time_point now) {
  const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  tokens_ = std::min(tokens_ + elapsed * rate_, burst_) - static_cast<double>(bytes);
  last_ = std::max(last_, now);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  const double wait = std::min(-tokens_ / rate_, 2.0);
  return std::chrono::nanoseconds(std::llround(wait * 1e9));
}

}  // namespace tavo::remote::cloud
