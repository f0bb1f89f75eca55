#include "remote/cloud/mesh_side_tasks.hpp"

#include <sys/socket.h>

#include <exception>
#include <expected>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/use_nothrow.hpp"
#include "base/waker.hpp"
#include "diag/diag_log.hpp"
#include "remote/cloud/account_api.hpp"
#include "remote/cloud/mesh_api.hpp"

namespace tavo::remote::cloud {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------
// The profile

void MeshProfileCell::store(std::string display_name, std::string avatar) {
  {
    std::unique_lock lock(lock_);
    profile_.emplace(std::move(display_name), std::move(avatar));
  }
  bump_revision();
}

void MeshProfileCell::bump_revision() { revision_.fetch_add(1, std::memory_order_acq_rel); }

std::optional<std::tuple<std::string, std::uint64_t, std::string>> MeshProfileCell::latest() const {
  const std::uint64_t revision = revision_.load(std::memory_order_acquire);
  if (revision == 0) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!profile_) return std::nullopt;
  return std::tuple{profile_->first, revision, profile_->second};
}

std::uint64_t MeshProfileCell::revision() const { return revision_.load(std::memory_order_acquire); }

asio::awaitable<void> run_profile_sync(CloudClient client, std::string access_token,
                                       std::shared_ptr<MeshProfileCell> cell) {
  auto profile = co_await get_profile(client, access_token);
  if (!profile) co_return;
  cell->store(std::move(profile->display_name), std::move(profile->avatar));
}

// ---------------------------------------------------------------------------------------
// The simultaneous open

namespace {

void set_flag(tcp::socket& s, int name) noexcept {
  const int one = 1;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, name, &one, sizeof one);
}

asio::awaitable<std::expected<void, boost::system::error_code>> connect_once(tcp::socket& s, tcp::endpoint peer) {
  auto [ec] = co_await s.async_connect(peer, use_nothrow);
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, boost::system::error_code>{};
}

/// Opens `s` for the peer's family, reuse options set (their failures ignored), and binds
/// it to `local_port` on the unspecified address. False when the socket could not be
/// opened or bound.
bool open_bound(tcp::socket& s, const tcp::endpoint& peer, std::uint16_t local_port) {
  boost::system::error_code ec;
  s.open(peer.protocol(), ec);
  if (ec) return false;
  set_flag(s, SO_REUSEADDR);
  set_flag(s, SO_REUSEPORT);
  const auto any = peer.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                          : asio::ip::address(asio::ip::address_v4::any());
  s.bind(tcp::endpoint(any, local_port), ec);
  return !ec;
}

}  // namespace

asio::awaitable<void> run_tcp_simultaneous_open(tcp::endpoint peer, std::uint16_t local_port,
                                                std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket bound(ex);
  tcp::socket unbound(ex);
  tcp::socket* dialling = &bound;
  if (local_port == 0 || !open_bound(bound, peer, local_port)) {
    boost::system::error_code ec;
    bound.close(ec);
    unbound.open(peer.protocol(), ec);
    if (ec) co_return;
    set_flag(unbound, SO_REUSEADDR);
    dialling = &unbound;
  }
  // What came of it does not matter: the attempt itself opened the way through this
  // side's NAT.
  (void)co_await with_timeout(connect_once(*dialling, peer), limit,
                              boost::system::error_code(asio::error::timed_out));
  boost::system::error_code ec;
  bound.close(ec);
  unbound.close(ec);
}

// ---------------------------------------------------------------------------------------
// The host's relay session

asio::awaitable<void> run_host_relay_receipts(CloudClient client, std::string access_token, std::string session_id,
                                              std::shared_ptr<WatchFlag> closed,
                                              std::shared_ptr<net::RelayByteMeter> meter,
                                              std::chrono::milliseconds period,
                                              std::shared_ptr<std::atomic<std::uint64_t>> waits) {
  const std::string role = "host";
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto subscription = closed->subscribe(waker);
  const auto step = std::max(period, std::chrono::milliseconds(1));
  // The first tick falls at the start and is consumed: the first report comes a period later.
  auto next = Waker::Clock::now() + step;
  for (;;) {
    if (closed->value()) co_return;
    const auto now = Waker::Clock::now();
    if (now < next) {
      if (waits) waits->fetch_add(1, std::memory_order_acq_rel);
      (void)co_await waker->wait_until(next);
      continue;
    }
    // Ticks missed while a report was under way are skipped, not sent in a burst.
    next += step;
    if (next <= now) next = now + step;
    co_await report_running_relay_totals(client, access_token, session_id, role, *meter);
  }
}

namespace {

/// `serve` to its end, then the close flag raised, also when `serve` throws (its exception
/// is handed back, not thrown).
asio::awaitable<std::exception_ptr> serve_then_close(HostRelayServe serve, std::string relay_url,
                                                     std::shared_ptr<WatchFlag> closed) {
  std::exception_ptr thrown;
  try {
    co_await serve(std::move(relay_url));
  } catch (...) {
    thrown = std::current_exception();
  }
  closed->raise();
  co_return thrown;
}

}  // namespace

asio::awaitable<void> run_host_relay_open(std::string relay_url, HostRelayServe serve, std::shared_ptr<void> permit,
                                          std::optional<RelayReceiptContext> receipt) {
  co_await run_host_relay_open(std::move(relay_url), std::move(serve), std::move(permit), std::move(receipt),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kRelayReceiptPeriod));
}

asio::awaitable<void> run_host_relay_open(std::string relay_url, HostRelayServe serve, std::shared_ptr<void> permit,
                                          std::optional<RelayReceiptContext> receipt,
                                          std::chrono::milliseconds receipt_period) {
  if (!receipt) {
    co_await serve(std::move(relay_url));
    permit.reset();
    co_return;
  }
  const std::string role = "host";
  auto& [client, access_token, session_id, net_caches] = *receipt;
  if (!net_caches) {
    diag::record_diag(diag::DiagLevel::error, "cloud.mesh", std::string(net::kNoNetCaches));
    co_return;
  }
  const auto meter = net_caches->relay_meters.get_or_create(session_id, role);
  const auto closed = std::make_shared<WatchFlag>();
  const auto ex = co_await asio::this_coro::executor;
  // The periodic receipts run beside the session and end when it closes; a report of theirs
  // still under way then completes before the final one goes out.
  auto [order, serve_error, thrown, receipts_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, serve_then_close(std::move(serve), std::move(relay_url), closed), asio::deferred),
          asio::co_spawn(ex, run_host_relay_receipts(client, access_token, session_id, closed, meter, receipt_period),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)receipts_error;  // the periodic task reports its failures to nobody
  auto final_receipt = relay_totals_receipt(session_id, role, *meter, true);
  net_caches->relay_meters.remove(session_id, role);
  (void)co_await report_relay_traffic_receipt(client, access_token, std::move(final_receipt));
  permit.reset();
  if (serve_error) std::rethrow_exception(serve_error);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tavo::remote::cloud
