#include "remote/cloud/mesh_agent.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <shared_mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/strand_check.hpp"
#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "proto/url/cloud_base_url.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_side_tasks.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_rtt.hpp"
#include "remote/cloud/punch_candidates.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/cloud/signal_frames.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/port_mapper.hpp"
#include "remote/preflight/udp_preflight.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/wan_discovery.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/frame.hpp"

namespace tavo::remote::cloud {

namespace asio = boost::asio;
namespace sig = proto::cloud::sig;
using Clock = std::chrono::steady_clock;
using proto::cloud::SignalEnvelope;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tavo_remote::cloud";
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxPendingPunches = 64;
constexpr int kRelayOpenPermits = 8;
constexpr std::size_t kRelayOpensPerWindow = 6;   // admitted while fewer remain
constexpr std::size_t kPunchOffersPerWindow = 3;  // refused while more remain
constexpr std::size_t kMaxHostToken = 1024;
constexpr std::chrono::milliseconds kCloseLimit{120};
constexpr auto kDropLogEvery = 60s;

// ---- the cells ---------------------------------------------------------------------

struct MeshAgentCells {
  mutable std::shared_mutex nodes_lock;
  std::vector<proto::cloud::MeshNodeSummary> nodes;
  mutable std::shared_mutex policy_lock;
  std::optional<json::RawJson> policy;
  std::shared_ptr<MeshProfileCell> profile = std::make_shared<MeshProfileCell>();
  std::atomic<bool> online{false};
  mutable std::shared_mutex error_lock;
  std::optional<std::string> last_error;
  // A cloud that stated another authority key than the configured one: stays the last
  // error (a registration does not clear it) until the cloud states the configured key.
  std::optional<std::string> authority_mismatch;
  std::atomic<bool> authority_confirmed{false};
  std::atomic<bool> auth_expired{false};
  // Written by the handle, read by the agent, which the relay wakes.
  std::atomic<bool> shutdown_flag{false};
  std::atomic<std::uint32_t> reconnect_count{0};
  WakeRelay wake;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> relay_opens_taken{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> heartbeats_sent{0};

  bool shutdown_requested() const { return shutdown_flag.load(std::memory_order_acquire); }
  std::uint32_t reconnects() const { return reconnect_count.load(std::memory_order_acquire); }

  void set_online(bool v) { online.store(v, std::memory_order_release); }
  void set_error(std::optional<std::string> text) {
    std::unique_lock guard(error_lock);
    last_error = std::move(text);
  }
  /// Clears the last error, down to a standing authority key mismatch.
  void clear_error() {
    std::unique_lock guard(error_lock);
    last_error = authority_mismatch;
  }
  void note_authority_check(const Result<void>& checked) {
    if (checked) {
      authority_confirmed.store(true, std::memory_order_release);
      std::unique_lock guard(error_lock);
      authority_mismatch.reset();
    } else if (checked.error().find("mismatch") != std::string::npos) {
      std::unique_lock guard(error_lock);
      authority_mismatch = checked.error();
      last_error = checked.error();
    }
  }
  void set_nodes(std::vector<proto::cloud::MeshNodeSummary> list) {
    std::unique_lock guard(nodes_lock);
    nodes = std::move(list);
  }
  void set_policy(json::RawJson value) {
    std::unique_lock guard(policy_lock);
    policy = std::move(value);
  }
};

std::optional<std::string> CloudMeshHandle::last_error() const {
  std::shared_lock guard(cells_->error_lock);
  return cells_->last_error;
}

void CloudMeshHandle::reconnect_now() const {
  cells_->reconnect_count.fetch_add(1, std::memory_order_acq_rel);
  cells_->wake.poke();
}

std::optional<json::RawJson> CloudMeshHandle::current_policy() const {
  std::shared_lock guard(cells_->policy_lock);
  return cells_->policy;
}

std::optional<std::tuple<std::string, std::uint64_t, std::string>> CloudMeshHandle::latest_profile() const {
  return cells_->profile->latest();
}

void CloudMeshHandle::note_profile(std::string display_name, std::string avatar) const {
  cells_->profile->store(std::move(display_name), std::move(avatar));
}

std::vector<proto::cloud::MeshNodeSummary> CloudMeshHandle::snapshot_nodes() const {
  std::shared_lock guard(cells_->nodes_lock);
  return cells_->nodes;
}

bool CloudMeshHandle::is_auth_expired() const { return cells_->auth_expired.load(std::memory_order_acquire); }
void CloudMeshHandle::shutdown() const {
  cells_->shutdown_flag.store(true, std::memory_order_release);
  cells_->wake.poke();
}
bool CloudMeshHandle::is_online() const { return cells_->online.load(std::memory_order_acquire); }
bool CloudMeshHandle::has_stopped() const { return cells_->stopped.load(std::memory_order_acquire); }
std::uint64_t CloudMeshHandle::relay_opens_taken() const {
  return cells_->relay_opens_taken.load(std::memory_order_acquire);
}
std::uint64_t CloudMeshHandle::bytes_read() const { return cells_->bytes_read.load(std::memory_order_acquire); }
std::uint64_t CloudMeshHandle::heartbeats_sent() const {
  return cells_->heartbeats_sent.load(std::memory_order_acquire);
}

namespace {

// ---- small pieces ------------------------------------------------------------------

/// The relay-open permits of one signalling session; a permit is returned when its last
/// holder lets go, even after the session ended.
struct PermitPool : std::enable_shared_from_this<PermitPool> {
  std::atomic<int> free{kRelayOpenPermits};

  std::shared_ptr<void> try_take() {
    int n = free.load(std::memory_order_acquire);
    while (n > 0) {
      if (free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
        // Points at the pool (never null) and only hands the permit back.
        return std::shared_ptr<void>(static_cast<void*>(this), [pool = shared_from_this()](void*) {
          pool->free.fetch_add(1, std::memory_order_acq_rel);
        });
      }
    }
    return nullptr;
  }
};

/// Removes from the front every time older than `window`; an entry exactly that old stays.
void prune(std::deque<Clock::time_point>& times, Clock::time_point now, Clock::duration window) {
  while (!times.empty() && now - times.front() > window) times.pop_front();
}

std::string trim_trailing_slashes(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

/// Runs `work` as its own task on `ex`; whatever escapes it is dropped.
void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> work) {
  asio::co_spawn(asio::make_strand(ex), std::move(work), [](const std::exception_ptr&) {});
}

/// The bytes of one socket read, handed from the reader task to the agent one chunk at a
/// time: the reader reads again only once the agent took the chunk.
struct SessionIo {
  explicit SessionIo(const asio::any_io_executor& strand) : strand_check(strand, "a mesh agent session") {}
  StrandCheck strand_check;  // the reader and the session share the agent's strand
  net::WsStream stream;
  std::array<std::uint8_t, kReadChunk> buffer{};
  std::size_t chunk = 0;
  bool chunk_ready = false;
  bool read_done = false;  // the peer closed or the read failed
  bool stop = false;
  std::shared_ptr<Waker> agent;
  std::shared_ptr<Waker> reader;
};

asio::awaitable<void> read_chunks(std::shared_ptr<SessionIo> io) {
  while (!io->stop) {
    io->strand_check.check();
    auto n = co_await io->stream.read_some(io->buffer);
    io->strand_check.check();
    if (!n || *n == 0) {
      io->read_done = true;
      io->agent->poke();
      co_return;
    }
    io->chunk = *n;
    io->chunk_ready = true;
    io->agent->poke();
    while (io->chunk_ready && !io->stop) (void)co_await io->reader->wait_until(Clock::now() + 1s);
  }
}

template <class T>
SignalEnvelope envelope(T message) {
  return SignalEnvelope{proto::cloud::SignalMessage(std::move(message))};
}

enum class Turn { go_on, end, stop };
enum class SessionEnd { ended, stop, register_failed };

struct Session {
  std::string chosen;
  std::shared_ptr<SessionIo> io;
  SignalFrameReader reader;
  Clock::time_point next_heartbeat;
  Clock::time_point last_read;
  std::uint32_t heartbeat_count = 0;
  proto::cloud::MeshDeviceRegistration registration;
  std::shared_ptr<SignalCommandQueue> commands;
  std::map<std::string, OneShot<Result<std::vector<std::string>>>::Sender> pending_punches;
  std::deque<Clock::time_point> relay_opens;
  std::deque<Clock::time_point> punch_offers;
  std::shared_ptr<PermitPool> permits = std::make_shared<PermitPool>();
  std::optional<Clock::time_point> registered_at;
  std::optional<Clock::time_point> heartbeat_sent;  // awaiting its acknowledgement

  ~Session() {
    if (io) {
      io->stop = true;
      io->stream.abort();
      io->reader->poke();
    }
    if (commands) commands->close();
  }
};

// ---- the agent ---------------------------------------------------------------------

class MeshAgent {
 public:
  MeshAgent(std::shared_ptr<CloudCaches> caches, std::string cloud_base_url, std::string access_token,
            proto::cloud::MeshDeviceRegistration registration, std::shared_ptr<MeshHostHooks> host,
            MeshAgentOptions options, std::shared_ptr<MeshAgentCells> cells)
      : stop_mark_{cells},
        caches_(std::move(caches)),
        cloud_base_url_(std::move(cloud_base_url)),
        access_token_(std::move(access_token)),
        start_(std::move(registration)),
        host_(std::move(host)),
        options_(std::move(options)),
        cells_(std::move(cells)),
        rng_(std::random_device{}()) {
    if (caches_) options_.ws.dial.caches = caches_->net;
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.resolve_base) options_.resolve_base = [](std::string_view base) { return resolve_effective_cloud_base_url(base); };
    local_dev_ = is_local_development_cloud(cloud_base_url_);
  }

  /// On the agent's strand; `base` is the runtime's executor, for the tasks it starts.
  asio::awaitable<void> run(asio::any_io_executor base);

 private:
  asio::awaitable<net::IoResult<ws::WsConnectResult>> connect(std::string url);
  asio::awaitable<SessionEnd> run_session(ws::WsConnectResult connected, std::string chosen);
  asio::awaitable<void> wait_between_sessions();
  asio::awaitable<bool> sleep_unless_stopped(Clock::duration d);

  asio::awaitable<net::IoResult<void>> write_frame(Session& s, std::uint8_t opcode, std::string_view payload);
  asio::awaitable<net::IoResult<void>> write_message(Session& s, const SignalEnvelope& message);
  asio::awaitable<void> write_close(Session& s, std::optional<std::chrono::milliseconds> limit);
  asio::awaitable<HostSignalAddrs> host_addrs(const Session& s);

  asio::awaitable<Turn> parse_frames(Session& s);
  asio::awaitable<Turn> heartbeat(Session& s);
  asio::awaitable<Turn> handle(Session& s, SignalEnvelope message);
  asio::awaitable<Turn> handle_command(Session& s, SignalBrokerCmd cmd);
  asio::awaitable<void> on_registered(Session& s, sig::Registered& m);
  void on_relay_open(Session& s, sig::RelayOpen& m);
  asio::awaitable<void> on_punch_offer(Session& s, sig::PunchHoleOffer& m);
  asio::awaitable<Turn> on_endpoint_migrated(Session& s, const sig::CloudEndpointMigrated& m);
  void note_undecodable(const std::string& error);

  std::chrono::milliseconds next_backoff();

  /// Marks the agent stopped once everything else it holds (its options, TLS settings,
  /// waker) is gone: declared first, destroyed last.
  struct StopMark {
    std::shared_ptr<MeshAgentCells> cells;
    ~StopMark() { cells->stopped.store(true, std::memory_order_release); }
  };
  StopMark stop_mark_;
  std::shared_ptr<CloudCaches> caches_;
  std::string cloud_base_url_;
  std::string access_token_;
  proto::cloud::MeshDeviceRegistration start_;
  std::shared_ptr<MeshHostHooks> host_;
  MeshAgentOptions options_;
  std::shared_ptr<MeshAgentCells> cells_;
  bool local_dev_ = false;

  asio::any_io_executor base_;  // the runtime, for tasks of their own
  asio::any_io_executor ex_;    // the agent's strand
  std::shared_ptr<Waker> waker_;
  std::size_t attempt_ = 0;
  bool reconnect_immediately_ = false;
  std::uint32_t reconnect_seen_ = 0;
  int failures_ = 0;  // in a row, for the back-off
  std::minstd_rand rng_;
  std::uint64_t undecodable_ = 0;
  std::optional<Clock::time_point> undecodable_logged_;
};

std::chrono::milliseconds MeshAgent::next_backoff() {
  // 1.2 s after the first failure, doubling up to the cap, ±20 %.
  double wait = static_cast<double>(options_.retry_wait.count());
  for (int i = 1; i < failures_ && wait < static_cast<double>(options_.retry_wait_max.count()); ++i) wait *= 2;
  wait = std::min(wait, static_cast<double>(options_.retry_wait_max.count()));
  if (failures_ > 1) wait *= std::uniform_real_distribution<double>(0.8, 1.2)(rng_);
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

asio::awaitable<bool> MeshAgent::sleep_unless_stopped(Clock::duration d) {
  const auto deadline = Clock::now() + d;
  while (Clock::now() < deadline) {
    if (cells_->shutdown_requested()) co_return false;
    (void)co_await waker_->wait_until(deadline);
  }
  co_return !cells_->shutdown_requested();
}

asio::awaitable<void> MeshAgent::wait_between_sessions() {
  if (cells_->shutdown_requested() || reconnect_immediately_) co_return;
  const auto deadline = Clock::now() + next_backoff();
  // A request not yet answered, also one that came during the last attempt (and cut its
  // connect short), is answered by reconnecting at once.
  while (Clock::now() < deadline) {
    if (cells_->shutdown_requested() || cells_->reconnects() != reconnect_seen_) {
      reconnect_seen_ = cells_->reconnects();  // answered by this reconnect
      co_return;
    }
    (void)co_await waker_->wait_until(deadline);
  }
}

asio::awaitable<net::IoResult<ws::WsConnectResult>> MeshAgent::connect(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  // Ends the race when shutdown or a reconnect request comes first.
  auto interrupted = [this]() -> asio::awaitable<void> {
    const std::uint32_t seen = reconnect_seen_;
    while (!cells_->shutdown_requested() && cells_->reconnects() == seen) {
      (void)co_await waker_->wait_until(Clock::now() + 1s);
    }
  };
  asio::steady_timer limit(ex_, options_.connect_limit);
  auto result = co_await (
      ws::client_ws_connect_with_caps_inner(std::move(url), "/v1/signal", net::StreamRole::control(), options_.ws) ||
      limit.async_wait(asio::as_tuple(asio::use_awaitable)) || interrupted());
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  if (result.index() == 1) co_return net::io_fail(net::IoErrorKind::timed_out, "signalling connect timed out");
  co_return net::io_fail(net::IoErrorKind::other, "signalling connect interrupted");
}

asio::awaitable<void> MeshAgent::run(asio::any_io_executor base) {
  base_ = std::move(base);
  ex_ = co_await asio::this_coro::executor;
  waker_ = Waker::create(ex_);
  cells_->wake.attach(waker_);
  for (;;) {
    // 1. Connection attempt.
    if (cells_->shutdown_requested()) break;
    const auto resolved = options_.resolve_base(cloud_base_url_);
    std::vector<std::string> candidates{resolved.effective};
    for (const auto& c : resolved.candidates) {
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
    std::string chosen = candidates[attempt_ % candidates.size()];
    reconnect_seen_ = cells_->reconnects();
    reconnect_immediately_ = false;

    net::IoResult<ws::WsConnectResult> connected =
        proto::url::is_allowed_cloud_base_url(chosen, proto::url::LoopbackHttp::any)
            ? co_await connect(http_base_to_ws_signal(chosen))
            : net::io_fail(net::IoErrorKind::invalid_input, "CLOUD_URL_INSECURE: " + proto::cloud::redacted_url(chosen) +
                                                                 " must use https://");
    if (!connected) {
      ++attempt_;
      ++failures_;
      cells_->set_online(false);
      cells_->set_error("signal connect failed: " + connected.error().message);
      co_await wait_between_sessions();
      continue;
    }
    attempt_ = 0;
    if (!cells_->authority_confirmed.load(std::memory_order_acquire)) {
      // Compares the key the cloud states with the configured one, on every connection
      // until the cloud stated the configured key once; a mismatch is reported where it is
      // found and stays the agent's last error. The key in force never changes.
      spawn_task(base_, [](std::shared_ptr<CloudCaches> caches, std::string base,
                           std::shared_ptr<MeshAgentCells> cells) -> asio::awaitable<void> {
        cells->note_authority_check(co_await verify_cloud_authority_key(&caches->http_clients, std::move(base)));
      }(caches_, chosen, cells_));
    }
    const SessionEnd end = co_await run_session(std::move(*connected), chosen);
    if (end == SessionEnd::stop) break;
    if (end == SessionEnd::register_failed) continue;  // the 2 s pause was taken
    co_await wait_between_sessions();
  }
  // Other threads stop poking before the waker goes with this runtime.
  cells_->wake.detach();
}

// ---- writing -----------------------------------------------------------------------

asio::awaitable<net::IoResult<void>> MeshAgent::write_frame(Session& s, std::uint8_t opcode,
                                                            std::string_view payload) {
  co_return co_await ws::write_ws_frame(
      s.io->stream, opcode,
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), true);
}

asio::awaitable<net::IoResult<void>> MeshAgent::write_message(Session& s, const SignalEnvelope& message) {
  auto text = SignalEnvelope::serialize(message);
  if (!text) co_return net::io_fail(net::IoErrorKind::invalid_data, text.error());
  co_return co_await write_frame(s, ws::opcode::text, *text);
}

asio::awaitable<void> MeshAgent::write_close(Session& s, std::optional<std::chrono::milliseconds> limit) {
  // The stream's own write bound cuts a Close the peer does not take in time; the session
  // ends after it either way.
  if (limit) s.io->stream.set_timeouts(net::StreamTimeouts{.read = 0ms, .write = *limit}, ex_);
  (void)co_await write_frame(s, ws::opcode::close, {});
}

asio::awaitable<HostSignalAddrs> MeshAgent::host_addrs(const Session& s) {
  auto sources = options_.signal_sources ? options_.signal_sources() : system_host_signal_sources(caches_, nullptr);
  co_return co_await collect_host_signal_addrs(std::move(sources), start_.wan_addrs, s.registration.trp_port);
}

// ---- one session -------------------------------------------------------------------

asio::awaitable<SessionEnd> MeshAgent::run_session(ws::WsConnectResult connected, std::string chosen) {
  Session s;
  s.chosen = std::move(chosen);
  s.io = std::make_shared<SessionIo>(ex_);
  s.io->stream = std::move(connected.stream);
  s.io->stream.set_timeouts(net::StreamTimeouts{.read = 0ms, .write = options_.write_limit}, ex_);
  s.io->agent = waker_;
  s.io->reader = Waker::create(ex_);
  cells_->bytes_read.fetch_add(connected.leftover.size(), std::memory_order_acq_rel);
  if (!s.reader.feed(connected.leftover)) co_return SessionEnd::ended;

  // Registration: the start registration refreshed with the host's current facts.
  s.registration = start_;
  if (host_) {
    s.registration.targets = host_->list_targets();
    s.registration.requires_pin = host_->requires_pin();
  }
  if (s.registration.trp_port != 0) {
    auto addrs = co_await host_addrs(s);
    s.registration.lan_addrs = std::move(addrs.lan);
    s.registration.wan_addrs = std::move(addrs.wan);
  }
  if (!co_await write_message(s, envelope(sig::RegisterDevice{access_token_, s.registration}))) {
    if (!co_await sleep_unless_stopped(options_.register_retry)) co_return SessionEnd::stop;
    co_return SessionEnd::register_failed;
  }

  s.commands = std::make_shared<SignalCommandQueue>(waker_);
  s.last_read = options_.now();
  s.next_heartbeat = Clock::now() + options_.heartbeat_period;
  asio::co_spawn(ex_, read_chunks(s.io), [](const std::exception_ptr&) {});

  for (;;) {
    s.io->strand_check.check();
    Turn turn = Turn::go_on;
    if (cells_->shutdown_requested()) {
      co_await write_close(s, std::nullopt);
      cells_->set_online(false);
      co_return SessionEnd::stop;
    }
    if (cells_->reconnects() != reconnect_seen_) {
      reconnect_seen_ = cells_->reconnects();
      cells_->set_online(false);
      co_await write_close(s, kCloseLimit);
      reconnect_immediately_ = true;
      co_return SessionEnd::ended;
    }
    if (auto cmd = s.commands->try_pop()) {
      turn = co_await handle_command(s, std::move(*cmd));
    } else if (Clock::now() >= s.next_heartbeat) {
      s.next_heartbeat += options_.heartbeat_period;
      if (s.next_heartbeat < Clock::now()) s.next_heartbeat = Clock::now() + options_.heartbeat_period;
      turn = co_await heartbeat(s);
    } else if (s.io->chunk_ready) {
      s.last_read = options_.now();
      cells_->bytes_read.fetch_add(s.io->chunk, std::memory_order_acq_rel);
      const bool taken = s.reader.feed(std::span(s.io->buffer.data(), s.io->chunk)).has_value();
      s.io->chunk_ready = false;
      s.io->reader->poke();
      if (!taken) turn = Turn::end;
    } else if (s.io->read_done) {
      cells_->set_online(false);
      turn = Turn::end;
    } else {
      (void)co_await waker_->wait_until(s.next_heartbeat);
      continue;
    }
    if (turn == Turn::go_on) turn = co_await parse_frames(s);
    if (turn == Turn::stop) co_return SessionEnd::stop;
    if (turn == Turn::end) {
      cells_->set_online(false);
      // A session that stayed registered long enough starts the back-off afresh.
      if (s.registered_at && Clock::now() - *s.registered_at >= options_.retry_reset_after) failures_ = 0;
      ++failures_;
      co_return SessionEnd::ended;
    }
  }
}

asio::awaitable<Turn> MeshAgent::parse_frames(Session& s) {
  for (;;) {
    auto event = s.reader.next();
    if (!event) co_return Turn::end;  // broken framing or an oversized frame
    if (!*event) co_return Turn::go_on;
    if (auto* message = std::get_if<SignalEnvelope>(&**event)) {
      const Turn turn = co_await handle(s, std::move(*message));
      if (turn != Turn::go_on) co_return turn;
    } else if (auto* undecodable = std::get_if<SignalUndecodable>(&**event)) {
      note_undecodable(undecodable->error);
    } else if (auto* ping = std::get_if<SignalPing>(&**event)) {
      (void)co_await write_frame(s, ws::opcode::pong, ping->payload);
    } else {
      co_return Turn::end;  // the cloud's close
    }
  }
}

void MeshAgent::note_undecodable(const std::string& error) {
  ++undecodable_;
  const auto now = Clock::now();
  if (undecodable_logged_ && now - *undecodable_logged_ < kDropLogEvery) return;
  undecodable_logged_ = now;
  TAVO_LOG(log::Level::warn, kLogTarget, "dropped signalling messages that do not read",
           {log::field("dropped", undecodable_), log::field("error", error)});
}

asio::awaitable<Turn> MeshAgent::heartbeat(Session& s) {
  if (options_.now() - s.last_read > options_.stale_after) {
    cells_->set_online(false);
    co_await write_close(s, kCloseLimit);
    co_return Turn::end;
  }
  (void)co_await write_frame(s, ws::opcode::ping, {});
  ++s.heartbeat_count;
  sig::Heartbeat beat;
  beat.device_id = s.registration.device_id;
  if (host_) beat.targets = host_->list_targets();
  if (s.registration.trp_port != 0 && s.heartbeat_count % 3 == 0) {
    auto addrs = co_await host_addrs(s);
    beat.lan_addrs = std::move(addrs.lan);
    beat.wan_addrs = std::move(addrs.wan);
  }
  s.heartbeat_sent = Clock::now();
  if (!co_await write_message(s, envelope(std::move(beat)))) co_return Turn::end;
  cells_->heartbeats_sent.fetch_add(1, std::memory_order_acq_rel);
  co_return Turn::go_on;
}

// ---- messages ----------------------------------------------------------------------

asio::awaitable<Turn> MeshAgent::handle(Session& s, SignalEnvelope message) {
  auto& m = message.message;
  if (auto* registered = std::get_if<sig::Registered>(&m)) {
    co_await on_registered(s, *registered);
  } else if (std::holds_alternative<sig::HeartbeatAck>(m)) {
    cells_->set_online(true);
    if (s.heartbeat_sent && options_.on_heartbeat_ack) options_.on_heartbeat_ack(Clock::now() - *s.heartbeat_sent);
    s.heartbeat_sent.reset();
  } else if (auto* snapshot = std::get_if<sig::DirectorySnapshot>(&m)) {
    cells_->set_nodes(std::move(snapshot->nodes.entries));
  } else if (auto* open = std::get_if<sig::RelayOpen>(&m)) {
    on_relay_open(s, *open);
  } else if (auto* offer = std::get_if<sig::PunchHoleOffer>(&m)) {
    co_await on_punch_offer(s, *offer);
  } else if (auto* ready = std::get_if<sig::PunchHoleReady>(&m)) {
    auto it = s.pending_punches.find(ready->session_id);
    if (it != s.pending_punches.end()) {
      auto reply = std::move(it->second);
      s.pending_punches.erase(it);
      reply.send(std::move(ready->host_addrs));
    }
  } else if (auto* policy = std::get_if<sig::PolicyUpdated>(&m)) {
    cells_->set_policy(std::move(policy->policy));
  } else if (auto* profile = std::get_if<sig::ProfileUpdated>(&m)) {
    cells_->profile->store(std::move(profile->display_name), std::move(profile->avatar));
  } else if (auto* network = std::get_if<sig::NetworkProfileUpdated>(&m)) {
    (void)net_profile::apply_network_profile(network->network_profile, true);
  } else if (auto* migrated = std::get_if<sig::CloudEndpointMigrated>(&m)) {
    co_return co_await on_endpoint_migrated(s, *migrated);
  } else if (auto* sign_out = std::get_if<sig::RemoteAccountSignOut>(&m)) {
    if (sign_out->target_device_id == s.registration.device_id) {
      cells_->auth_expired.store(true, std::memory_order_release);
      co_await write_close(s, std::nullopt);
      co_return Turn::stop;
    }
  } else if (auto* error = std::get_if<sig::Error>(&m)) {
    if (error->code == "target_offline") co_return Turn::go_on;
    cells_->set_online(false);
    cells_->set_error(error->code + ": " + error->message);
    if (error->code == "register_denied" || error->code == "unauthorized") {
      cells_->auth_expired.store(true, std::memory_order_release);
      co_await write_close(s, std::nullopt);
      co_return Turn::stop;
    }
  }
  // The other kinds are the cloud's to receive.
  co_return Turn::go_on;
}

asio::awaitable<void> MeshAgent::on_registered(Session& s, sig::Registered& m) {
  cells_->set_online(true);
  if (!m.display_name.empty() || !m.avatar.empty()) {
    cells_->profile->store(m.display_name, m.avatar);
  } else if (auto client = CloudClient::create(&caches_->http_clients, s.chosen)) {
    // A task of its own strand on the agent's runtime (its HTTP waits race timers).
    spawn_task(base_, run_profile_sync(std::move(*client), access_token_, cells_->profile));
  }
  // The pushed profile is applied as the cloud's word; it never carries cloud URLs in.
  if (m.network_profile) (void)net_profile::apply_network_profile(*m.network_profile, true);
  // Only certificates that verify under this cloud's configured key are kept.
  if (!m.relay_nodes.entries.empty()) caches_->official_relays.store(s.chosen, m.relay_nodes.entries);
  // Keeps the round-trip table of this cloud's relays fresh for later relay sessions.
  if (auto client = CloudClient::create(&caches_->http_clients, s.chosen)) {
    (void)peek_or_warm_official_relay_rtts(caches_, *client, access_token_);
  }
  caches_->signal_brokers.register_queue(s.chosen, access_token_, s.commands);
  cells_->clear_error();
  cells_->set_policy(std::move(m.policy));
  cells_->set_nodes(std::move(m.nodes.entries));
  if (!s.registered_at) s.registered_at = Clock::now();
  co_return;
}

void MeshAgent::on_relay_open(Session& s, sig::RelayOpen& m) {
  const auto now = options_.now();
  prune(s.relay_opens, now, options_.rate_window);
  const bool rate_ok = s.relay_opens.size() < kRelayOpensPerWindow;
  const std::string token(trim_white_space(m.host_token));
  const bool token_ok = !token.empty() && m.host_token.size() <= kMaxHostToken;
  if (!is_relay_open_target_allowed(*caches_, s.chosen, m.relay_ws_url, m.is_self_hosted, m.relay_cert, local_dev_)) {
    TAVO_LOG(log::Level::warn, kLogTarget, "blocked untrusted or SSRF RelayOpen target from signaling channel",
             {log::field("relay_ws_url", proto::cloud::redacted_url(m.relay_ws_url)),
              log::field("is_self_hosted", m.is_self_hosted)});
    return;
  }
  if (!rate_ok || !token_ok || !host_) return;
  auto permit = s.permits->try_take();
  if (!permit) return;
  s.relay_opens.push_back(now);
  cells_->relay_opens_taken.fetch_add(1, std::memory_order_acq_rel);

  std::string url = m.relay_ws_url;
  url += m.relay_ws_url.find('?') != std::string::npos ? "&" : "?";
  url += "role=host&token=" + proto::url::percent_encode(token);
  if (!m.is_self_hosted && !local_dev_) caches_->net->public_relays.mark(url, Clock::now());

  std::optional<RelayReceiptContext> receipt;
  const std::string session_id(trim_white_space(m.session_id));
  if (!m.is_self_hosted && !session_id.empty()) {
    if (auto client = CloudClient::create(&caches_->http_clients, s.chosen)) {
      receipt = RelayReceiptContext{std::move(*client), access_token_, m.session_id, caches_->net};
    }
  }
  // The policy travels with the relay session's host; the host applies its own policy.
  HostRelayServe serve = [host = host_](std::string relay_url) { return host->serve_relay(std::move(relay_url)); };
  spawn_task(base_, run_host_relay_open(std::move(url), std::move(serve), std::move(permit), std::move(receipt)));
}

asio::awaitable<void> MeshAgent::on_punch_offer(Session& s, sig::PunchHoleOffer& m) {
  const auto now = options_.now();
  prune(s.punch_offers, now, options_.rate_window);
  if (s.punch_offers.size() > kPunchOffersPerWindow) {
    TAVO_LOG(log::Level::warn, kLogTarget, "rate-limited excessive PunchHoleOffer burst on signaling channel", {});
    co_return;
  }
  s.punch_offers.push_back(now);
  const auto candidates = sanitize_punch_hole_candidates(m.peer_addrs, local_dev_);
  const auto profile = net_profile::active_network_profile();

  bool udp_punched = false;
  if (profile.enable_udp_hole_punch) {
    const auto report = caches_->udp_paths->preflight.execute();
    if (report.state != preflight::UdpPreflightState::Blocked) {
      udp_punched = true;
      if (!candidates.empty()) caches_->host_mux->punch_towards(candidates);
    }
  }
  for (const auto& candidate : candidates) {
    if (candidate.starts_with("udp://")) continue;
    const auto peer = net::parse_socket_addr(candidate);
    if (!peer) continue;
    const bool allowed = peer->address().is_v4() ? profile.enable_tcp_simul_open
                                                 : profile.enable_tcp_simul_open && profile.enable_ipv6_direct;
    if (allowed) spawn_task(base_, run_tcp_simultaneous_open(*peer, s.registration.trp_port));
  }
  if (s.registration.trp_port == 0) co_return;

  std::vector<std::string> host_addrs = caches_->udp_paths->port_map.wan_addrs();
  if (udp_punched) {
    for (auto& addr : co_await caches_->host_mux->discover_wan_udp_addrs(75ms, false)) {
      if (std::find(host_addrs.begin(), host_addrs.end(), addr) == host_addrs.end()) host_addrs.push_back(std::move(addr));
    }
  }
  (void)co_await write_message(s, envelope(sig::PunchHoleReady{m.controller_device_id, m.session_id, std::move(host_addrs)}));
}

asio::awaitable<Turn> MeshAgent::on_endpoint_migrated(Session& s, const sig::CloudEndpointMigrated& m) {
  const bool local = is_local_development_cloud(s.chosen);
  auto applied = net_profile::apply_verified_endpoint_directive(m.directive, local);
  if (!applied) {
    TAVO_LOG(log::Level::warn, kLogTarget,
             "rejected CloudEndpointMigrated directive: failed offline Ed25519 root authority verification",
             {log::field("primary", m.directive.primary_cloud_base_url)});
    co_return Turn::go_on;
  }
  const std::string primary = trim_trailing_slashes(m.directive.primary_cloud_base_url);
  if (!primary.empty() && primary != s.chosen) {
    // The cloud moved: the next connection resolves the new base URL at once.
    reconnect_immediately_ = true;
    co_await write_close(s, kCloseLimit);
    co_return Turn::end;
  }
  co_return Turn::go_on;
}

// ---- commands ----------------------------------------------------------------------

asio::awaitable<Turn> MeshAgent::handle_command(Session& s, SignalBrokerCmd cmd) {
  if (auto* punch = std::get_if<SignalBrokerCmd::PunchHole>(&cmd.command)) {
    sig::PunchHoleRequest request{punch->target_device_id, punch->session_id, punch->controller_addrs};
    if (!s.pending_punches.contains(punch->session_id) && s.pending_punches.size() >= kMaxPendingPunches) {
      if (punch->reply) punch->reply->send(fail(std::string(kSignalBusy)));
      co_return Turn::go_on;
    }
    if (punch->reply) s.pending_punches.insert_or_assign(punch->session_id, std::move(*punch->reply));
    if (!co_await write_message(s, envelope(std::move(request)))) {
      auto it = s.pending_punches.find(punch->session_id);
      if (it != s.pending_punches.end()) {
        auto reply = std::move(it->second);
        s.pending_punches.erase(it);
        reply.send(fail(std::string(kSignalWriteFailed)));
      }
      co_return Turn::end;
    }
    co_return Turn::go_on;
  }
  auto& bridge = std::get<SignalBrokerCmd::SelfHostedBridge>(cmd.command);
  auto written = co_await write_message(
      s, envelope(sig::EphemeralSelfHostedBridge{bridge.target_device_id, bridge.session_id, bridge.relay_ws_url,
                                                 bridge.host_token}));
  if (bridge.reply) {
    if (written) bridge.reply->send(Result<void>{});
    else bridge.reply->send(fail(written.error().message));
  }
  co_return written ? Turn::go_on : Turn::end;
}

}  // namespace

CloudMeshHandle spawn_cloud_mesh_agent(std::shared_ptr<CloudCaches> caches, std::string cloud_base_url,
                                       std::string access_token, proto::cloud::MeshDeviceRegistration registration,
                                       std::optional<json::RawJson> initial_policy,
                                       std::shared_ptr<MeshHostHooks> host, MeshAgentOptions options) {
  auto cells = std::make_shared<MeshAgentCells>();
  cells->policy = std::move(initial_policy);
  if (!caches) {
    // A program fault: an agent without the program's caches would serve no requester.
    cells->set_error(std::string(kNoCloudCaches));
    cells->stopped.store(true, std::memory_order_release);
    return CloudMeshHandle(std::move(cells));
  }
  auto agent = std::make_shared<MeshAgent>(std::move(caches), std::move(cloud_base_url), std::move(access_token),
                                           std::move(registration), std::move(host), std::move(options), cells);
  spawn_detached("tavo-cloud-signal", [](std::shared_ptr<MeshAgent> a) -> asio::awaitable<void> {
    auto base = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(base), a->run(base), asio::use_awaitable);
  }(std::move(agent)));
  return CloudMeshHandle(std::move(cells));
}

}  // namespace tavo::remote::cloud
