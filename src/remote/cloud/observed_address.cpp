#include "remote/cloud/observed_address.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/read_cloud.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
using Outcome = Result<std::string>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

constexpr std::string_view kWhoamiPath = "/v1/rendezvous/whoami";

struct Entry {
  std::string base_url;
  std::string ip;
  std::chrono::steady_clock::time_point fetched_at;
};

/// One refresh in flight: the callers waiting for its outcome, each on its own executor.
struct Flight {
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<OutcomeChannel>> waiters;
};

/// The request of one attempt, the call's own bound in place of the client's.
HttpRequest whoami_request(const CloudClient& client, std::chrono::milliseconds bound) {
  HttpRequest r = get_request(client.url(kWhoamiPath));
  r.attempt_bound = bound;
  return r;
}

/// Asks the cloud: the direct client first; after any failure of it the general one.
asio::awaitable<Outcome> fetch_observed_ip(CloudClient client, ObservedAddressSettings settings) {
  HttpResult got = co_await client.direct_http().send(whoami_request(client, settings.direct_bound));
  if (!got || !got->is_success()) {
    got = co_await client.general_http().send(whoami_request(client, settings.general_bound));
    if (!got) co_return fail("whoami request failed: " + got.error().message);
  }
  if (!got->is_success()) co_return fail("whoami status " + status_with_reason(got->status));
  const auto body = proto::cloud::read_cloud_reply<proto::cloud::WhoAmIBody>(got->body);
  if (!body) co_return fail("invalid whoami JSON: " + decode_error_text(client.url(kWhoamiPath)));
  const std::string_view ip = trim_white_space(body->observed_ip);
  if (ip.empty()) co_return fail("empty observed_ip");
  co_return std::string(ip);
}

}  // namespace

struct ObservedAddressCache::State {
  State(ObservedAddressSettings s, ObservedAddressCache::Clock c) : settings(s), clock(std::move(c)) {}

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  bool is_fresh(const Entry& e) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - e.fetched_at) < settings.fresh_for;
  }

  const ObservedAddressSettings settings;
  const ObservedAddressCache::Clock clock;
  mutable std::mutex lock;
  std::optional<Entry> entry;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights;
  std::uint64_t generation = 0;  // moved on by clear()
};

namespace {

/// The lead of one flight: ends it exactly once, also when its task is dropped unstarted
/// or unfinished, so that no flight stays registered with nobody to finish it.
class FlightLead {
 public:
  FlightLead(std::shared_ptr<ObservedAddressCache::State> state, std::string base, std::shared_ptr<Flight> flight)
      : state_(std::move(state)), base_(std::move(base)), flight_(std::move(flight)) {}
  FlightLead(FlightLead&& other) noexcept
      : state_(std::move(other.state_)), base_(std::move(other.base_)), flight_(std::move(other.flight_)) {}
  FlightLead& operator=(FlightLead&&) = delete;
  ~FlightLead() {
    if (flight_) finish(fail("whoami request failed: refresh abandoned"));
  }

  /// Stores a success (unless the cache was emptied since the flight began), ends the
  /// flight and hands the outcome to every waiter.
  void finish(const Outcome& outcome) {
    std::vector<std::shared_ptr<OutcomeChannel>> waiters;
    {
      std::lock_guard guard(state_->lock);
      const auto it = state_->flights.find(base_);
      if (it != state_->flights.end() && it->second == flight_) state_->flights.erase(it);
      if (outcome && flight_->generation == state_->generation) {
        state_->entry = Entry{base_, *outcome, state_->now()};
      }
      waiters = std::move(flight_->waiters);
    }
    flight_.reset();
    // A waiter that gave up has left its channel; the value then stays unread.
    for (const auto& w : waiters) w->try_send(boost::system::error_code{}, outcome);
  }

 private:
  std::shared_ptr<ObservedAddressCache::State> state_;
  std::string base_;
  std::shared_ptr<Flight> flight_;
};

asio::awaitable<Outcome> lead_flight(FlightLead lead, CloudClient client, ObservedAddressSettings settings) {
  auto outcome = co_await fetch_observed_ip(std::move(client), settings);
  lead.finish(outcome);
  co_return outcome;
}

asio::awaitable<void> lead_in_background(FlightLead lead, CloudClient client, ObservedAddressSettings settings) {
  co_await lead_flight(std::move(lead), std::move(client), settings);
}

asio::awaitable<Outcome> receive_outcome(std::shared_ptr<OutcomeChannel> channel) {
  auto [ec, outcome] = co_await channel->async_receive(use_nothrow);
  if (ec) co_return fail("whoami request failed: " + ec.message());
  co_return std::move(outcome);
}

}  // namespace

ObservedAddressCache::ObservedAddressCache(ObservedAddressSettings settings, Clock clock)
    : state_(std::make_shared<State>(settings, std::move(clock))) {}

ObservedAddressCache::~ObservedAddressCache() = default;

std::optional<std::string> ObservedAddressCache::answer(const CloudClient& client) {
  std::optional<std::string> out;
  std::optional<FlightLead> lead;
  {
    std::lock_guard guard(state_->lock);
    const auto& entry = state_->entry;
    if (entry && entry->base_url == client.base_url()) {
      out = entry->ip;
      if (state_->is_fresh(*entry)) return out;
    }
    if (!state_->flights.contains(client.base_url())) {
      auto flight = std::make_shared<Flight>(Flight{state_->generation, {}});
      state_->flights.emplace(client.base_url(), flight);
      lead.emplace(state_, client.base_url(), std::move(flight));
    }
  }
  if (lead) spawn_detached("tavo-whoami-refresh", lead_in_background(std::move(*lead), client, state_->settings));
  return out;
}

asio::awaitable<Result<std::string>> ObservedAddressCache::refresh(CloudClient client) {
  const auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> fresh;
  std::shared_ptr<OutcomeChannel> joined;
  std::optional<FlightLead> lead;
  {
    std::lock_guard guard(state->lock);
    if (state->entry && state->entry->base_url == client.base_url() && state->is_fresh(*state->entry)) {
      fresh = state->entry->ip;
    } else if (const auto it = state->flights.find(client.base_url()); it != state->flights.end()) {
      joined = std::make_shared<OutcomeChannel>(executor, 1);
      it->second->waiters.push_back(joined);
    } else {
      auto flight = std::make_shared<Flight>(Flight{state->generation, {}});
      state->flights.emplace(client.base_url(), flight);
      lead.emplace(state, client.base_url(), std::move(flight));
    }
  }
  if (fresh) co_return std::move(*fresh);
  if (joined) {
    co_return co_await with_timeout(receive_outcome(joined), state->settings.join_bound,
                                    std::string(kWhoamiJoinTimeout));
  }
  co_return co_await lead_flight(std::move(*lead), std::move(client), state->settings);
}

void ObservedAddressCache::clear() {
  std::lock_guard guard(state_->lock);
  state_->entry.reset();
  state_->flights.clear();
  ++state_->generation;
}

std::size_t ObservedAddressCache::in_flight() const {
  std::lock_guard guard(state_->lock);
  return state_->flights.size();
}

ObservedAddressCache& observed_address_cache() {
  // Never destroyed: background refreshes may still finish while the process exits.
  static auto* const cache = new ObservedAddressCache();
  return *cache;
}

std::optional<std::string> CloudClient::cached_whoami_nonblocking() const {
  return observed_address_cache().answer(*this);
}

asio::awaitable<Result<std::string>> CloudClient::whoami() const {
  return observed_address_cache().refresh(*this);
}

}  // namespace tavo::remote::cloud
