#include "remote/cloud/direct_race.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/fresh_strand.hpp"
#include "base/run_on.hpp"
#include "base/utf8.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/handshake_error.hpp"
#include "remote/discovery/lan_discovery.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net/task_group.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The group's result channel holds 64 results; the hold-back, the discovery and the punch
// take three of them, so at most this many probes run at once (the rest wait their turn).
constexpr std::size_t kMostProbesInFlight = 56;


bool mentions_cross_account(std::string_view text) {
  return text.find("cross-account") != std::string_view::npos || text.find("cross_account") != std::string_view::npos;
}

bool worth_probing(std::string_view address) { return !address.empty() && !address.ends_with(":0"); }

// What the race's children report. Each child catches its own failures and reports them as
// its kind of event, so the race always knows which source ended.
struct ProbeEnded {
  Result<ProbeStageAbortGuard> outcome;
};
struct HoldBackEnded {};
struct DiscoveryEnded {
  std::optional<std::string> address;
};
struct PunchEnded {
  std::vector<std::string> addresses;
};
using RaceEvent = std::variant<ProbeEnded, HoldBackEnded, DiscoveryEnded, PunchEnded>;
using Group = net::TaskGroup<RaceEvent>;

// The stage goes into its guard inside the bounded wait, so a stage that arrives as the
// limit passes is aborted rather than leaked.
asio::awaitable<Result<ProbeStageAbortGuard>> guarded_probe(
    std::function<asio::awaitable<Result<client::TrpProbeStage>>(client::ConnectRequest)> probe,
    client::ConnectRequest request) {
  auto stage = co_await probe(std::move(request));
  if (!stage) co_return fail(std::move(stage.error()));
  co_return ProbeStageAbortGuard(std::move(*stage));
}

asio::awaitable<RaceEvent> probe_child(
    std::function<asio::awaitable<Result<client::TrpProbeStage>>(client::ConnectRequest)> probe,
    client::ConnectRequest request, milliseconds limit) {
  std::string timeout = "direct probe to " + request.address + " timed out";
  try {
    co_return ProbeEnded{co_await with_timeout(guarded_probe(std::move(probe), std::move(request)), limit,
                                               std::move(timeout))};
  } catch (...) {
    co_return ProbeEnded{fail("direct probe failed")};
  }
}

asio::awaitable<RaceEvent> hold_back_child(std::function<asio::awaitable<void>(milliseconds)> sleep) {
  try {
    if (sleep) {
      co_await sleep(kWanHoldBackOnSameLan);
    } else {
      co_await sleep_for(kWanHoldBackOnSameLan);
    }
  } catch (...) {
    // A cancelled hold-back only happens when the race is over.
  }
  co_return HoldBackEnded{};
}

asio::awaitable<RaceEvent> discovery_child(decltype(DirectRaceSeams::lan_discovery) discover, std::string host_id,
                                           std::vector<std::string> hints,
                                           std::shared_ptr<const net::LocalInterfaces> interfaces) {
  try {
    // On a strand of its own: its sockets and datagrams run beside the probes, not between
    // their handshake steps.
    co_return DiscoveryEnded{co_await run_on(fresh_strand(co_await asio::this_coro::executor),
                                             discover(std::move(host_id), std::move(hints),
                                                      static_cast<std::uint64_t>(kLanDiscoveryWait.count()),
                                                      std::move(interfaces)))};
  } catch (...) {
    co_return DiscoveryEnded{};
  }
}

asio::awaitable<RaceEvent> punch_child(std::function<asio::awaitable<std::vector<std::string>>(UdpPunchInputs)> punch,
                                       UdpPunchInputs in) {
  try {
    co_return PunchEnded{co_await punch(std::move(in))};
  } catch (...) {
    co_return PunchEnded{};
  }
}

// One run, on the strand it was started on.
class DirectRace {
 public:
  DirectRace(DirectRaceInputs in, DirectRaceSeams seams, asio::any_io_executor strand)
      : in_(std::move(in)),
        seams_(std::move(seams)),
        group_(std::move(strand)),
        expected_host_(trim_white_space(in_.node.device_id)) {}

  asio::awaitable<Result<ProbeStageAbortGuard>> run() {
    if (in_.progress) in_.progress->reporting.store(true);
    for (const auto& address : in_.candidates.lan) offer(address);
    discovery_pending_ = !expected_host_.empty() && (in_.locality == PeerLanLocality::SameLan ||
                                                     in_.candidates.my_lan || in_.candidates.wan.empty());
    if (discovery_pending_ && seams_.lan_discovery) {
      group_.spawn(discovery_child(seams_.lan_discovery, expected_host_, in_.node.lan_addrs, in_.interfaces));
    } else {
      discovery_pending_ = false;
    }
    if (in_.locality == PeerLanLocality::SameLan) {
      group_.spawn(hold_back_child(seams_.hold_back));
    } else {
      start_wan();
    }

    for (;;) {
      after_event();
      if (done()) {
        if (remembered_) co_return fail(std::move(*remembered_));
        co_return fail(std::string(kDirectUnreachable));
      }
      if (group_.running() == 0) co_return fail(std::string(kDirectUnreachable));  // nothing left to hear from
      auto next = co_await group_.next();
      if (next.cancelled) co_return fail("direct race cancelled");
      if (!next.msg) continue;
      if (auto* probe = std::get_if<ProbeEnded>(&*next.msg)) {
        --probes_running_;
        if (auto end = on_probe(std::move(probe->outcome))) co_return std::move(*end);
      } else if (std::holds_alternative<HoldBackEnded>(*next.msg)) {
        if (!wan_started_) start_wan();
      } else if (auto* found = std::get_if<DiscoveryEnded>(&*next.msg)) {
        discovery_pending_ = false;
        if (found->address && worth_probing(*found->address)) offer(*found->address);
      } else if (auto* punched = std::get_if<PunchEnded>(&*next.msg)) {
        punch_active_ = false;
        for (const auto& address : punched->addresses) {
          if (worth_probing(address)) offer(address);
        }
      }
    }
  }

 private:
  // A probe's outcome; a value ends the race (dropping the group aborts every other probe).
  std::optional<Result<ProbeStageAbortGuard>> on_probe(Result<ProbeStageAbortGuard> outcome) {
    if (outcome) {
      if (expected_host_.empty() || outcome->host_id() == expected_host_) return std::move(outcome);
      return std::nullopt;  // another device answered: its guard aborts that session here
    }
    const std::string& error = outcome.error();
    // Another device answering at this address (the probe expects the node's id) is no
    // reason to stop the race.
    if (!is_terminal_host_auth_error(error) || client::is_host_id_mismatch_error(error)) return std::nullopt;
    if (mentions_cross_account(error)) {
      // Another probe may still reach the node; the text is the answer only if none does.
      if (!remembered_) remembered_ = error;
      return std::nullopt;
    }
    return std::move(outcome);
  }

  void offer(const std::string& address) {
    if (std::ranges::find(tried_, address) != tried_.end()) return;
    tried_.push_back(address);
    if ((in_.pin_given && probes_running_ > 0) || probes_running_ >= kMostProbesInFlight) {
      queue_.push_back(address);
    } else {
      spawn_direct_probe(address);
    }
  }

  void spawn_direct_probe(const std::string& address) {
    client::ConnectRequest request;
    request.controller = in_.controller;
    request.address = address;
    request.client_name = in_.controller_device_name;
    request.client_platform = in_.controller_os;
    // Each probe binds its own copy; the connect wipes it once bound.
    if (in_.security_pin) request.secret.emplace(*in_.security_pin);
    request.account_user_id = in_.account_user_id;
    request.lease = in_.lease;
    request.attempt_id = in_.attempt_id;
    if (!expected_host_.empty()) request.expected_host_id = expected_host_;
    request.timings = in_.timings;
    if (auto progress = in_.progress) {
      progress->newest_probe_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
      request.on_reached = [progress] { progress->reached.fetch_add(1); };
    }
    const milliseconds limit = direct_probe_limit(address, in_.lan_probe_timeout, in_.wan_probe_timeout);
    ++probes_running_;
    group_.spawn(probe_child(seams_.probe, std::move(request), limit));
  }

  void start_wan() {
    wan_started_ = true;
    for (const auto& address : in_.candidates.wan) offer(address);
    if (in_.cloud_session && in_.udp_open && seams_.punch) {
      punch_active_ = true;
      UdpPunchInputs punch;
      punch.caches = in_.caches;
      if (in_.controller) punch.punched = in_.controller->punched_sockets;
      punch.controller_device_id = in_.controller_device_id;
      punch.target_device_id = expected_host_;
      punch.cloud_client = in_.cloud_client;
      punch.access_token = in_.access_token;
      punch.stun_budget = in_.stun_timeout;
      punch.ipv6_lan = in_.enable_ipv6_direct;
      group_.spawn(punch_child(seams_.punch, std::move(punch)));
    }
  }

  void after_event() {
    while (!queue_.empty() && (!in_.pin_given || probes_running_ == 0) && probes_running_ < kMostProbesInFlight) {
      const std::string address = std::move(queue_.front());
      queue_.pop_front();
      spawn_direct_probe(address);
    }
    // Nothing near is left to wait for: the WAN candidates need not sit out the hold-back.
    if (!wan_started_ && probes_running_ == 0 && queue_.empty() && !discovery_pending_) start_wan();
    if (in_.progress) in_.progress->more_to_come.store(!queue_.empty() || discovery_pending_ || punch_active_ || !wan_started_);
  }

  bool done() const {
    return probes_running_ == 0 && queue_.empty() && !discovery_pending_ && !punch_active_ && wan_started_;
  }

  DirectRaceInputs in_;
  DirectRaceSeams seams_;
  Group group_;
  std::string expected_host_;
  std::vector<std::string> tried_;
  std::deque<std::string> queue_;
  std::size_t probes_running_ = 0;
  std::optional<std::string> remembered_;
  bool wan_started_ = false;
  bool discovery_pending_ = false;
  bool punch_active_ = false;
};

asio::awaitable<Result<ProbeStageAbortGuard>> race_on_strand(DirectRaceInputs in, DirectRaceSeams seams) {
  DirectRace race(std::move(in), std::move(seams), co_await asio::this_coro::executor);
  co_return co_await race.run();
}

// One run on the caller's strand, whose remains go to the caller (taken out of the inputs
// first, so the race never holds the holder that holds it).
asio::awaitable<Result<ProbeStageAbortGuard>> race_here(DirectRaceInputs in, DirectRaceSeams seams) {
  const auto remains = std::move(in.remains);
  auto race = std::make_shared<DirectRace>(std::move(in), std::move(seams), co_await asio::this_coro::executor);
  auto won = co_await race->run();
  remains->race = std::move(race);
  co_return won;
}

}  // namespace

DirectRaceSeams DirectRaceSeams::system() {
  DirectRaceSeams s;
  s.probe = [](client::ConnectRequest request) {
    return client::TrpRemoteClient::connect_probe_with_account(std::move(request));
  };
  s.lan_discovery = [](std::string host_id, std::vector<std::string> hints, std::uint64_t wait_ms,
                       std::shared_ptr<const net::LocalInterfaces> interfaces) {
    return discovery::probe_lan_peer_instant(std::move(host_id), std::move(hints), wait_ms, std::move(interfaces));
  };
  s.punch = [](UdpPunchInputs in) { return prepare_udp_punch_path(std::move(in)); };
  return s;
}

milliseconds direct_probe_limit(std::string_view address, milliseconds lan_limit, milliseconds wan_limit) {
  const auto endpoint = net::parse_socket_addr(trim_white_space(address));
  if (!endpoint || !endpoint->address().is_v4()) return wan_limit;
  const auto v4 = endpoint->address().to_v4();
  if (v4.is_loopback()) return lan_limit;
  if (net::is_private_lan_ipv4(v4) && !net::is_cgnat_or_sdwan_ipv4(v4)) return lan_limit;
  return wan_limit;
}

asio::awaitable<Result<ProbeStageAbortGuard>> race_direct_candidates(DirectRaceInputs in, DirectRaceSeams seams) {
  // Every child of the race and the race itself share one strand: the caller's when it
  // takes the remains, else a new one on the runtime rather than one queued behind the
  // caller's. Dropping the race (after the caller's cancellation, or with its remains)
  // drops the group, which cancels every child still running.
  try {
    if (in.remains) co_return co_await race_here(std::move(in), std::move(seams));
    co_return co_await run_on(fresh_strand(co_await asio::this_coro::executor),
                              race_on_strand(std::move(in), std::move(seams)));
  } catch (...) {
    co_return fail("direct race cancelled");
  }
}

}  // namespace tavo::remote::cloud
