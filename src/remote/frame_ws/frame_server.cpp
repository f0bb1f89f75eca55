#include "remote/frame_ws/frame_server.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include "base/async.hpp"
#include "remote/frame_ws/frame_session.hpp"
#include "remote/frame_ws/local_origin.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/ws/frame.hpp"
#include "remote/ws/head_reader.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/tcp_dial.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using net::IoError;
using net::IoErrorKind;

constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kAuthRead = 1024;
constexpr std::size_t kAuthBacklog = 2048;
const IoError kTicketInPath{IoErrorKind::invalid_input, "ticket in request path"};
const IoError kWriteTimedOut{IoErrorKind::timed_out, "ws loopback write timeout"};
const IoError kAuthTimedOut{IoErrorKind::timed_out, "frame socket authentication timed out"};
const IoError kUpgradeTimedOut{IoErrorKind::timed_out, "WebSocket handshake timed out"};

struct ServerState {
  FrameWsClientLookup clients;
  std::shared_ptr<FrameWsTicketStore> tickets;
  FrameWsLimits limits;
  std::uint16_t port = 0;
  std::atomic<std::size_t> unauthenticated{0};
};

// Holds one of the server's places for a connection that has not proved a ticket yet.
class UnauthenticatedSlot {
 public:
  explicit UnauthenticatedSlot(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~UnauthenticatedSlot() { release(); }
  UnauthenticatedSlot(const UnauthenticatedSlot&) = delete;
  UnauthenticatedSlot& operator=(const UnauthenticatedSlot&) = delete;
  void release() {
    if (st_) st_->unauthenticated.fetch_sub(1, std::memory_order_relaxed);
    st_.reset();
  }

 private:
  std::shared_ptr<ServerState> st_;
};

bool path_carries_ticket(std::string_view first_line) {
  // The second word of the request line; the method and version are not looked at.
  std::size_t i = first_line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  i = first_line.find_first_of(" \t\r\n", i);
  if (i == std::string_view::npos) return false;
  i = first_line.find_first_not_of(" \t", i);
  if (i == std::string_view::npos) return false;
  const std::string_view path = first_line.substr(i, first_line.find_first_of(" \t\r\n", i) - i);
  return path.find("ticket=") != std::string_view::npos || path.find("token=") != std::string_view::npos;
}

asio::awaitable<void> refuse(net::WsStream& stream, std::string_view reply, std::chrono::milliseconds timeout) {
  (void)co_await with_timeout(stream.write_all(net::as_bytes_span(reply)), timeout,
                              kWriteTimedOut);
}

bool origin_admitted(std::optional<std::string_view> origin, const ServerState& st) {
  if (st.limits.page_origins.empty()) return is_trusted_local_origin(origin);
  return origin && std::find(st.limits.page_origins.begin(), st.limits.page_origins.end(), *origin) !=
                       st.limits.page_origins.end();
}

// Reads the upgrade request and answers it. True: upgraded.
asio::awaitable<net::IoResult<bool>> upgrade(net::WsStream& stream, ws::WsReadBuffer& buffer, const ServerState& st) {
  ws::HttpHeadParser parser({"host", "origin", "sec-websocket-key"}, "HTTP upgrade header count exceeds limit");
  parser.set_first_line_check([](std::string_view line) -> std::optional<IoError> {
    if (path_carries_ticket(line)) return kTicketInPath;
    return std::nullopt;
  });
  auto head = co_await ws::read_http_head(stream, buffer, parser, st.limits.upgrade_deadline, kUpgradeTimedOut,
                                          kUpgradeTimedOut);
  if (!head) {
    if (!(head.error() == kTicketInPath)) co_return std::unexpected(head.error());
    co_await refuse(stream, k400, st.limits.write_timeout);
    co_return false;
  }
  if (parser.first_line().empty()) co_return false;
  std::string_view refusal;
  if (!is_valid_loopback_host_header(parser.header("host"), st.port) || !origin_admitted(parser.header("origin"), st))
    refusal = k403;
  else if (!parser.header("sec-websocket-key"))
    refusal = k400;
  if (!refusal.empty()) {
    co_await refuse(stream, refusal, st.limits.write_timeout);
    co_return false;
  }
  const std::string reply = ws::upgrade_101_response(*parser.header("sec-websocket-key"));
  auto written = co_await with_timeout(stream.write_all(net::as_bytes_span(reply)), st.limits.write_timeout,
                                       kWriteTimedOut);
  if (!written) co_return std::unexpected(written.error());
  co_return true;
}

}  // namespace

std::optional<std::string> host_of_auth_message(const ws::WsFrame& frame, FrameWsTicketStore& tickets) {
  if (frame.kind != ws::WsFrameKind::text || frame.payload.size() > kAuthMessageMax) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(frame.payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* op = o.if_contains("op");
  const auto* ticket = o.if_contains("ticket");
  if (op == nullptr || !op->is_string() || op->get_string() != "auth") return std::nullopt;
  if (ticket == nullptr || !ticket->is_string()) return std::nullopt;
  return tickets.consume(std::string_view(ticket->get_string()));
}

namespace {

// Waits for the first message and redeems its ticket. Bytes behind it stay in `buffer`.
asio::awaitable<std::optional<std::string>> authenticate_first_ws_message(net::WsStream& stream,
                                                                          ws::WsReadBuffer& buffer,
                                                                          const ServerState& st) {
  const auto deadline = std::chrono::steady_clock::now() + st.limits.auth_deadline;
  ws::WsFragmentState fragments;
  const ws::WsLimits limits{kAuthMessageMax, kAuthMessageMax};
  for (;;) {
    auto parsed = ws::try_pop_ws_frame_stateful(buffer, fragments, limits);
    if (!parsed) co_return std::nullopt;
    if (*parsed) co_return host_of_auth_message(**parsed, *st.tickets);
    if (buffer.size() > kAuthBacklog) co_return std::nullopt;
    auto room = buffer.prepare(kAuthRead);
    auto n = co_await with_deadline(stream.read_some(room.first(kAuthRead)), deadline,
                                    kAuthTimedOut);
    if (!n || *n == 0) co_return std::nullopt;
    buffer.commit(*n);
  }
}

asio::awaitable<void> close_now(net::WsStream& stream, const ServerState& st, bool send_close) {
  if (send_close) {
    static constexpr std::uint8_t kClose[2] = {0x88, 0x00};
    (void)co_await with_timeout(stream.write_all(kClose), st.limits.write_timeout,
                                kWriteTimedOut);
  }
  (void)co_await stream.shutdown();
  stream.abort();
}

asio::awaitable<void> handle_ws_client(tcp::socket socket, std::shared_ptr<ServerState> st) {
  UnauthenticatedSlot slot(st);
  net::tune_loopback_frame_socket(socket);
  net::WsStream stream = net::make_tcp_stream(std::move(socket), net::StreamRole::page());
  ws::WsReadBuffer buffer;
  auto upgraded = co_await with_timeout(net::no_throw(upgrade(stream, buffer, *st)), st->limits.upgrade_deadline,
                                        kUpgradeTimedOut);
  if (!upgraded || !*upgraded) {
    co_await close_now(stream, *st, false);
    co_return;
  }
  auto host = co_await authenticate_first_ws_message(stream, buffer, *st);
  std::shared_ptr<FrameWsClient> client = host ? st->clients(*host) : nullptr;
  if (!client) {
    co_await close_now(stream, *st, true);
    co_return;
  }
  slot.release();
  co_await run_frame_ws_session(std::move(stream), std::move(buffer), std::move(*host), std::move(client),
                                FrameWsSessionContext{st->clients, st->limits.write_timeout, st->limits.raw_ack_wait,
                                                      st->limits.on_page_input});
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ServerState> st) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await sleep_for(50ms);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !peer.address().is_loopback()) {
      socket.close(peer_ec);
      continue;
    }
    if (st->unauthenticated.fetch_add(1, std::memory_order_relaxed) >= st->limits.max_unauthenticated) {
      st->unauthenticated.fetch_sub(1, std::memory_order_relaxed);
      socket.close(peer_ec);
      continue;
    }
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), handle_ws_client(std::move(socket), st),
                   asio::detached);
  }
}

}  // namespace

std::uint16_t spawn_frame_ws_server_on_handle(asio::any_io_executor ex, FrameWsClientLookup clients,
                                              std::shared_ptr<FrameWsTicketStore> tickets, FrameWsLimits limits) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  const auto local = acceptor.local_endpoint(ec);
  if (ec || local.port() == 0) return 0;
  auto st = std::make_shared<ServerState>();
  st->clients = std::move(clients);
  st->tickets = std::move(tickets);
  st->limits = limits;
  st->port = local.port();
  asio::co_spawn(ex, accept_loop(std::move(acceptor), st), asio::detached);
  return st->port;
}

}  // namespace tavo::remote::frame_ws
