#include "remote/net/tcp_dial.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "diag/diag_log.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/task_group.hpp"

namespace tavo::remote::net {
namespace {

constexpr int kTosAf41 = 0x88;
constexpr int kKeepIdleSeconds = 15;
constexpr int kKeepIntervalSeconds = 5;
constexpr std::string_view kBypassTarget = "net.tun_bypass";

void set_int_option(int fd, int level, int name, int value) noexcept {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

void set_buffers(TcpSocket& s) noexcept {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::send_buffer_size(kTunedSocketBuffer), ec);
  s.set_option(asio::socket_base::receive_buffer_size(kTunedSocketBuffer), ec);
}

std::string endpoint_text(const TcpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string bind_text(const InterfaceBind& b) {
  return fmt::format("({}, {})", b.addr.to_string(),
                     b.if_index ? fmt::format("Some({})", *b.if_index) : std::string("None"));
}

asio::awaitable<IoResult<TcpSocket>> connect_socket(TcpSocket s, TcpEndpoint ep) {
  auto [ec] = co_await s.async_connect(ep, use_nothrow);
  if (ec) {
    // A connect abandoned by a race may already be established in the kernel: reset it
    // like any other loser rather than let it end with an orderly close.
    abort_losing_tcp_stream(s);
    co_return io_fail(ec);
  }
  co_return std::move(s);
}

/// The runtime's connect of a fresh socket with default options.
asio::awaitable<IoResult<TcpSocket>> plain_connect(asio::any_io_executor ex, TcpEndpoint ep) {
  co_return co_await connect_socket(TcpSocket(ex), ep);
}

asio::awaitable<IoResult<TcpSocket>> dial_v6(asio::any_io_executor ex, TcpEndpoint addr) {
  TcpSocket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::tcp::v6(), ec);
  if (!ec) {
    set_buffers(s);
    auto r = co_await connect_socket(std::move(s), addr);
    if (r) co_return r;
  }
  co_return co_await plain_connect(ex, addr);
}

enum class Source : std::uint8_t { physical, fallback, head_start };

struct Arrival {
  Source source;
  IoResult<TcpSocket> result;
};

asio::awaitable<Arrival> tagged(Source source, asio::awaitable<IoResult<TcpSocket>> op) {
  auto result = co_await std::move(op);
  co_return Arrival{source, std::move(result)};
}

asio::awaitable<Arrival> head_start_timer() {
  asio::steady_timer t(co_await asio::this_coro::executor, kPhysicalHeadStart);
  (void)co_await t.async_wait(use_nothrow);
  co_return Arrival{Source::head_start, io_fail(IoErrorKind::timed_out, "head start")};
}

std::unexpected<IoError> cancelled() {
  return io_fail(IoErrorKind::other, "operation cancelled");
}

/// The physical attempt against its head start, then against the fallback chain. Runs on
/// its own strand with both attempts as children.
asio::awaitable<IoResult<TcpSocket>> race_physical(TcpSocket bound, TcpEndpoint addr,
                                                   asio::ip::address_v4 dest, InterfaceBind bind,
                                                   DialNetwork net) {
  TaskGroup<Arrival> group(co_await asio::this_coro::executor);
  group.spawn(tagged(Source::physical, connect_socket(std::move(bound), addr)));
  group.spawn(head_start_timer());
  bool physical_pending = true;
  bool fallback_started = false;
  bool fallback_pending = false;
  std::optional<IoError> last_error;
  while (physical_pending || fallback_pending) {
    auto next = co_await group.next();
    if (next.cancelled) co_return cancelled();
    if (!next.msg) continue;
    Arrival& a = *next.msg;
    switch (a.source) {
      case Source::head_start:
        if (physical_pending && !fallback_started) {
          fallback_started = fallback_pending = true;
          group.spawn(tagged(Source::fallback, connect_v4_fallback_virtual_or_os(addr, dest, net)));
        }
        break;
      case Source::physical:
        physical_pending = false;
        if (a.result) co_return std::move(a.result);
        if (!fallback_started) {
          net.warn(kBypassTarget,
                   fmt::format("phys_sock connect to {} via {} failed ({}); falling back to OS/VPN",
                               endpoint_text(addr), bind_text(bind), a.result.error().message));
          co_return co_await connect_v4_fallback_virtual_or_os(addr, dest, net);
        }
        last_error = std::move(a.result.error());
        break;
      case Source::fallback:
        fallback_pending = false;
        if (a.result) {
          if (physical_pending) {
            net.warn(kBypassTarget,
                     fmt::format("phys_sock to {} exceeded 120ms headstart; OS/VPN fallback won",
                                 endpoint_text(addr)));
          }
          co_return std::move(a.result);
        }
        last_error = std::move(a.result.error());
        break;
    }
  }
  co_return std::unexpected(last_error.value_or(IoError{IoErrorKind::other, "TCP connect failed"}));
}

asio::awaitable<IoResult<TcpSocket>> dial_v4(asio::any_io_executor ex, TcpEndpoint addr,
                                             DialNetwork net) {
  const auto dest = addr.address().to_v4();
  std::optional<InterfaceBind> bind = net.physical_lan_bind(dest);
  if (!bind && is_public_unicast_ipv4(dest)) bind = net.egress_if_tun_active();
  if (!bind) co_return co_await connect_v4_fallback_virtual_or_os(addr, dest, net);
  auto sock = build_tuned_v4_socket(ex, bind);
  if (!sock) co_return co_await connect_v4_fallback_virtual_or_os(addr, dest, net);
  co_return co_await run_on_new_strand(race_physical(std::move(*sock), addr, dest, *bind, net));
}

}  // namespace

const DialNetwork& system_dial_network() {
  static const DialNetwork net{
      [](const asio::ip::address_v4& d) { return net::find_local_physical_lan_bind_v4(d); },
      [] { return net::find_primary_physical_egress_v4_if_tun_active(); },
      [](const asio::ip::address_v4& d) { return net::find_local_virtual_nic_bind_v4(d); },
      [](std::string_view target, std::string_view message) {
        tavo::diag::record_diag(tavo::diag::DiagLevel::warn, target, message);
      },
  };
  return net;
}

void configure_low_latency_tcp(int fd) noexcept {
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_SNDBUF, kTunedSocketBuffer);
  set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kTunedSocketBuffer);
  set_int_option(fd, IPPROTO_IP, IP_TOS, kTosAf41);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
}

void configure_low_latency_tcp(TcpSocket& socket) noexcept {
  if (socket.is_open()) configure_low_latency_tcp(socket.native_handle());
}

void tune_loopback_frame_socket(TcpSocket& socket) noexcept {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  set_buffers(socket);
}

std::optional<TcpSocket> build_tuned_v4_socket(const asio::any_io_executor& ex,
                                               const std::optional<InterfaceBind>& bind) {
  TcpSocket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (ec) return std::nullopt;
  set_buffers(s);
  if (!bind) return s;
  net::bind_ipv4_socket_to_interface(s.native_handle(), bind->if_index);
  s.bind(TcpEndpoint(bind->addr, 0), ec);
  if (ec) return std::nullopt;  // the socket closes with `s`
  return s;
}

asio::awaitable<IoResult<TcpSocket>> connect_v4_fallback_virtual_or_os(TcpEndpoint addr,
                                                                       asio::ip::address_v4 dest,
                                                                       DialNetwork net) {
  const auto ex = co_await asio::this_coro::executor;
  if (auto vbind = net.virtual_nic_bind(dest)) {
    if (auto s = build_tuned_v4_socket(ex, vbind)) {
      auto r = co_await connect_socket(std::move(*s), addr);
      if (r) co_return r;
    }
  }
  if (auto s = build_tuned_v4_socket(ex, std::nullopt)) {
    auto r = co_await connect_socket(std::move(*s), addr);
    if (r) co_return r;
  }
  co_return co_await plain_connect(ex, addr);
}

asio::awaitable<IoResult<TcpSocket>> connect_single_tuned_tcp_addr(TcpEndpoint addr,
                                                                   DialNetwork net) {
  const auto ex = co_await asio::this_coro::executor;
  IoResult<TcpSocket> r = addr.address().is_v6() ? co_await no_throw(dial_v6(ex, addr))
                                                  : co_await no_throw(dial_v4(ex, addr, std::move(net)));
  if (r) configure_low_latency_tcp(*r);
  co_return r;
}

}  // namespace tavo::remote::net
