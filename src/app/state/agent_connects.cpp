/*
 * Keeps a table of connect attempts so that an agent's call can return while its attempt goes on.
 * The attempt and its caller share one watch: the caller suspends in wait(), while
 * approval_asked() or end() changes the stage under the lock and then pokes the channel. Later
 * calls for the same host search the table by key for a pending approval or a kept refusal. Where
 * both locks are needed, the table's is taken before the watch's.
 */
#include "app/state/agent_connects.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo::app {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

// A host keeps its request open this much past the time it states (its own loop's beat).
constexpr auto kAskGrace = std::chrono::seconds(2);
// Ended waits kept for their refusal: the most, and how long one is told.
constexpr std::size_t kMaxKeptWatches = 64;
constexpr auto kRefusalKept = std::chrono::minutes(10);

// A stage only moves forward: running to asked to ended, or straight from running to ended.
enum class Stage { running, asked, ended };

}  // namespace

struct AgentConnects::Watch::Impl {
  std::string attempt_id;
  std::mutex mu;
  std::vector<std::string> host_keys;
  Stage stage = Stage::running;
  Asking asking;
  bool caller_left = false;
  std::optional<remote::mcp_core::McpStructuredError> refusal;
  Clock::time_point ended_at{};
  std::shared_ptr<Channel> channel;  // while the caller waits

  // The caller holds `mu`. Blank keys are skipped, so an unknown host id cannot match a blank
  // entry.
  bool names_any(std::span<const std::string> keys) const {
    return std::ranges::any_of(keys, [&](const std::string& k) {
      return !k.empty() && std::ranges::find(host_keys, k) != host_keys.end();
    });
  }
  // Wakes the caller, outside the watch's lock (a receive may resume it at once).
  static void poke(std::shared_ptr<Channel> channel) {
    if (channel) (void)channel->try_send(boost::system::error_code{});
  }
};

asio::awaitable<AgentConnects::Woken> AgentConnects::Watch::wait(Clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard guard(impl_->mu);
    if (impl_->stage != Stage::running) co_return impl_->stage == Stage::asked ? Woken::asked : Woken::ended;
    // Room for two signals lets a poke or the timer succeed before the receive below has started.
    // A signal that finds the channel full can be lost harmlessly, because the stage is read again
    // after waking.
    channel = impl_->channel = std::make_shared<Channel>(ex, 2);
  }
  asio::steady_timer timer(ex, limit);
  // The handler owns a share of the channel, since it may run after this coroutine has finished; a
  // cancelled timer reports an error and sends nothing.
  timer.async_wait([channel](boost::system::error_code ec) {
    if (!ec) (void)channel->try_send(asio::error::timed_out);
  });
  (void)co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // The stage decides the answer, not the signal that arrived: if the time-out fires just as the
  // user is asked, the caller still hears asked.
  std::lock_guard guard(impl_->mu);
  impl_->channel.reset();
  if (impl_->stage == Stage::ended) co_return Woken::ended;
  impl_->caller_left = true;
  co_return impl_->stage == Stage::asked ? Woken::asked : Woken::timed_out;
}

void AgentConnects::Watch::end(std::optional<remote::mcp_core::McpStructuredError> refusal) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard guard(impl_->mu);
    impl_->stage = Stage::ended;
    impl_->ended_at = Clock::now();
    // A caller still waiting learns of the end from its wake-up, so the error is stored only for
    // one that has left.
    if (impl_->caller_left) impl_->refusal = std::move(refusal);
    channel = impl_->channel;
  }
  Impl::poke(std::move(channel));
}

bool AgentConnects::Watch::caller_left() const {
  std::lock_guard guard(impl_->mu);
  return impl_->caller_left;
}

// Requires `mu_`. Attempts that are running or asked are never removed here, whatever their age.
void AgentConnects::prune_locked(Clock::time_point now) {
  std::erase_if(watches_, [&](const std::shared_ptr<Watch::Impl>& w) {
    std::lock_guard guard(w->mu);
    // An ended watch without a refusal goes at once; one with a refusal stays after 9 minutes and
    // goes after 11.
    return w->stage == Stage::ended && (!w->refusal || now - w->ended_at > kRefusalKept);
  });
  // Beyond the bound the oldest ended ones go first; running attempts are bounded by the
  // session limit and their own time-outs.
  while (watches_.size() > kMaxKeptWatches) {
    // The table is in opening order, so this finds the earliest opened watch that has ended.
    const auto ended = std::ranges::find_if(watches_, [](const std::shared_ptr<Watch::Impl>& w) {
      std::lock_guard guard(w->mu);
      return w->stage == Stage::ended;
    });
    if (ended == watches_.end()) break;
    watches_.erase(ended);
  }
  std::erase_if(unattended_, [](const auto& weak) { return weak.expired(); });
}

AgentConnects::Watch AgentConnects::open(std::string attempt_id, std::vector<std::string> host_keys) {
  Watch watch;
  watch.impl_ = std::make_shared<Watch::Impl>();
  watch.impl_->attempt_id = std::move(attempt_id);
  watch.impl_->host_keys = std::move(host_keys);
  std::lock_guard guard(mu_);
  // Pruning comes before the insertion, so the bound can be passed by one: 65 watches are cut to
  // 64 if one has ended, then the new one makes 65 again.
  prune_locked(Clock::now());
  watches_.push_back(watch.impl_);
  return watch;
}

void AgentConnects::approval_asked(std::string_view attempt_id, std::string_view host_id, std::uint16_t timeout_secs) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard guard(mu_);
    for (const auto& w : watches_) {
      std::lock_guard watch_guard(w->mu);
      // A repeated notice does not extend the deadline, and a late one cannot revive an ended
      // attempt.
      if (w->attempt_id != attempt_id || w->stage != Stage::running) continue;
      w->stage = Stage::asked;
      // A stated 30 seconds gives a deadline 32 seconds from now.
      w->asking = Asking{std::string(host_id), Clock::now() + std::chrono::seconds(timeout_secs) + kAskGrace};
      // The id the host states may differ from the keys the attempt was opened with; adding it
      // lets later calls find the watch by either.
      if (!host_id.empty()) w->host_keys.emplace_back(host_id);
      channel = w->channel;
      break;
    }
  }
  Watch::Impl::poke(std::move(channel));
}

std::optional<AgentConnects::Asking> AgentConnects::asking(std::span<const std::string> keys) {
  const auto now = Clock::now();
  std::lock_guard guard(mu_);
  for (const auto& w : watches_) {
    std::lock_guard watch_guard(w->mu);
    // Once the deadline has passed the watch no longer counts as asking, even if its attempt has
    // not ended yet.
    if (w->stage == Stage::asked && w->asking.until > now && w->names_any(keys)) return w->asking;
  }
  return std::nullopt;
}

std::optional<remote::mcp_core::McpStructuredError> AgentConnects::take_refusal(std::span<const std::string> keys) {
  const auto now = Clock::now();
  std::lock_guard guard(mu_);
  // Searches from the newest attempt back, so a recent refusal is told before an older one for the
  // same host.
  for (auto it = watches_.rbegin(); it != watches_.rend(); ++it) {
    std::lock_guard watch_guard((*it)->mu);
    // The age is checked here too because pruning happens only when a watch is opened.
    if ((*it)->stage != Stage::ended || !(*it)->refusal || now - (*it)->ended_at > kRefusalKept) continue;
    if (!(*it)->names_any(keys)) continue;
    // Leaves the watch without a refusal, so it is not told again and the next pruning removes it.
    return std::exchange((*it)->refusal, std::nullopt);
  }
  return std::nullopt;
}

void AgentConnects::opened_unattended(const std::shared_ptr<remote::client::TrpRemoteClient>& client) {
  std::lock_guard guard(mu_);
  std::erase_if(unattended_, [](const auto& weak) { return weak.expired(); });
  // Held weakly, so this list does not keep a session alive after its other owners let go.
  unattended_.push_back(client);
}

bool AgentConnects::take_opened_unattended(const std::shared_ptr<remote::client::TrpRemoteClient>& client) {
  std::lock_guard guard(mu_);
  const auto it = std::ranges::find_if(unattended_, [&](const auto& weak) { return weak.lock() == client; });
  if (it == unattended_.end()) return false;
  // Each call uses up one entry, so a session recorded once is claimed by a single caller.
  unattended_.erase(it);
  return true;
}

}  // namespace tavo::app
