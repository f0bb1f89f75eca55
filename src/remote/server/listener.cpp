#include "remote/server/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/fresh_strand.hpp"
#include "base/strand_check.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/tcp_dial.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/port_mapper.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_stream/acceptor.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

constexpr int kBacklog = 512;
constexpr auto kAcceptBackoff = 100ms;
constexpr auto kDrainConnections = 15s;
// Unacknowledged bytes this old end a session's connection: a peer that vanished is
// noticed by the kernel even while the host only writes.
constexpr unsigned kTcpUserTimeoutMs = 20'000;

std::string errno_text(int e) { return std::strerror(e); }

Result<UniqueFd> tuned_listener(const sockaddr* addr, socklen_t len, int family, bool tune) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_text(errno));
  if (tune) {
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // Set once here instead of on every connection: accepted sockets inherit them.
  net::configure_low_latency_tcp(fd.get());
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs, sizeof kTcpUserTimeoutMs);
  if (::bind(fd.get(), addr, len) != 0) return fail(errno_text(errno));
  if (::listen(fd.get(), tune ? kBacklog : SOMAXCONN) != 0) return fail(errno_text(errno));
  return fd;
}

Result<UniqueFd> bind_listener(std::string_view bind_host, std::uint16_t port) {
  const std::string host(bind_host);
  boost::system::error_code ec;
  const auto address = ip::make_address(host, ec);
  if (!ec) {
    const tcp::endpoint ep(address, port);
    if (auto fd = tuned_listener(ep.data(), static_cast<socklen_t>(ep.size()), address.is_v6() ? AF_INET6 : AF_INET, true))
      return fd;
  }
  const std::string text =
      !ec && address.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  // The plain way: names resolved, default backlog.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0)
    return fail(fmt::format("failed to bind TRP server on {}: {}", text, ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = tuned_listener(a->ai_addr, a->ai_addrlen, a->ai_family, false);
    if (fd) {
      ::freeaddrinfo(found);
      return fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(found);
  return fail(fmt::format("failed to bind TRP server on {}: {}", text, last));
}

Result<tcp::endpoint> local_endpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail("local_addr error: " + errno_text(errno));
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, sizeof ss));
  ep.resize(len);
  return ep;
}

Result<void> set_listener_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("set_listener_nonblocking error: " + errno_text(errno));
  return {};
}

bool lan_peer(const ip::address& a, const HostServerOptions& options) {
  return a.is_loopback() || net::is_private_lan_ip(a, options.net_caches->lan_prefixes);
}

// The upgrade-stage permit of one TCP connection. The connection's task lets it go when the
// upgrade ends; the accept loop lets it go sooner when it finds the connection already reset
// (the losers of a controller's parallel dials are reset at once, but their tasks may not
// have run yet, and a full stage would refuse the winner of the same connect).
class UpgradeHold {
 public:
  UpgradeHold(SourceLimiter::Permit permit, int fd) : permit_(std::move(permit)), fd_(fd) {}

  void release() {
    std::lock_guard guard(mu_);
    permit_.release();
  }

  /// Lets the permit go when the connection was reset or closed by its peer.
  void release_if_gone() {
    std::lock_guard guard(mu_);
    if (!permit_) return;
    // The descriptor may already be closed by the task (and its number reused): the task is
    // then ending, and letting its permit go a moment early changes nothing.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) permit_.release();
  }

 private:
  std::mutex mu_;
  SourceLimiter::Permit permit_;
  int fd_;
};

struct Listener : std::enable_shared_from_this<Listener> {
  HostServerShared host;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::shared_ptr<udp_fast::HostUdpMux> udp;
  std::shared_ptr<Waker> waker;
  std::atomic<std::size_t> live{0};  // connection tasks still running
  std::vector<std::weak_ptr<UpgradeHold>> upgrading;  // the listener's strand only
  StrandCheck strand_check;                           // bound to the listener's strand
};

// A permit for a new TCP connection; with none free, the permits of connections already
// gone are taken back first.
std::shared_ptr<UpgradeHold> hold_upgrade_permit(Listener& l, int fd) {
  l.strand_check.check();
  auto permit = l.host.admission->upgrading->try_acquire(std::nullopt);
  if (!permit) {
    std::erase_if(l.upgrading, [](const std::weak_ptr<UpgradeHold>& w) { return w.expired(); });
    for (auto& w : l.upgrading) {
      if (auto hold = w.lock()) hold->release_if_gone();
    }
    permit = l.host.admission->upgrading->try_acquire(std::nullopt);
  }
  if (!permit) return nullptr;
  auto hold = std::make_shared<UpgradeHold>(std::move(*permit), fd);
  std::erase_if(l.upgrading, [](const std::weak_ptr<UpgradeHold>& w) { return w.expired(); });
  l.upgrading.push_back(hold);
  return hold;
}

// Counts a connection task for the listener, which outlives its connections.
struct LiveConnection {
  explicit LiveConnection(std::shared_ptr<Listener> l) : l_(std::move(l)) { l_->live.fetch_add(1); }
  LiveConnection(LiveConnection&& o) noexcept : l_(std::move(o.l_)) {}
  ~LiveConnection() {
    if (!l_) return;
    l_->live.fetch_sub(1);
    l_->waker->poke();
  }
  std::shared_ptr<Listener> l_;
};

asio::awaitable<void> serve_upgraded(ws::AcceptedWsUpgrade up, PeerAddress peer, bool lan,
                                     std::optional<ip::udp::endpoint> udp_peer,
                                     std::shared_ptr<udp_fast::HostUdpMux> udp, HostServerShared host) {
  auto permit = host.admission->unauthenticated->try_acquire(peer);
  if (!permit) {
    up.stream.abort();  // too many unauthenticated connections from here, or in all
    co_return;
  }
  HostConnection c;
  c.stream = std::move(up.stream);
  c.leftover = std::move(up.leftover);
  c.peer = peer;
  c.lan_peer = lan;
  c.udp = std::move(udp);
  c.udp_peer = udp_peer;
  c.unauthenticated_permit = std::move(permit);
  (void)co_await serve_trp_ws_stream(std::move(c), std::move(host));
}

asio::awaitable<void> handle_trp_connection(tcp::socket socket, std::shared_ptr<UpgradeHold> upgrading,
                                            std::shared_ptr<udp_fast::HostUdpMux> udp, HostServerShared host,
                                            LiveConnection) {
  try {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) co_return;
    const ip::address peer = remote.address();
    // The socket options came with the socket from the listener.
    auto up = co_await with_timeout(
        ws::accept_ws_upgrade_stream(net::make_tcp_stream(std::move(socket), net::StreamRole::control()),
                                     ws::kUpgradeLineTimeout, check_trp_upgrade),
        host.options->timings.upgrade, net::IoError{net::IoErrorKind::timed_out, "pre-auth WS upgrade timeout"});
    upgrading->release();  // the pool covers the upgrade only
    if (!up) co_return;
    const bool lan = lan_peer(peer, *host.options);
    co_await serve_upgraded(std::move(*up), peer, lan, std::nullopt, std::move(udp), std::move(host));
  } catch (...) {
    // A connection's end is never reported.
  }
}

asio::awaitable<void> handle_trp_udp_stream_connection(net::WsStream stream, ip::udp::endpoint from,
                                                       SourceLimiter::Permit upgrading,
                                                       std::shared_ptr<udp_fast::HostUdpMux> udp, HostServerShared host,
                                                       LiveConnection) {
  try {
    auto up = co_await with_timeout(ws::accept_ws_upgrade_stream(std::move(stream), ws::kUpgradeLineTimeout, check_trp_upgrade),
                                    host.options->timings.upgrade,
                                    net::IoError{net::IoErrorKind::timed_out, "pre-auth WS upgrade timeout"});
    upgrading.release();
    if (!up) co_return;
    const ip::address peer = from.address();
    const bool lan = lan_peer(peer, *host.options);
    co_await serve_upgraded(std::move(*up), peer, lan, from, std::move(udp), std::move(host));
  } catch (...) {
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (l->host.shutdown->value() || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      co_await sleep_for(kAcceptBackoff);
      continue;
    }
    boost::system::error_code gone;
    (void)socket.remote_endpoint(gone);
    if (gone) continue;  // reset before it was accepted (a dial that lost its race): no permit
    auto hold = hold_upgrade_permit(*l, socket.native_handle());
    if (!hold) {
      boost::system::error_code ignored;
      socket.close(ignored);  // eight connections are already in the upgrade stage
      continue;
    }
    auto ex = fresh_strand(acceptor.get_executor());
    asio::co_spawn(ex,
                   handle_trp_connection(std::move(socket), std::move(hold), l->udp, l->host,
                                         LiveConnection(l)),
                   asio::detached);
  }
}

asio::awaitable<void> accept_streams(std::shared_ptr<Listener> l,
                                     std::shared_ptr<udp_stream::AcceptedStreams> streams) {
  for (;;) {
    auto accepted = co_await streams->receive();
    if (!accepted || l->host.shutdown->value()) co_return;
    auto permit = l->host.admission->upgrading->try_acquire(std::nullopt);
    if (!permit) continue;  // the stream closes as it is dropped
    net::WsStream stream(std::move(accepted->stream), net::StreamRole::control());
    asio::co_spawn(fresh_strand(co_await asio::this_coro::executor),
                   handle_trp_udp_stream_connection(std::move(stream), accepted->source, std::move(*permit), l->udp,
                                                    l->host, LiveConnection(l)),
                   asio::detached);
  }
}

// Runs on one strand: the acceptors, the UDP multiplexer's slot and the stop watch.
asio::awaitable<void> listener_body(UniqueFd primary, UniqueFd secondary, tcp::endpoint bound, HostServerShared host) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<Listener>();
  l->strand_check = StrandCheck(ex, "the host's listener");
  l->host = host;
  l->waker = Waker::create(ex);
  auto adopt = [&](UniqueFd& fd, const tcp::endpoint& ep) -> bool {
    auto a = std::make_unique<tcp::acceptor>(ex);
    boost::system::error_code ec;
    a->assign(ep.protocol(), fd.get(), ec);
    if (ec) return false;
    fd.release();
    l->acceptors.push_back(std::move(a));
    return true;
  };
  if (!adopt(primary, bound)) co_return;
  if (secondary.valid()) (void)adopt(secondary, tcp::endpoint(ip::address_v6::any(), bound.port()));

  std::shared_ptr<udp_stream::AcceptedStreams> streams;
  if (host.options->bind_udp) {
    // Without it the host still serves TCP: no fast path, no streams over UDP.
    if (auto bound_udp = udp_fast::HostUdpMux::bind_matching_with_streams(ex, bound.address(), bound.port())) {
      l->udp = std::move(bound_udp->mux);
      streams = std::move(bound_udp->streams);
      if (host.options->host_mux) host.options->host_mux->adopt(l->udp);
    }
  }
  for (auto& a : l->acceptors) asio::co_spawn(ex, accept_loop(l, *a), asio::detached);
  if (streams) asio::co_spawn(ex, accept_streams(l, streams), asio::detached);

  auto stop_watch = host.shutdown->subscribe(l->waker);
  while (!host.shutdown->value()) co_await l->waker->wait_until(SteadyClock::now() + 1s);
  for (auto& a : l->acceptors) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  if (streams) streams->close();
  if (l->udp) l->udp->close();
  l->udp.reset();
  // Admitted connections see the same stop and close on their own; the runtime under them
  // must live until they have (on its own thread it ends with this task).
  const auto until = SteadyClock::now() + kDrainConnections;
  while (l->live.load() != 0 && SteadyClock::now() < until) co_await l->waker->wait_until(until);
}

asio::awaitable<void> run_listener(UniqueFd primary, UniqueFd secondary, tcp::endpoint bound, HostServerShared host) {
  auto strand = fresh_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, listener_body(std::move(primary), std::move(secondary), bound, std::move(host)),
                          asio::use_awaitable);
}

std::shared_ptr<AdmissionControl> relay_admission() {
  static const auto a = AdmissionControl::create(PreAuthLimits{});
  return a;
}

}  // namespace

std::optional<std::string_view> check_trp_upgrade(const ws::WsUpgradeRequest& request) {
  if (request.origin) return ws::kUpgrade403;  // a web page, not a controller
  std::string_view path = request.path;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path != "/trp") return ws::kUpgrade404;
  return std::nullopt;
}

Result<std::uint16_t> spawn_trp_host_server(std::string_view bind_host, std::uint16_t port, HostServices services,
                                            std::shared_ptr<WatchFlag> shutdown, HostServerOptions options) {
  TRY(UniqueFd primary, bind_listener(bind_host, port));
  TRY(const tcp::endpoint bound, local_endpoint(primary.get()));
  TRY_VOID(set_listener_nonblocking(primary.get()));
  UniqueFd secondary;
  if (bound.address().is_v4() && bound.address().to_v4().is_unspecified()) {
    const tcp::endpoint twin(ip::address_v6::any(), bound.port());
    if (auto fd = tuned_listener(twin.data(), static_cast<socklen_t>(twin.size()), AF_INET6, true);
        fd && set_listener_nonblocking(fd->get()))
      secondary = std::move(*fd);
  }
  HostServerShared host;
  host.guard = services.security->auth_guard();
  host.services = std::move(services);
  host.shutdown = shutdown ? std::move(shutdown) : std::make_shared<WatchFlag>();
  host.admission = AdmissionControl::create(options.limits);
  const bool loopback = bound.address().is_loopback();
  if (!loopback && bound.port() != 0) {
    if (options.start_port_mapper) {
      options.start_port_mapper(bound.port(), host.shutdown);
    } else {
      portmap::spawn_router_port_mapper(bound.port(), host.shutdown, net_profile::shared_net_profile_store(),
                                        std::shared_ptr<portmap::PortMapState>(options.udp_paths,
                                                                               &options.udp_paths->port_map));
    }
  }
  host.options = std::make_shared<const HostServerOptions>(std::move(options));
  spawn_detached("tavo-trp-server", run_listener(std::move(primary), std::move(secondary), bound, std::move(host)));
  return bound.port();
}

asio::awaitable<Result<void>> connect_host_to_relay_ws_with_paired_notify(
    std::optional<OneShot<bool>::Sender> paired, std::string relay_url, HostServices services,
    std::optional<RelayContext> relay_context, std::shared_ptr<const HostServerOptions> options,
    std::shared_ptr<WatchFlag> shutdown) {
  if (!options) options = std::make_shared<const HostServerOptions>();
  ws::WsClientOptions dial_options;
  dial_options.dial.caches = options->net_caches;
  auto dialed =
      co_await ws::client_ws_connect_with_caps(relay_url, "/", net::StreamRole::relay_leg(), std::move(dial_options));
  if (!dialed) co_return fail("failed to dial relay tunnel: " + dialed.error().message);
  HostServerShared host;
  host.guard = services.security->auth_guard();
  host.services = std::move(services);
  host.shutdown = shutdown ? std::move(shutdown) : std::make_shared<WatchFlag>();
  host.options = options;
  host.admission = relay_admission();
  HostConnection c;
  c.stream = std::move(dialed->stream);
  c.leftover = std::move(dialed->leftover);
  c.relayed = true;
  c.paired_notify = std::move(paired);
  c.relay_context = std::move(relay_context);
  if (c.relay_context && !c.relay_context->caps) c.relay_context->caps = dialed->relay_caps;
  if (options->profile().enable_relay_udp) {
    if (options->connect_relay_udp) {
      c.udp = options->connect_relay_udp(relay_url);
    } else {
      // The relay's own UDP leg; its name resolves off the workers.
      auto leg = udp_fast::connect_relay_outbound(co_await asio::this_coro::executor, relay_url, options->net_caches);
      c.udp = co_await std::move(leg);
    }
  }
  c.unauthenticated_permit = host.admission->unauthenticated->try_acquire(std::nullopt);
  if (!c.unauthenticated_permit) {
    c.stream.abort();
    co_return fail("relay TRP session ended: too many unauthenticated relay legs");
  }
  // The relay's own UDP leg ends with the session it was opened for.
  const auto own_leg = options->connect_relay_udp ? nullptr : c.udp;
  auto served = co_await serve_trp_ws_stream(std::move(c), std::move(host));
  if (own_leg) own_leg->close();
  if (!served) co_return fail("relay TRP session ended: " + served.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connect_host_to_relay_ws(std::string relay_url, HostServices services,
                                                       std::optional<RelayContext> relay_context,
                                                       std::shared_ptr<const HostServerOptions> options,
                                                       std::shared_ptr<WatchFlag> shutdown) {
  co_return co_await connect_host_to_relay_ws_with_paired_notify(std::nullopt, std::move(relay_url),
                                                                 std::move(services), std::move(relay_context),
                                                                 std::move(options), std::move(shutdown));
}

}  // namespace tavo::remote::server
