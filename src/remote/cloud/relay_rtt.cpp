#include "remote/cloud/relay_rtt.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/blocking_for.hpp"
#include "base/run_on.hpp"
#include "base/runtime.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/net/task_group.hpp"
#include "remote/preflight/udp_preflight.hpp"
#include "remote/udp/udp_io.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/wan_discovery.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kEchoNonceMask = 0x7A56'E3C1'9B2D'4F08ULL;
constexpr std::uint16_t kDefaultEdgeUdpPort = 17690;
constexpr std::size_t kMaxEchoDatagram = 64;
constexpr std::uint32_t kMaxEchoRttMs = 5000;
// The echo bounds itself (look-up and replies within its budget each); this bounds the
// collector's wait for it whatever happens inside.
constexpr auto kEchoSlack = 200ms;

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

// ---- the tools -------------------------------------------------------------------------

Result<RelayRttProbeTools> probe_tools(CloudCaches& caches) {
  if (auto set = caches.relay_rtts.probe_tools()) return std::move(*set);
  TRY(auto http, caches.http_clients.direct());
  RelayRttProbeTools tools;
  tools.http = std::move(http);
  tools.udp_echo = [paths = caches.udp_paths](std::vector<std::string> edges, std::chrono::milliseconds budget) {
    return probe_multi_edge_udp_and_nat(paths, std::move(edges), budget);
  };
  return tools;
}

// ---- the UDP echo ----------------------------------------------------------------------

std::uint16_t edge_udp_port(std::string_view edge) {
  const auto info = udp_fast::parse_relay_ws_info(std::string(edge) + "/v1/relay/probe?token=x");
  return info && info->port != 0 ? info->port : kDefaultEdgeUdpPort;
}

bool is_reset(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

struct EchoTarget {
  std::size_t edge = 0;
  udp::UdpEndpoint to;
  std::uint64_t nonce = 0;
  SteadyTime sent;
  std::optional<std::uint32_t> rtt;
};

std::uint32_t echo_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 1, kMaxEchoRttMs));
}

// ---- the collection --------------------------------------------------------------------

/// What one child of a probe reports: the UDP echo's answers, or one HTTP measurement.
struct ProbeEvent {
  bool udp = false;
  std::vector<EdgeRtt> answered;
  std::size_t index = 0;
  std::optional<std::uint32_t> rtt;
};

asio::awaitable<ProbeEvent> measure_one(HttpClientHandle http, std::size_t index, std::string ws_url) {
  ProbeEvent e;
  e.index = index;
  e.rtt = co_await measure_relay_rtt_ms(*http, std::move(ws_url));
  co_return e;
}

asio::awaitable<ProbeEvent> echo_all(decltype(RelayRttProbeTools::udp_echo) echo, std::vector<std::string> edges,
                                     std::chrono::milliseconds budget) {
  ProbeEvent e;
  e.udp = true;
  if (echo) e.answered = co_await echo(std::move(edges), budget);
  co_return e;
}

/// A pair joins the table by node id: an id already there keeps the smaller time.
void merge_pair(RelayRttTable& table, const std::string& node_id, std::uint32_t rtt_ms) {
  const auto it = std::ranges::find(table, node_id, &pc::RelayNodeRttProbe::node_id);
  if (it != table.end()) {
    it->rtt_ms = std::min(it->rtt_ms, rtt_ms);
  } else {
    table.push_back(pc::RelayNodeRttProbe{node_id, rtt_ms});
  }
}

std::size_t fast_nodes(const RelayRttTable& table) {
  return static_cast<std::size_t>(
      std::ranges::count_if(table, [](const pc::RelayNodeRttProbe& p) { return p.rtt_ms < kFastRelayRttMs; }));
}

/// On a strand: the HTTP measurements (8 in flight, refilled as each ends) and the UDP
/// echo together, collected until the windows close or every child ended.
asio::awaitable<RelayRttTable> collect(std::vector<pc::OfficialRelayNodeCert> certs, RelayRttProbeTools tools,
                                       bool fast) {
  const RelayRttWindows w = fast ? tools.fast : tools.full;
  using Group = net::TaskGroup<ProbeEvent>;
  Group group(co_await asio::this_coro::executor);
  std::size_t next = 0;
  const auto spawn_next = [&] {
    if (next >= certs.size()) return;
    group.spawn(measure_one(tools.http, next, certs[next].ws_url));
    ++next;
  };
  while (next < certs.size() && next < kRelayRttProbesInFlight) spawn_next();
  std::vector<std::string> edges;
  edges.reserve(certs.size());
  for (const auto& cert : certs) edges.push_back(cert.ws_url);
  group.spawn(echo_all(tools.udp_echo, std::move(edges), w.udp_budget));
  const SteadyTime echo_bound = steady_now() + 2 * w.udp_budget + kEchoSlack;

  RelayRttTable table;
  bool echo_done = false;
  bool stop = false;
  std::optional<SteadyTime> hard;
  std::optional<SteadyTime> early;
  std::vector<std::pair<std::size_t, std::uint32_t>> during_echo;  // HTTP pairs that came meanwhile

  const auto on_http = [&](std::size_t index, std::uint32_t rtt) {
    merge_pair(table, certs[index].node_id, rtt);
    if (!fast) return;
    if (fast_nodes(table) >= 2) {
      stop = true;
    } else if (rtt < kFastRelayRttMs && !early) {
      early = steady_now() + w.early_after_fast;
    }
  };
  const auto on_echo = [&](const std::vector<EdgeRtt>& answered) {
    echo_done = true;
    const SteadyTime end = steady_now();
    for (const auto& a : answered) {
      const auto it = std::ranges::find(certs, a.edge, &pc::OfficialRelayNodeCert::ws_url);
      if (it != certs.end()) merge_pair(table, it->node_id, a.rtt_ms);
    }
    hard = end + w.collect;
    if (fast && fast_nodes(table) > 0) early = end + w.early_after_udp;
    for (const auto& [index, rtt] : during_echo) {
      if (stop) break;
      on_http(index, rtt);
    }
    during_echo.clear();
  };

  while (!stop && group.running() > 0) {
    SteadyTime deadline = echo_done ? *hard : echo_bound;
    if (early && *early < deadline) deadline = *early;
    auto got = co_await with_deadline(
        [](Group& g) -> asio::awaitable<Result<Group::Next>> { co_return co_await g.next(); }(group), deadline,
        "window closed");
    if (!got) {
      if (echo_done) break;
      on_echo({});  // the echo overran its own bound: it answers nothing
      continue;
    }
    if (got->cancelled) break;
    if (got->msg && got->msg->udp) {
      if (!echo_done) on_echo(got->msg->answered);
      continue;
    }
    spawn_next();
    if (!got->msg || !got->msg->rtt) continue;
    if (echo_done) {
      on_http(got->msg->index, *got->msg->rtt);
    } else {
      during_echo.emplace_back(got->msg->index, *got->msg->rtt);
    }
  }
  std::ranges::stable_sort(table, {}, &pc::RelayNodeRttProbe::rtt_ms);
  co_return table;  // dropping the group cancels what still runs
}

asio::awaitable<RelayRttTable> probe(CloudCaches& caches, CloudClient client, std::string access_token, bool fast) {
  RelayRttStore& store = caches.relay_rtts;
  OfficialRelayCache& relays = caches.official_relays;
  const std::string base = client.base_url();
  const auto reuse = fast ? kRelayRttPeekMaxAge : kRelayRttFullProbeReuse;
  if (auto t = store.table(base, reuse, fast, relays.now())) co_return *t;
  auto tools = probe_tools(caches);
  if (!tools) co_return RelayRttTable{};
  auto certs = relays.certs(base, kRelayProbeCertMaxAge);
  if (!certs) {
    // The list verifies what it hands back under this cloud's configured key.
    auto listed = fast ? co_await with_timeout(list_official_relay_nodes(relays, client, access_token),
                                               kFastProbeListBound, std::string("relay list timed out"))
                       : co_await list_official_relay_nodes(relays, client, access_token);
    if (!listed) co_return RelayRttTable{};
    certs = std::move(*listed);
  }
  if (certs->empty()) {
    if (!fast) store.store(base, {}, relays.now());
    co_return RelayRttTable{};
  }
  auto table = co_await measure_official_relay_rtts(std::move(*certs), std::move(*tools), fast);
  if (!table.empty()) store.store(base, table, relays.now());
  co_return table;
}

}  // namespace

namespace {

// An edge's UDP address (IPv4 only), or the name the resolver is to be asked for.
struct EdgeAddress {
  std::optional<udp::UdpEndpoint> to;
  std::string name;  // empty for an IP literal
};

std::vector<EdgeAddress> literal_edge_addresses(const std::vector<std::string>& edges) {
  std::vector<EdgeAddress> out(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const std::string_view trimmed = trim_cloud_base(edges[i]);
    if (auto literal = udp_fast::literal_udp_endpoint_addr(trimmed, edge_udp_port(trimmed))) {
      if (literal->address().is_v4()) out[i].to = literal;
    } else {
      out[i].name = std::string(trimmed);
    }
  }
  return out;
}

// The names go to the system resolver off the runtime, a few lookups at a time, each name
// on its own: a name the resolver is slow on holds up only itself, and the edges resolved
// within the budget are probed. An answer that is not IPv4 counts as none.
inline constexpr std::size_t kParallelEdgeLookups = 4;

asio::awaitable<void> look_up_edge_names(std::vector<EdgeAddress>& edges, std::chrono::milliseconds budget) {
  struct Lookups {
    std::mutex lock;
    std::condition_variable finished;
    std::vector<EdgeAddress> edges;
    std::size_t next = 0;     // the next edge a lookup takes
    std::size_t running = 0;  // lookups that have not ended
  };
  const std::size_t names = std::ranges::count_if(edges, [](const EdgeAddress& e) { return !e.name.empty(); });
  if (names == 0) co_return;
  auto lookups = std::make_shared<Lookups>();
  lookups->edges = edges;
  const auto look_up = [lookups] {
    for (;;) {
      std::string name;
      std::size_t i = 0;
      {
        std::lock_guard guard(lookups->lock);
        auto& all = lookups->edges;
        while (lookups->next < all.size() && all[lookups->next].name.empty()) ++lookups->next;
        if (lookups->next == all.size()) {
          --lookups->running;
          lookups->finished.notify_all();
          return;
        }
        i = lookups->next++;
        name = all[i].name;
      }
      auto ep = udp_fast::resolve_udp_endpoint_addr(name, edge_udp_port(name));
      if (ep && !ep->address().is_v4()) ep.reset();
      std::lock_guard guard(lookups->lock);
      lookups->edges[i].to = ep;
    }
  };
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    lookups->running = 1;
    look_up();
  } else {
    lookups->running = std::min(names, kParallelEdgeLookups);
    for (std::size_t k = lookups->running; k > 0; --k) asio::post(rt->blocking_pool(), look_up);
    (void)co_await run_blocking_for(
        [lookups, budget] {
          std::unique_lock guard(lookups->lock);
          return lookups->finished.wait_for(guard, budget, [&] { return lookups->running == 0; });
        },
        budget);
  }
  std::lock_guard guard(lookups->lock);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i].to = lookups->edges[i].to;
}

}  // namespace

asio::awaitable<std::vector<EdgeRtt>> probe_edge_udp_rtts(std::vector<std::string> edges,
                                                          std::chrono::milliseconds budget) {
  std::vector<EdgeRtt> out;
  if (edges.empty()) co_return out;
  if (edges.size() > kMaxRelayRttProbes) edges.resize(kMaxRelayRttProbes);
  std::vector<EdgeAddress> addresses = literal_edge_addresses(edges);
  co_await look_up_edge_names(addresses, budget);

  udp::UdpSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(udp::UdpEndpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return out;

  const SteadyTime start = steady_now();
  std::vector<EchoTarget> targets;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!addresses[i].to) continue;
    EchoTarget t;
    t.edge = i;
    t.to = *addresses[i].to;
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now() - start).count());
    t.nonce = ((static_cast<std::uint64_t>(i + 1) << 48) ^ elapsed) ^ kEchoNonceMask;
    const auto request = udp_fast::build_edge_echo_request(t.nonce, 0);
    t.sent = steady_now();
    if (udp::try_send_to(socket, request, &t.to)) continue;
    targets.push_back(t);
  }

  const SteadyTime until = steady_now() + budget;
  std::size_t waiting = targets.size();
  std::array<std::uint8_t, kMaxEchoDatagram> buf{};
  bool failed = false;
  while (waiting > 0 && !failed) {
    boost::system::error_code wait_ec;
    if (!co_await udp::wait_readable(socket, until - steady_now(), wait_ec)) {
      if (wait_ec && is_reset(wait_ec) && steady_now() < until) continue;
      break;
    }
    for (;;) {
      udp::UdpEndpoint from;
      boost::system::error_code read_ec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) break;
      if (read_ec) {
        if (is_reset(read_ec)) continue;
        failed = true;
        break;
      }
      const SteadyTime at = steady_now();
      const std::span<const std::uint8_t> datagram(buf.data(), n);
      for (auto& t : targets) {
        if (t.rtt || !udp_fast::parse_edge_echo_response(datagram, t.nonce)) continue;
        t.rtt = echo_ms(at - t.sent);
        --waiting;
        break;
      }
    }
  }
  for (const auto& t : targets) {
    if (t.rtt) out.push_back(EdgeRtt{edges[t.edge], *t.rtt});
  }
  std::ranges::stable_sort(out, {}, &EdgeRtt::rtt_ms);
  co_return out;
}

asio::awaitable<std::vector<EdgeRtt>> probe_multi_edge_udp_and_nat(std::shared_ptr<preflight::UdpPathCaches> paths,
                                                                   std::vector<std::string> edges,
                                                                   std::chrono::milliseconds budget) {
  if (edges.empty()) co_return std::vector<EdgeRtt>{};
  const auto report = co_await run_blocking_for([paths] { return paths->preflight.execute(); }, budget);
  if (!report || report->state != preflight::UdpPreflightState::Ready) co_return std::vector<EdgeRtt>{};
  co_return co_await probe_edge_udp_rtts(std::move(edges), budget);
}

std::optional<RelayRttTable> RelayRttStore::table(const std::string& base_url, std::chrono::seconds max_age,
                                                 bool non_empty, SteadyTime now) const {
  std::shared_lock guard(table_lock_);
  if (!entry_ || entry_->base_url != base_url) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - entry_->stored) >= max_age) return std::nullopt;
  if (non_empty && entry_->table.empty()) return std::nullopt;
  return entry_->table;
}

void RelayRttStore::store(std::string base_url, RelayRttTable table, SteadyTime now) {
  std::unique_lock guard(table_lock_);
  entry_ = Entry{std::move(base_url), std::move(table), now};
}

void RelayRttStore::clear() {
  std::unique_lock guard(table_lock_);
  entry_.reset();
}

void RelayRttStore::set_probe_tools(std::optional<RelayRttProbeTools> tools) {
  std::lock_guard guard(tools_lock_);
  tools_ = std::move(tools);
}

std::optional<RelayRttProbeTools> RelayRttStore::probe_tools() const {
  std::lock_guard guard(tools_lock_);
  return tools_;
}

asio::awaitable<RelayRttTable> measure_official_relay_rtts(std::vector<pc::OfficialRelayNodeCert> certs,
                                                           RelayRttProbeTools tools, bool fast) {
  if (certs.size() > kMaxRelayRttProbes) certs.resize(kMaxRelayRttProbes);
  if (certs.empty() || !tools.http) co_return RelayRttTable{};
  co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor),
                            collect(std::move(certs), std::move(tools), fast));
}

asio::awaitable<RelayRttTable> probe_official_relay_rtts(CloudCaches& caches, CloudClient client,
                                                         std::string access_token) {
  co_return co_await probe(caches, std::move(client), std::move(access_token), false);
}

asio::awaitable<RelayRttTable> probe_official_relay_rtts_fast(CloudCaches& caches, CloudClient client,
                                                              std::string access_token) {
  co_return co_await probe(caches, std::move(client), std::move(access_token), true);
}

namespace {

/// The store's refresh slot, given back when the refresh's frame goes, whether or not it
/// ever ran; it keeps the caches the refresh stores into.
struct RefreshSlot {
  std::shared_ptr<CloudCaches> caches;
  explicit RefreshSlot(std::shared_ptr<CloudCaches> c) : caches(std::move(c)) {}
  RefreshSlot(RefreshSlot&& other) noexcept = default;
  RefreshSlot& operator=(RefreshSlot&&) = delete;
  ~RefreshSlot() {
    if (caches) caches->relay_rtts.give_back_refresh();
  }
};

}  // namespace

RelayRttTable peek_or_warm_official_relay_rtts(const std::shared_ptr<CloudCaches>& caches, const CloudClient& client,
                                               const std::string& access_token) {
  if (!caches) return {};
  RelayRttStore& store = caches->relay_rtts;
  if (auto t = store.table(client.base_url(), kRelayRttPeekMaxAge, false, caches->official_relays.now())) return *t;
  if (!store.try_take_refresh()) return {};
  spawn_detached("tavo-relay-rtt-warm",
                 [](CloudClient c, std::string token, RefreshSlot slot) -> asio::awaitable<void> {
                   (void)co_await probe_official_relay_rtts(*slot.caches, std::move(c), std::move(token));
                 }(client, access_token, RefreshSlot(caches)));
  return {};
}

}  // namespace tavo::remote::cloud
