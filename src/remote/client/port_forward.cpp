// The forwards of a session: opening (checks, listener, record, limits), the accept loop
// with its lifetime, listing, closing and pruning.

#include "remote/client/port_forward.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_codes.hpp"
#include "base/fresh_strand.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/client/forwarding.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::client {

namespace ip = boost::asio::ip;
using detail::ClientForwarding;
using detail::LocalForwardState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBindRefused =
    "INVALID_ARGUMENT: local port forward bind_ip must be a loopback address (127.0.0.1 or ::1)";
constexpr std::string_view kLimitReached = "SESSION_LIMIT: maximum concurrent local port forwards (16) reached";

std::uint64_t wall_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(now_epoch_ms(), 0)); }

std::string endpoint_text(const ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A host's refusal of a stream by its rules, which it gives every connection of the forward:
// a scope or switch, a blocked destination, a platform without forwards, a request it does
// not take. A busy host, a locked screen or a service that does not answer may pass later.
bool refused_for_every_connection(std::string_view why) {
  constexpr std::string_view kRuleCodes[] = {"scope_denied",          "TERMINAL_DISABLED", "MCP_SCOPE_DENIED",
                                             "PLATFORM_CAP_UNSUPPORTED", "CAPABILITY_UNSUPPORTED",
                                             "E2EE_REQUIRED",        "INVALID_ARGUMENT"};
  for (const std::string_view code : leading_error_codes(why)) {
    if (ascii_lower(code).starts_with("perm_")) return true;
    for (const std::string_view rule : kRuleCodes) {
      if (ascii_iequals(code, rule)) return true;
    }
  }
  return false;
}

// The executor beneath the caller's strand: every forward and stream gets a strand of its
// own on it, so they do not queue behind each other or behind the caller.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (Runtime* rt = Runtime::current()) return rt->executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// The accept loop's monotonic deadline; none when the lifetime does not fit the clock.
std::optional<Clock::time_point> lifetime_deadline(std::optional<std::uint64_t> ttl_secs) {
  if (!ttl_secs || *ttl_secs == 0) return std::nullopt;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (*ttl_secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(*ttl_secs));
}

}  // namespace

// ---- The record -------------------------------------------------------------------------

namespace detail {

LocalPortForwardInfo LocalForwardState::snapshot() {
  LocalPortForwardInfo info;
  info.tunnel_id = tunnel_id;
  info.host_id = host_id;
  info.target_id = target_id;
  info.local_addr = local_addr;
  info.local_port = local_port;
  info.remote_host = remote_host;
  info.remote_port = remote_port;
  info.label = label;
  info.active_streams = active_streams.load(std::memory_order_relaxed);
  info.total_connections = total_connections.load(std::memory_order_relaxed);
  info.bytes_tx = bytes_tx.load(std::memory_order_relaxed);
  info.bytes_rx = bytes_rx.load(std::memory_order_relaxed);
  info.created_at_ms = created_at_ms;
  info.expires_at_ms = expires_at_ms;
  info.failed = failed.load(std::memory_order_acquire);
  std::lock_guard lock(last_error_lock);
  info.last_error = last_error;
  return info;
}

bool LocalForwardState::closed_or_expired(std::uint64_t now_ms) const {
  return (close_signal.value() && !failed.load(std::memory_order_acquire)) || (expires_at_ms && now_ms >= *expires_at_ms);
}

// ---- The forward table ------------------------------------------------------------------

std::shared_ptr<ClientForwarding> ClientForwarding::of(TrpRemoteClient& session) {
  auto sink = session.tunnel_sink_or_install(
      [&] { return std::make_shared<ClientForwarding>(session.shared_from_this()); });
  return std::dynamic_pointer_cast<ClientForwarding>(sink);
}

std::shared_ptr<ClientForwarding> ClientForwarding::find(const TrpRemoteClient& session) {
  return std::dynamic_pointer_cast<ClientForwarding>(session.tunnel_sink());
}

std::size_t ClientForwarding::prune(std::uint64_t now_ms) {
  std::vector<std::shared_ptr<LocalForwardState>> removed;
  std::size_t left = 0;
  {
    std::lock_guard lock(forwards_lock_);
    std::erase_if(forwards_, [&](const auto& kv) {
      if (!kv.second->closed_or_expired(now_ms)) return false;
      removed.push_back(kv.second);
      return true;
    });
    left = forwards_.size();
  }
  for (const auto& fwd : removed) close_forward_state_streams(*fwd);
  return left;
}

bool ClientForwarding::insert(const std::shared_ptr<LocalForwardState>& fwd, std::uint64_t now_ms) {
  std::vector<std::shared_ptr<LocalForwardState>> removed;
  bool inserted = false;
  {
    std::lock_guard lock(forwards_lock_);
    std::erase_if(forwards_, [&](const auto& kv) {
      if (!kv.second->closed_or_expired(now_ms)) return false;
      removed.push_back(kv.second);
      return true;
    });
    if (forwards_.size() < kMaxForwardsPerSession) {
      forwards_[fwd->tunnel_id] = fwd;
      inserted = true;
    }
  }
  for (const auto& old : removed) close_forward_state_streams(*old);
  return inserted;
}

std::vector<std::shared_ptr<LocalForwardState>> ClientForwarding::forwards() const {
  std::vector<std::shared_ptr<LocalForwardState>> out;
  std::lock_guard lock(forwards_lock_);
  out.reserve(forwards_.size());
  for (const auto& kv : forwards_) out.push_back(kv.second);
  return out;
}

std::size_t ClientForwarding::close(const std::optional<std::string>& tunnel_id) {
  std::vector<std::shared_ptr<LocalForwardState>> closing;
  {
    std::lock_guard lock(forwards_lock_);
    if (tunnel_id) {
      if (auto it = forwards_.find(*tunnel_id); it != forwards_.end()) {
        closing.push_back(std::move(it->second));
        forwards_.erase(it);
      }
    } else {
      for (auto& kv : forwards_) closing.push_back(std::move(kv.second));
      forwards_.clear();
    }
  }
  for (const auto& fwd : closing) close_forward_state_streams(*fwd);  // raises its close signal
  return closing.size();
}

void ClientForwarding::close_forward(const std::shared_ptr<LocalForwardState>& fwd) {
  if (!fwd->failed.load(std::memory_order_acquire)) {
    std::lock_guard lock(forwards_lock_);
    if (auto it = forwards_.find(fwd->tunnel_id); it != forwards_.end() && it->second == fwd) forwards_.erase(it);
  }
  close_forward_state_streams(*fwd);
}

void ClientForwarding::note_stream_refused(const std::shared_ptr<LocalForwardState>& fwd, std::string why) {
  const bool every_connection = refused_for_every_connection(why);
  {
    std::lock_guard lock(fwd->last_error_lock);
    fwd->last_error = std::move(why);
  }
  if (!every_connection || fwd->close_signal.value()) return;
  fwd->failed.store(true, std::memory_order_release);
  close_forward_state_streams(*fwd);  // the accept loop ends with the signal
}

void ClientForwarding::on_session_end() {
  // The session is no longer connected: the forwards close without telling the host.
  (void)close(std::nullopt);
  abort_all_tunnel_streams();
}

// ---- The accept loop --------------------------------------------------------------------

asio::awaitable<void> ClientForwarding::accept_loop(std::shared_ptr<ClientForwarding> self,
                                                    asio::any_io_executor streams_on, ip::tcp::acceptor acceptor,
                                                    std::optional<Clock::time_point> deadline,
                                                    DisconnectReceiver disconnect,
                                                    std::shared_ptr<LocalForwardState> fwd) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  auto waker = Waker::create(strand);
  auto on_disconnect = disconnect.subscribe(waker);
  auto on_close = fwd->close_signal.subscribe(waker);
  const auto wake_at = deadline.value_or(Clock::time_point::max());

  for (;;) {
    // In this order: the session's end, the forward's close, its lifetime, a connection.
    if (disconnect.is_disconnected() || fwd->close_signal.value()) break;
    if (deadline && Clock::now() >= *deadline) break;
    auto raced = co_await (acceptor.async_accept(use_nothrow) ||
                           waker->wait_until(wake_at));
    if (raced.index() == 1) continue;
    auto [ec, connection] = std::move(std::get<0>(raced));
    if (ec) break;
    // A close that came with the connection wins over it.
    if (disconnect.is_disconnected() || fwd->close_signal.value()) break;
    auto session = self->session();
    if (!session || !session->is_connected()) break;  // the connection is dropped with the loop
    if (self->stream_count() >= kMaxStreamsPerSession) continue;  // closed at once; keep listening
    boost::system::error_code ignored;
    connection.set_option(ip::tcp::no_delay(true), ignored);
    const std::uint32_t id = session->next_stream_id();
    // The stream's pumps and the reader's handlers share its state: a strand of its own.
    asio::co_spawn(fresh_strand(streams_on),
                   bridge_client_tunnel_stream(self, std::move(session), fwd, id, std::move(connection)),
                   asio::detached);
  }
  self->close_forward(fwd);
  boost::system::error_code ignored;
  acceptor.close(ignored);  // the port is free again
}

}  // namespace detail

// ---- The interface ----------------------------------------------------------------------

std::expected<ip::address, BindIpRefusal> read_loopback_bind_ip(std::string_view text) {
  using Kind = BindIpRefusal::Kind;
  // The address parser reads a C string: a NUL would end the text there, so that
  // "127.0.0.1\0anything" read as loopback; and a trim would take a tab or a line break off
  // an end unseen. No address holds a control character.
  if (auto control = first_control_character(text)) {
    return std::unexpected(BindIpRefusal{Kind::control_character, *control});
  }
  std::string_view t = trim_white_space(text);
  if (t.empty()) return ip::address(ip::address_v4::loopback());
  // Brackets hold an IPv6 address as it is written, nothing else: "[]" is no address and
  // "[ ::1 ]" none written. A zone names an interface, which a loopback listener has none
  // of; the parser would drop an unknown one and read what is left.
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') {
    t = t.substr(1, t.size() - 2);
    if (t.empty()) return std::unexpected(BindIpRefusal{Kind::not_an_address});
  }
  if (t.find_first_of("[]% ") != std::string_view::npos || t.size() != trim_white_space(t).size())
    return std::unexpected(BindIpRefusal{Kind::not_an_address});
  if (ascii_iequals(t, "localhost")) return ip::address(ip::address_v4::loopback());
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(t), ec);
  if (ec) return std::unexpected(BindIpRefusal{Kind::not_an_address});
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  if (addr.is_v4() ? (addr.to_v4().to_uint() >> 24) == 127 : addr.to_v6() == ip::address_v6::loopback()) {
    return addr;
  }
  return std::unexpected(BindIpRefusal{Kind::not_loopback});
}

Result<ip::address> parse_loopback_forward_bind_ip(std::string_view text) {
  auto read = read_loopback_bind_ip(text);
  if (read) return *read;
  if (read.error().kind == BindIpRefusal::Kind::control_character) {
    const ControlCharacter& c = read.error().control;
    return fail("INVALID_ARGUMENT: local port forward bind_ip holds the control character " + c.name() + " at byte " +
                std::to_string(c.offset));
  }
  return fail(std::string(kBindRefused));
}

asio::awaitable<Result<LocalPortForwardInfo>> open_local_port_forward_with_origin(TrpRemoteClient& client,
                                                                                 LocalForwardRequest request) {
  if (!client.is_connected()) co_return fail("SESSION_LOST: remote peer disconnected");
  if (!client.is_e2ee()) {
    co_return fail("E2EE_REQUIRED: TCP port forwarding requires an end-to-end encrypted TRP session");
  }
  const std::string remote_host(trim_white_space(request.remote_host));
  if (remote_host.empty() || request.remote_port == 0) {
    co_return fail("INVALID_ARGUMENT: remote_host must be non-empty and remote_port must be in 1..=65535");
  }
  TRY_CO(const ip::address bind_addr, parse_loopback_forward_bind_ip(request.bind_ip));
  auto forwarding = ClientForwarding::of(client);
  if (!forwarding) co_return fail("SESSION_LOST: remote peer disconnected");
  if (forwarding->prune(wall_ms()) >= detail::kMaxForwardsPerSession) co_return fail(std::string(kLimitReached));

  std::string target(trim_white_space(request.target_id));
  if (target.empty()) {
    const auto targets = client.cached_targets();
    target = targets.empty() ? "primary" : targets.front().id;
  }

  const auto executor = base_executor(co_await asio::this_coro::executor);
  const ip::tcp::endpoint requested(bind_addr, request.local_port);
  ip::tcp::acceptor acceptor(fresh_strand(executor));
  boost::system::error_code ec;
  acceptor.open(requested.protocol(), ec);
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(requested, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return fail("IO_ERROR: failed to bind local TCP forward listener " + endpoint_text(requested) + ": " +
                   ec.message());
  }
  const ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return fail("IO_ERROR: local_addr failed: " + ec.message());

  auto fwd = std::make_shared<LocalForwardState>();
  fwd->tunnel_id = "fwd-" + uuid_simple(random_uuid_v4()).substr(0, 10);
  fwd->host_id = client.host_id();
  fwd->target_id = std::move(target);
  fwd->local_addr = endpoint_text(bound);
  fwd->local_port = bound.port();
  fwd->remote_host = remote_host;
  fwd->remote_port = request.remote_port;
  fwd->mcp_origin = request.mcp_origin;
  fwd->open_limit_secs = request.open_limit_secs;
  if (request.label) {
    std::string label(trim_white_space(*request.label));
    if (!label.empty()) fwd->label = std::move(label);
  }
  fwd->created_at_ms = wall_ms();
  if (request.ttl_secs && *request.ttl_secs != 0) {
    const std::uint64_t ttl_ms = *request.ttl_secs > UINT64_MAX / 1000 ? UINT64_MAX : *request.ttl_secs * 1000;
    fwd->expires_at_ms = saturating_add(fwd->created_at_ms, ttl_ms);
  }
  LocalPortForwardInfo info = fwd->snapshot();
  if (!forwarding->insert(fwd, fwd->created_at_ms)) co_return fail(std::string(kLimitReached));

  auto loop_strand = acceptor.get_executor();
  asio::co_spawn(loop_strand,
                 ClientForwarding::accept_loop(forwarding, executor, std::move(acceptor),
                                               lifetime_deadline(request.ttl_secs), client.subscribe_disconnect(),
                                               fwd),
                 asio::detached);
  co_return info;
}

std::vector<LocalPortForwardInfo> list_local_port_forwards(const TrpRemoteClient& client) {
  std::vector<LocalPortForwardInfo> out;
  auto forwarding = ClientForwarding::find(client);
  if (!forwarding) return out;
  for (const auto& fwd : forwarding->forwards()) out.push_back(fwd->snapshot());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at_ms, a.tunnel_id) < std::tie(b.created_at_ms, b.tunnel_id);
  });
  return out;
}

std::size_t close_local_port_forward(TrpRemoteClient& client, std::optional<std::string_view> tunnel_id) {
  auto forwarding = ClientForwarding::find(client);
  if (!forwarding) return 0;
  std::optional<std::string> id;
  if (tunnel_id) {
    std::string trimmed(trim_white_space(*tunnel_id));
    if (!trimmed.empty()) id = std::move(trimmed);
  }
  return forwarding->close(id);
}

std::size_t prune_closed_or_expired_local_forwards(TrpRemoteClient& client, std::uint64_t now_ms) {
  auto forwarding = ClientForwarding::find(client);
  return forwarding ? forwarding->prune(now_ms) : 0;
}

}  // namespace tavo::remote::client
