#include "app/startup/housekeeping.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "app/startup/wake_request.hpp"
#include "app/state/account_upkeep.hpp"

namespace tavo::app::startup {

namespace asio = boost::asio;

Housekeeping::Housekeeping(HousekeepingStateLookup lookup, std::shared_ptr<AppEvents> events,
                           HousekeepingClock clock, PageAnnouncer announce_page)
    : lookup_(std::move(lookup)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      announce_page_(std::move(announce_page)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void Housekeeping::tick() {
  const std::uint32_t tick = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto state = lookup_()) {
    state->evict_kicked_remote_hosts(*events_);
    if (const auto account = state->sync_account_from_cloud_handle())
      events_->emit(kAccountProfileUpdatedEvent, *account);
    state->announce_hosting_change();
    state->save_unsaved_revocations();
    if (auto request = consume_wake_request(state->data_dir())) {
      auto page_request = std::exchange(request->page_request, std::nullopt);
      hand_over_wake_request(state->pending_hand_over(), *events_, std::move(*request));
      if (page_request) answer_page_request(state->data_dir(), std::move(*page_request));
    }
  }
  if (tick % 4 != 0) return;
  // Looked up again: the state may have gone while this tick worked.
  auto state = lookup_();
  if (!state) {
    idle_.reset();
    return;
  }
  if (state->is_auth_expired()) {
    // The sign-out drops the mesh handle, so one expiry is reported once.
    state->force_sign_out_state(kCloudSignOutReason);
    events_->emit(kRemotelySignedOutEvent, R"({"by":"cloud"})");
    idle_.reset();
    return;
  }
  expire_idle_temporary_session(*state);
}

void Housekeeping::answer_page_request(const std::filesystem::path& data_dir, std::string request_id) {
  WakeReply reply{.request = std::move(request_id),
                  .address = announce_page_ ? announce_page_()
                                            : Result<std::string>(fail("SHELL_UNAVAILABLE: this run has no page"))};
  // An answer that cannot be written leaves the asker to its own time-out.
  (void)write_wake_reply(data_dir, reply);
}

void Housekeeping::expire_idle_temporary_session(HousekeepingState& state) {
  const auto session = state.temporary_session();
  if (!session) {
    idle_.reset();
    return;
  }
  const auto now = clock_();
  const bool connected = state.remote_host_connected();
  const std::uint64_t inputs = state.host_input_events();
  if (!idle_ || idle_->identity != session->identity || connected || inputs != idle_->input_events) {
    idle_ = IdleWatch{session->identity, inputs, now};
    return;
  }
  const std::chrono::minutes limit{std::max<std::uint32_t>(1, session->idle_timeout_mins)};
  if (now - idle_->active_at < limit) return;
  idle_.reset();
  state.force_sign_out_state(kTemporarySessionExpiredReason);
  events_->emit(kRemotelySignedOutEvent, R"({"by":"idle"})");
}

asio::awaitable<void> run_housekeeping_loop(std::shared_ptr<Housekeeping> housekeeping,
                                            HousekeepingSleep sleep) {
  if (!sleep) {
    sleep = [](std::chrono::milliseconds period) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, period);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  for (;;) {
    co_await sleep(kHousekeepingPeriod);
    housekeeping->tick();
  }
}

}  // namespace tavo::app::startup
