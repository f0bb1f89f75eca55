/*
 * Opens a remote-control session to one mesh node by racing a direct path against a relay path.
 * connect_steps sets the order: prepare turns the inputs, the profile and the device's addresses
 * into one Prepared, PathRace picks a winner on a strand of its own, finish_probe_stage_for_mode
 * completes the handshake, and check_winner holds the answering host against the node asked for.
 * The paths and clocks of a race report to it as PathEvent messages, so the decisions sit in one
 * coroutine. Until the handshake is finished a session travels inside an abort guard, which takes
 * it down when a losing path is dropped. Failures travel as Result values.
 */
#include "remote/client/controller_context.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/smart_connect.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/fresh_strand.hpp"
#include "base/blocking_for.hpp"
#include "base/run_on.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "diag/diag_log.hpp"
#include "remote/cloud/punch_candidates.hpp"
#include "remote/cloud/session_telemetry.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net/task_group.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using std::chrono::milliseconds;

constexpr std::string_view kConnectLog = "net.connect";
// The preflight is a loopback echo and two route checks; a stuck one counts as closed UDP.
constexpr std::chrono::seconds kPreflightBound{2};

// Read in place: a PIN is not copied into a plain string to be looked at.
template <class Text>
bool non_blank(const std::optional<Text>& text) {
  // An absent text and one of nothing but white space both count as not given: a PIN of two spaces
  // leaves pin_given false.
  return text && !trim_white_space(std::string_view(*text)).empty();
}

void log_line(diag::DiagLevel level, const std::string& text) { diag::record_diag(level, kConnectLog, text); }

std::string kind_name(pc::TransportPathKind kind) { return std::string(pc::transport_path_kind_debug(kind)); }

// This device's LAN addresses in the text form the locality and candidate steps read.
std::vector<std::string> local_lan_ip_texts(const std::vector<boost::asio::ip::address>& lan_ips) {
  std::vector<std::string> out;
  out.reserve(lan_ips.size());
  for (const auto& a : lan_ips) {
    out.push_back(a.is_v6() ? "[" + a.to_string() + "]:0" : a.to_string() + ":0");
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

// The winner of the race, still half-open.
struct Winner {
  // Owns the half-open session: a Winner that is dropped before its guard is taken aborts it.
  ProbeStageAbortGuard guard;
  pc::TransportPathKind kind = pc::TransportPathKind::DirectP2p;
};

// What the race's children report; each catches its own failures.
struct DirectEnded {
  Result<ProbeStageAbortGuard> outcome;
};
struct RelayEnded {
  Result<RelayPathWin> outcome;
};
// Both clocks end with the same event type, so this tag is what keeps a head-start clock from
// being taken for the end of the tiebreak.
enum class RaceClock : std::uint8_t { head_start, tiebreak };
struct ClockEnded {
  RaceClock which;
};
using PathEvent = std::variant<DirectEnded, RelayEnded, ClockEnded>;
using PathGroup = net::TaskGroup<PathEvent>;

// The function and its inputs are taken by value, so they live in this coroutine's frame for as
// long as the child runs. A throw is reported as a DirectEnded failure with a fixed text; if it
// escaped instead, the race could wait for a direct event that does not come.
asio::awaitable<PathEvent> direct_child(SmartConnectSeams::DirectFn direct, DirectRaceInputs in) {
  try {
    co_return DirectEnded{co_await direct(std::move(in))};
  } catch (...) {
    co_return DirectEnded{fail(std::string(kDirectUnreachable))};
  }
}

// Built like direct_child. Since a throw becomes an ordinary failure event, the race can go on
// with the direct path, and the fixed text below is what the caller gets if that fails too.
asio::awaitable<PathEvent> relay_child(SmartConnectSeams::RelayFn relay, RelayPathInputs in) {
  try {
    co_return RelayEnded{co_await relay(std::move(in))};
  } catch (...) {
    co_return RelayEnded{fail("relay path failed")};
  }
}

// An empty sleep function falls back to sleep_for, so a partly filled SmartConnectSeams still has
// working clocks. The event names its clock even after a sleep that threw.
asio::awaitable<PathEvent> clock_child(SmartConnectSeams::SleepFn sleep, milliseconds d, RaceClock which) {
  try {
    if (sleep) {
      co_await sleep(d);
    } else {
      co_await sleep_for(d);
    }
  } catch (...) {
    // Cancelled: the race is over and nobody hears this.
  }
  co_return ClockEnded{which};
}

// Everything one connect fixed in its preparation.
struct Prepared {
  RacePlan plan;
  PeerLanLocality locality = PeerLanLocality::RemoteWan;
  // Counted before the candidates move into `direct`; read by the log line about a failed LAN
  // attempt.
  std::size_t lan_candidates = 0;
  std::string target;  // node.device_id, as the log lines name it
  DirectRaceInputs direct;
  RelayPathInputs relay;
};

// The race between the direct path and the relay path, on one strand. It ends with the
// winner's guard; dropping the group aborts whatever still runs, and a loser's late result
// is dropped with it (its guard aborting its session).
class PathRace {
 public:
  PathRace(Prepared& p, SmartConnectSeams& seams, asio::any_io_executor strand)
      : p_(p), seams_(seams), group_(std::move(strand)) {}

  // Runs in up to three phases: the direct path alone when no relay may run, the head start, then
  // both paths side by side. With a relay delay of 320 ms and a tiebreak of 260 ms, a relay
  // started at 320 and connected at 500 holds back until 760; a direct success before that still
  // wins. Returning does not stop the losers: they stay in the group until the RaceRun is
  // destroyed.
  asio::awaitable<Result<Winner>> run() {
    // The direct path starts first in every plan. Its inputs are copied, so p_ stays whole for the
    // later steps.
    group_.spawn(direct_child(seams_.direct, p_.direct));
    if (!p_.plan.relay_possible) {
      TRY_CO(auto direct, co_await wait_for<DirectEnded>());
      // With no relay to fall back to, the direct path's own error is what the caller gets.
      if (!direct.outcome) co_return fail(std::move(direct.outcome.error()));
      co_return Winner{std::move(*direct.outcome), pc::TransportPathKind::DirectP2p};
    }

    // A delay of zero skips the head start: no clock is spawned and the relay starts right beside
    // the direct path.
    if (p_.plan.relay_delay.count() > 0) {
      group_.spawn(clock_child(seams_.sleep, p_.plan.relay_delay, RaceClock::head_start));
      for (;;) {
        TRY_CO(auto ev, co_await next());
        if (auto* d = std::get_if<DirectEnded>(&ev)) {
          if (d->outcome) co_return Winner{std::move(*d->outcome), pc::TransportPathKind::DirectP2p};
          // An error that is_terminal_host_auth_error recognises ends the connect at once; the
          // relay, which leads to the same node, is not started.
          if (is_terminal_host_auth_error(d->outcome.error())) co_return fail(std::move(d->outcome.error()));
          // An early direct failure gives up the rest of the head start: with a delay of 320 ms
          // and a failure at 40 ms, the relay starts at 40 ms. The head-start clock may still
          // report later, and relay_alone passes over it.
          start_relay();
          co_return co_await relay_alone();
        }
        if (auto* c = std::get_if<ClockEnded>(&ev); c && c->which == RaceClock::head_start) break;
      }
    }

    start_relay();
    for (;;) {
      TRY_CO(auto ev, co_await next());
      if (auto* d = std::get_if<DirectEnded>(&ev)) {
        if (d->outcome) {
          log_line(diag::DiagLevel::info, fmt::format("smart_connect winner={} target={} rtt={}ms",
                                                      kind_name(pc::TransportPathKind::DirectP2p), p_.target,
                                                      d->outcome->handshake_rtt_ms()));
          co_return Winner{std::move(*d->outcome), pc::TransportPathKind::DirectP2p};
        }
        if (is_terminal_host_auth_error(d->outcome.error())) co_return fail(std::move(d->outcome.error()));
        if (p_.locality == PeerLanLocality::SameLan) {
          log_line(diag::DiagLevel::warn,
                   fmt::format("LAN direct failed for target={} (lan_cands={}): {}; falling back to relay",
                               p_.target, p_.lan_candidates, d->outcome.error()));
        }
        // The relay is already running in this phase, so it is just waited for; a second
        // start_relay would set two relay attempts going.
        co_return co_await relay_alone();
      }
      if (auto* r = std::get_if<RelayEnded>(&ev)) {
        if (!r->outcome) {
          // The terminal check holds for the relay's error as well: the direct path, though still
          // running, is then not waited for.
          if (is_terminal_host_auth_error(r->outcome.error())) co_return fail(std::move(r->outcome.error()));
          co_return co_await direct_alone(std::move(r->outcome.error()));
        }
        // A connected relay is not the winner yet; its session is handed to tiebreak, which holds
        // it while the direct path gets its last chance.
        co_return co_await tiebreak(std::move(*r->outcome));
      }
    }
  }

 private:
  // Turns a cancelled group and a group without a message into one error, so TRY_CO in the callers
  // leaves the race instead of reading an empty message.
  asio::awaitable<Result<PathEvent>> next() {
    auto n = co_await group_.next();
    if (n.cancelled || !n.msg) co_return fail("smart connect cancelled");
    co_return std::move(*n.msg);
  }

  // The next event of one kind (the other sources are no longer listened to).
  template <class Event>
  asio::awaitable<Result<Event>> wait_for() {
    // Called when the other path has already ended or was not started, so what is thrown away here
    // can only be a late clock. Calling it while both paths run would lose the other one's result,
    // and with it its session.
    for (;;) {
      TRY_CO(auto ev, co_await next());
      if (auto* e = std::get_if<Event>(&ev)) co_return std::move(*e);
    }
  }

  void start_relay() {
    // Taken before the spawn, so the recorded time is not later than the relay's first step. It is
    // a raw clock count, and direct_cannot_catch_up compares it with newest_probe_at, so both must
    // use the same clock and unit.
    relay_started_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
    group_.spawn(relay_child(seams_.relay, p_.relay));
  }

  // The direct race got no answer from any of its addresses in all the time the relay took,
  // none of its probes started since, and no new address can come: its probes can only
  // wait out their limits, so the relay's session is not held back for them.
  bool direct_cannot_catch_up() const {
    // Missing or non-reporting progress gives false, which keeps the tiebreak: the wait is skipped
    // on knowledge, not on a guess. With the relay started at 320 ms, nothing reached and no more
    // addresses to come, a newest probe from 100 ms gives true, while one from 330 ms gives false
    // because it may still be answered.
    const auto& p = p_.direct.progress;
    return p && p->reporting.load() && p->reached.load() == 0 && !p->more_to_come.load() &&
           p->newest_probe_at.load() < relay_started_at_;
  }

  // Reached after the direct path has failed, so the relay's outcome is final; if it is a failure,
  // its error and not the direct one goes to the caller.
  asio::awaitable<Result<Winner>> relay_alone() {
    TRY_CO(auto relay, co_await wait_for<RelayEnded>());
    if (!relay.outcome) co_return fail(std::move(relay.outcome.error()));
    co_return Winner{std::move(relay.outcome->stage), relay.outcome->kind};
  }

  // The relay failed first: the direct path alone; if it fails too, the relay's error
  // stands.
  asio::awaitable<Result<Winner>> direct_alone(std::string relay_error) {
    // No clock is set here: the wait lasts until the direct path reports or the group is
    // cancelled.
    TRY_CO(auto direct, co_await wait_for<DirectEnded>());
    if (direct.outcome) co_return Winner{std::move(*direct.outcome), pc::TransportPathKind::DirectP2p};
    log_line(diag::DiagLevel::error, fmt::format("smart_connect failed for target={}: {}", p_.target, relay_error));
    co_return fail(std::move(relay_error));
  }

  // The relay reached the host first; a direct success inside the tiebreak still wins.
  asio::awaitable<Result<Winner>> tiebreak(RelayPathWin relay) {
    // With no tiebreak in the plan, or a direct path that cannot catch up, the relay wins without
    // any wait. Otherwise `relay`, held by value, keeps its session open while the clock runs.
    if (p_.plan.tiebreak.count() > 0 && !direct_cannot_catch_up()) {
      group_.spawn(clock_child(seams_.sleep, p_.plan.tiebreak, RaceClock::tiebreak));
      for (;;) {
        TRY_CO(auto ev, co_await next());
        if (auto* d = std::get_if<DirectEnded>(&ev)) {
          // A direct failure ends the wait early, as there is nothing left to wait for. Unlike in
          // run(), it is not tested for a terminal error, because the relay session already
          // stands.
          if (!d->outcome) break;
          relay.stage = ProbeStageAbortGuard{};  // aborts the relay session
          log_line(diag::DiagLevel::info, fmt::format("smart_connect tiebreak_winner={} target={} rtt={}ms",
                                                      kind_name(pc::TransportPathKind::DirectP2p), p_.target,
                                                      d->outcome->handshake_rtt_ms()));
          co_return Winner{std::move(*d->outcome), pc::TransportPathKind::DirectP2p};
        }
        if (auto* c = std::get_if<ClockEnded>(&ev); c && c->which == RaceClock::tiebreak) break;
      }
    }
    // On the same LAN a relay win means the shorter way was not used, so it gets its own wording
    // and a warning; elsewhere it is an ordinary result.
    const std::string line = p_.locality == PeerLanLocality::SameLan
                                 ? fmt::format("smart_connect used {} instead of LAN for target={} rtt={}ms",
                                               kind_name(relay.kind), p_.target, relay.stage.handshake_rtt_ms())
                                 : fmt::format("smart_connect winner={} target={} rtt={}ms", kind_name(relay.kind),
                                               p_.target, relay.stage.handshake_rtt_ms());
    log_line(p_.locality == PeerLanLocality::SameLan ? diag::DiagLevel::warn : diag::DiagLevel::info, line);
    co_return Winner{std::move(relay.stage), relay.kind};
  }

  // Both references point into the RaceRun that holds this race, which must therefore outlive
  // every child that is still running.
  Prepared& p_;
  SmartConnectSeams& seams_;
  PathGroup group_;
  std::int64_t relay_started_at_ = 0;  // steady clock, nanoseconds
};

// One race with what it reads: torn down as a whole, on the race's strand.
struct RaceRun {
  // `race` is given references to the two members beside it, so a RaceRun must stay at the address
  // where it was built; race_on_strand makes it on the heap for that.
  RaceRun(Prepared p, SmartConnectSeams s, asio::any_io_executor strand)
      : prepared(std::move(p)), seams(std::move(s)), race(prepared, seams, std::move(strand)) {}
  // The order of these members matters: `race` comes last, so it is destroyed first and its
  // children are dropped while the inputs and functions they came from still exist.
  Prepared prepared;
  SmartConnectSeams seams;
  PathRace race;
};

// Must be started on a strand, as connect_steps does with fresh_strand: the coroutine's executor
// becomes the race's strand, and PathRace uses no locks of its own.
asio::awaitable<Result<Winner>> race_on_strand(Prepared p, SmartConnectSeams seams) {
  const auto strand = co_await asio::this_coro::executor;
  // Shared ownership lets the handler posted below carry the run past this coroutine's return.
  auto run = std::make_shared<RaceRun>(std::move(p), std::move(seams), strand);
  auto won = co_await run->race.run();
  // The winner is handed back first; the losers, the clocks and the direct race's remains
  // are dropped by the strand's next handler, beside or after the caller's next steps.
  asio::post(strand, [run = std::move(run)] {});
  // The result owns its guard apart from the run, so dropping the run later does not take the
  // winning session with it.
  co_return won;
}

// The preparation: the self check, the node's id, the facts of this device and the plan.
asio::awaitable<Result<Prepared>> prepare(const SmartConnectInputs& in, const SmartConnectSeams& seams,
                                          const std::string& attempt_id) {
  // Both ids are views into `in`, which connect_steps keeps alive while it awaits this. Trimming
  // comes before the comparison, so an id with a trailing space is still recognised as this
  // device. A blank controller id skips the self check, while a blank target is refused right
  // after it.
  const std::string_view controller = trim_white_space(in.controller_device_id);
  const std::string_view target = trim_white_space(in.node.device_id);
  if (!controller.empty() && controller == target) co_return fail(std::string(kSelfConnectionForbidden));
  if (target.empty()) co_return fail(std::string(kNodeWithoutDeviceId));

  const auto profile = seams.profile ? seams.profile() : net_profile::active_network_profile();
  const bool pin_given = non_blank(in.security_pin);
  // Takes both a client and a token that is not blank. Without this, and without a self-hosted
  // relay, the plan allows no relay at all.
  const bool cloud_session = in.cloud_client.has_value() && non_blank(in.access_token);

  // One read of the interfaces serves every step below.
  const auto interfaces = std::make_shared<const net::LocalInterfaces>(net::read_local_interfaces());
  const std::vector<std::string> local_ips = local_lan_ip_texts(interfaces->lan_ips);
  const auto known_public =
      collect_local_known_public_wan_ipv4s(*in.caches, in.cloud_client ? &*in.cloud_client : nullptr);
  const PeerLanLocality locality =
      classify_peer_lan_locality(local_ips, known_public, in.node.lan_addrs, in.node.wan_addrs);
  // Stays false without any test when the profile has both UDP hole punching and TCP simultaneous
  // open switched off; the plan's tiebreak is then not raised either.
  bool udp_open = false;
  if (profile.enable_udp_hole_punch || profile.enable_tcp_simul_open) {
    // A fresh cached report is read at once; only a new test goes to the blocking pool.
    const std::shared_ptr<preflight::UdpPathCaches> paths = in.caches->udp_paths;
    auto report = paths->preflight.cached();
    // The lambda holds its own shared_ptr, so the caches stay alive for the test even if it runs
    // on past the bound.
    if (!report) report = co_await run_blocking_for([paths] { return paths->preflight.execute(); }, kPreflightBound);
    udp_open = report && report->state == preflight::UdpPreflightState::Ready;
  }
  CandidateInputs ci;
  // The inputs point at the node and the local profile instead of copying them, so `ci` must not
  // be kept beyond this function.
  ci.node = &in.node;
  ci.profile = &profile;
  ci.udp_open = udp_open;
  ci.locality = locality;
  ci.local_lan_ips = local_ips;
  ci.known_public_ipv4s = known_public;
  // An aliasing pointer: it points at the IPv4 part but shares ownership of the whole snapshot, so
  // the part cannot outlive what contains it.
  ci.binds = LocalBinds::over(std::shared_ptr<const net::IfaceSnapshot>(interfaces, &interfaces->ipv4));
  DirectCandidates candidates = build_direct_candidates(ci);

  log_line(diag::DiagLevel::info,
           fmt::format("smart_connect start target={} locality={} same_lan={} lan_cands={} wan_cands={} my_lan={}",
                       in.node.device_id, locality_name(locality), locality == PeerLanLocality::SameLan,
                       candidates.lan.size(), candidates.wan.size(), quoted_list(local_ips)));

  RacePlanFacts facts;
  facts.locality = locality;
  // A view of the list, not a copy, which is why the plan is computed before the candidates are
  // moved into p.direct below.
  facts.candidates = candidates.ordered;
  facts.ipv6_direct_ability = has_ipv6_direct_ability(profile, local_ips);
  facts.has_direct_candidates = !candidates.lan.empty() || !candidates.wan.empty();
  facts.pin_given = pin_given;
  facts.cloud_session = cloud_session;
  facts.udp_open = udp_open;
  facts.silent = in.silent;
  facts.self_hosted_relay = in.self_hosted_relay.has_value();

  Prepared p;
  p.plan = plan_smart_connect_race(profile, facts);
  p.locality = locality;
  p.lan_candidates = candidates.lan.size();
  p.target = in.node.device_id;

  DirectRaceInputs& d = p.direct;
  d.candidates = std::move(candidates);
  d.locality = locality;
  d.node = in.node;
  d.pin_given = pin_given;
  d.cloud_session = cloud_session;
  d.udp_open = udp_open;
  d.lan_probe_timeout = milliseconds(profile.lan_probe_timeout_ms);
  d.wan_probe_timeout = milliseconds(profile.wan_probe_timeout_ms);
  d.stun_timeout = milliseconds(profile.stun_timeout_ms);
  d.enable_ipv6_direct = profile.enable_ipv6_direct;
  d.controller = in.controller;
  d.caches = in.caches;
  d.controller_device_id = in.controller_device_id;
  d.controller_device_name = in.controller_device_name;
  d.controller_os = in.controller_os;
  d.security_pin = in.security_pin;
  d.account_user_id = in.account_user_id;
  d.lease = in.lease;
  d.attempt_id = attempt_id;
  d.cloud_client = in.cloud_client;
  d.access_token = in.access_token;
  d.timings = in.timings;
  // Made here so that the copy given to the direct child and the one PathRace keeps share one
  // object; that is how the tiebreak learns how far the direct path has got.
  d.progress = std::make_shared<DirectProgress>();
  d.interfaces = interfaces;
  // The direct race runs on the path race's strand and leaves its remains to it.
  d.remains = std::make_shared<DirectRaceRemains>();

  // Filled even when the plan rules the relay out; run() then returns before it reaches
  // start_relay.
  p.relay = relay_path_inputs_of(in);
  co_return p;
}

// The identity and key checks of a finished session. A pin this connect created for the
// wrong host is removed again.
Result<void> check_winner(const SmartConnectInputs& in, const client::TrpRemoteClient::Ptr& client,
                          bool pinned_before) {
  vault::PinnedHostStore& pins = in.controller->pinned_hosts;
  const std::string expected(trim_white_space(in.node.device_id));
  const std::string& host = client->host_id();
  // The comparison is exact, after trimming the expected id alone. That id is not empty here in
  // practice, because prepare refuses a node without one.
  if (!expected.empty() && expected != host) {
    if (!pinned_before) pins.remove(host);
    // The handshake is finished by now and no guard holds the session any longer, so it has to be
    // closed by hand before the error is returned.
    client->disconnect();
    return fail(fmt::format("HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 {}，实际 {}），已自动阻断可疑重定向连接",
                            expected, host));
  }
  if (pinned_before || !in.node.public_key_hex) return {};
  const std::string_view published = trim_white_space(*in.node.public_key_hex);
  if (published.size() != 64) return {};
  if (auto checked = pins.verify_or_pin(host, client->host_identity_key(), published); !checked) {
    // If the pin stayed, the next connect would find the host pinned before, and the comparison
    // with the published key would be passed over.
    pins.remove(host);
    client->disconnect();
    return fail(std::move(checked.error()));
  }
  return {};
}

asio::awaitable<Result<SmartConnectWin>> connect_steps(SmartConnectInputs in, SmartConnectSeams seams) {
  const std::string attempt_id = non_blank(in.attempt_id) ? std::string(trim_white_space(*in.attempt_id))
                                                          : "att_" + uuid_simple(random_uuid_v4()).substr(0, 16);
  // These two checks must stay ahead of the rest: the pin lookup dereferences the controller, and
  // prepare dereferences the caches.
  if (!in.controller) co_return fail(std::string(client::kNoControllerContext));
  if (!in.caches) co_return fail(std::string(kNoCloudCaches));
  // Read before the race, because a handshake may add a pin of its own; afterwards an old pin and
  // a new one could not be told apart.
  const bool pinned_before = in.controller->pinned_hosts.get(in.node.device_id).has_value();
  TRY_CO(Prepared p, co_await prepare(in, seams, attempt_id));
  // The race runs on a strand of its own straight on the runtime, not queued behind the
  // caller's strand.
  TRY_CO(Winner w, co_await run_on(fresh_strand(co_await asio::this_coro::executor),
                                   race_on_strand(std::move(p), std::move(seams))));
  // The choice is final from here: if the winner's handshake fails, its error ends the connect and
  // the losing path is not tried again.
  TRY_CO(SmartConnectWin win, co_await finish_probe_stage_for_mode(std::move(w.guard), in.silent, w.kind));
  // Comes last because it reads the host's id and key from the finished client.
  TRY_CO_VOID(check_winner(in, win.client, pinned_before));
  co_return win;
}

}  // namespace

SmartConnectSeams SmartConnectSeams::system() {
  SmartConnectSeams s;
  // A lambda stands between the two because the direct race also wants seams of its own, which are
  // built anew for each race.
  s.direct = [](DirectRaceInputs in) { return race_direct_candidates(std::move(in), DirectRaceSeams::system()); };
  s.relay = [](RelayPathInputs in) { return connect_via_relay_paths_probe(std::move(in)); };
  s.sleep = [](milliseconds d) { return sleep_for(d); };
  s.profile = [] { return net_profile::active_network_profile(); };
  return s;
}

RacePlan plan_smart_connect_race(const proto::records::DynamicNetworkProfile& profile, const RacePlanFacts& facts) {
  // Tells whether a candidate calls for the longer-route head start. One whose address does not
  // parse does not, nor does an IPv6 one when this device lacks direct IPv6.
  const auto widened = [&](const std::string& candidate) {
    const auto ip = parse_endpoint_ip(candidate);
    if (!ip) return false;
    if (ip->is_v6()) return facts.ipv6_direct_ability && net::is_usable_direct_ipv6(ip->to_v6());
    return net::is_cgnat_or_sdwan_ipv4(ip->to_v4());
  };
  RacePlan plan;
  // The same LAN is tested first, so an IPv6 or CGNAT candidate in the list does not change the
  // head start there.
  if (facts.locality == PeerLanLocality::SameLan) {
    plan.head_start = milliseconds(profile.lan_head_start_ms);
  } else if (facts.locality == PeerLanLocality::OverlayMesh || std::ranges::any_of(facts.candidates, widened)) {
    plan.head_start = milliseconds(profile.ipv6_head_start_ms);
  } else {
    plan.head_start = milliseconds(profile.wan_ipv4_head_start_ms);
  }
  plan.relay_delay = plan.head_start;
  // Raises the relay delay and leaves head_start alone: with a PIN, candidates and a profile value
  // of 200 ms, head_start stays 200 while relay_delay becomes 320. A profile value of 500 ms stays
  // 500 in both.
  if (facts.pin_given && facts.has_direct_candidates) plan.relay_delay = std::max(plan.relay_delay, kMinRelayDelayWithPin);
  plan.tiebreak = milliseconds(profile.relay_p2p_tiebreak_ms);
  // A lower limit, not a fixed value: 150 ms from the profile becomes 260, while 400 stays 400. It
  // can also turn a tiebreak of zero into a real wait.
  if (facts.cloud_session && facts.udp_open) plan.tiebreak = std::max(plan.tiebreak, kMinTiebreakWithCloudUdp);
  // `silent` outweighs the rest: even with a self-hosted relay and a cloud session the result is
  // false, and the race waits for the direct path alone.
  plan.relay_possible = !facts.silent && (facts.self_hosted_relay || facts.cloud_session);
  return plan;
}

// Copies and leaves `in` whole, since connect_steps still reads the node and the silent flag after
// the race.
RelayPathInputs relay_path_inputs_of(const SmartConnectInputs& in) {
  RelayPathInputs r;
  r.controller = in.controller;
  r.caches = in.caches;
  r.security_pin = in.security_pin;
  r.controller_device_id = in.controller_device_id;
  r.controller_device_name = in.controller_device_name;
  r.controller_os = in.controller_os;
  r.target_device_id = in.node.device_id;
  r.cloud_client = in.cloud_client;
  r.access_token = in.access_token;
  r.account_user_id = in.account_user_id;
  r.lease = in.lease;
  r.self_hosted_relay = in.self_hosted_relay;
  r.preferred_relay_node_id = in.preferred_relay_node_id;
  r.timings = in.timings;
  return r;
}

asio::awaitable<Result<SmartConnectWin>> finish_probe_stage_for_mode(ProbeStageAbortGuard guard, bool silent,
                                                                      pc::TransportPathKind kind) {
  // A guard that was emptied before has no stage to finish, so it is answered with an error before
  // take() is called.
  if (!guard.holds_stage()) co_return fail("probe stage guard already taken");
  // The guard no longer looks after the stage once it is taken: every way out below must abort the
  // stage or pass it to finish.
  client::TrpProbeStage stage = guard.take();
  if (silent && !stage.is_connected()) {
    client::TrpProbeStage::abort(std::move(stage));
    co_return fail(std::string(kSilentNeedsInteractiveAuth));
  }
  TRY_CO(auto client, co_await client::TrpProbeStage::finish(std::move(stage)));
  co_return SmartConnectWin{std::move(client), kind};
}

asio::awaitable<Result<SmartConnectWin>> smart_connect_mesh_node_internal(SmartConnectInputs in,
                                                                          SmartConnectSeams seams) {
  try {
    // The co_await has to stand inside the try: handing the awaitable on without awaiting it here
    // would let its exceptions pass the handler by.
    co_return co_await connect_steps(std::move(in), std::move(seams));
  } catch (const std::exception& e) {
    co_return fail(std::string("smart connect failed: ") + e.what());
  }
}

asio::awaitable<Result<SmartConnectWin>> smart_connect_mesh_node(SmartConnectInputs in, SmartConnectSeams seams) {
  // These copies are needed after the connect, when `in` has been moved from.
  const auto cloud_client = in.cloud_client;
  const auto access_token = in.access_token;
  const std::string controller_id = in.controller_device_id;
  const std::string controller_name = in.controller_device_name;
  const std::string controller_os = in.controller_os;
  const std::string target = in.node.device_id;
  auto won = co_await smart_connect_mesh_node_internal(std::move(in), std::move(seams));
  // Telemetry is started for a successful connect alone. The kind of path is not filtered here but
  // passed along with the rest.
  if (won) {
    maybe_spawn_p2p_session_telemetry(cloud_client, access_token, controller_id, controller_name, controller_os,
                                      target, won->client, won->kind);
  }
  co_return won;
}

}  // namespace tavo::remote::cloud
