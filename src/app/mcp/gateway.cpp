#include "app/mcp/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "app/base/connection_shares.hpp"
#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/mcp/request_reader.hpp"
#include "app/mcp/token_files.hpp"
#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/fresh_strand.hpp"
#include "base/strand_check.hpp"
#include "base/unique_fd.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "diag/diag_log.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/net/socket_stream.hpp"

namespace tavo::app::mcp {
namespace {

namespace fs = std::filesystem;
namespace net = remote::net;
using namespace std::chrono_literals;
using remote::mcp_core::McpStructuredError;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::string_view kReadTimedOut = "REQUEST_READ_TIMEOUT";
// After the answer, what the client still sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the answer is read.
constexpr auto kLingerBound = 1s;
constexpr std::size_t kLingerMaxBytes = 1 << 20;

constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\n"
    "Allow: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Session-Id\r\n"
    "Access-Control-Expose-Headers: Mcp-Session-Id\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

struct Gateway {
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine;
  std::string token;
  std::uint16_t port = 0;
  McpGatewayOptions options;
  std::shared_ptr<ConnectionShares> shares;
};

// One accepted connection and its place among the gateway's connections.
struct Connection {
  asio::any_io_executor strand;
  StrandCheck strand_check;  // bound to `strand`
  int fd = -1;
  ConnectionShares::Place place;  // untrusted until it shows the token
  bool released = false;          // on the strand: the connection let go of its socket
  bool proven = false;            // on the strand: it began with the gateway's proof
};

// Gives the connection's place back when the connection ends.
struct ConnectionEnd {
  std::shared_ptr<Connection> connection;
  ~ConnectionEnd() {
    connection->released = true;
    connection->place = {};
  }
};

// One answer, and whether the connection carries one more request (the bridge's, after
// the gateway proved itself on it).
struct Answer {
  std::string text;
  bool keep_open = false;
};

struct HeadLines {
  std::optional<std::string> session_id;
  std::vector<std::pair<std::string_view, std::string>> extra;
  bool keep_open = false;
};

std::string http_json(std::string_view status, std::string_view body, const HeadLines& head = {}) {
  std::string out;
  out.reserve(160 + body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\n");
  if (head.session_id) out.append("Mcp-Session-Id: ").append(*head.session_id).append("\r\n");
  for (const auto& [name, value] : head.extra) out.append(name).append(": ").append(value).append("\r\n");
  out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append(head.keep_open ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

std::string http_json(std::string_view status, std::string_view body, const std::optional<std::string>& session_id) {
  return http_json(status, body, HeadLines{.session_id = session_id});
}

std::string error_body(std::string_view code) {
  return remote::mcp_core::compact_json(boost::json::object{{"error", code}});
}

std::string tool_error_body(std::string code, std::string message) {
  return remote::mcp_core::compact_json(
      McpStructuredError::make(std::move(code), std::move(message), false, false).to_mcp_tool_result());
}

std::string method_not_allowed() {
  const std::string body = error_body("METHOD_NOT_ALLOWED");
  return "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string accepted(const HeadLines& head) {
  std::string out = "HTTP/1.1 202 Accepted\r\n";
  if (head.session_id) out.append("Mcp-Session-Id: ").append(*head.session_id).append("\r\n");
  for (const auto& [name, value] : head.extra) out.append(name).append(": ").append(value).append("\r\n");
  return out + (head.keep_open ? "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"
                               : "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

bool path_is_mcp(std::string_view path) { return path.starts_with("/mcp"); }

// The session id an answer carries: the request's own, else a new one for initialize.
std::optional<std::string> settle_session_id(const McpHttpRequest& request, const boost::json::value* message) {
  if (request.session_id) return request.session_id;
  const auto* o = message ? message->if_object() : nullptr;
  const auto* method = o ? o->if_contains("method") : nullptr;
  if (method && method->is_string() && method->get_string() == "initialize") {
    return "trp-mcp-" + uuid_simple(random_uuid_v4());
  }
  return std::nullopt;
}

// Reads one request, starting with the bytes the peer sent after the previous one
// (`carry`), which then holds what it sent after this one.
asio::awaitable<Result<ParsedHttpIncoming>> read_request(net::WsStream& stream, std::string& carry) {
  McpHttpRequestReader reader;
  if (!carry.empty()) {
    const std::string given = std::exchange(carry, {});
    if (auto outcome = reader.feed(given)) {
      carry = given.substr(reader.consumed());
      co_return std::move(*outcome);
    }
  }
  std::array<std::uint8_t, kReadBufferBytes> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return fail(n.error().message);
    if (*n == 0) co_return reader.finish();
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *n);
    if (auto outcome = reader.feed(bytes)) {
      carry = std::string(bytes.substr(reader.consumed()));
      co_return std::move(*outcome);
    }
  }
}

// Lends a bridge's one-time PIN to the connects of the request that carried it, which run
// on its connection's strand: an agent on another connection never gets it.
std::optional<McpOneTimePins::Loan> lend_one_time_pin(McpOneTimePins& pins, std::string_view header,
                                                     const asio::any_io_executor& strand) {
  auto credential = read_mcp_credential_header(header);
  if (!credential || !is_strand(strand)) return std::nullopt;
  return pins.lend(std::move(credential->host_id), std::move(credential->pin),
                   [strand] { return running_on_strand(strand); });
}

// Wipes a request's one-time PIN however its answer ends.
struct WipedPin {
  std::optional<std::string>& pin;
  ~WipedPin() {
    if (pin) remote::e2ee::zeroize_string(*pin);
  }
};

// The answer to one complete request. The checks run in a fixed order, which decides the
// refusal a request that fails several gets: Host and Origin, the health check, the token,
// the path, the gateway switch, the method, the nesting depth, then the message itself.
// A health check that opens a connection keeps it, and so do the answers to the token's
// messages on such a proven connection (the bridge's): every other answer closes it.
asio::awaitable<Answer> answer_request(Gateway& gw, McpHttpRequest request, Connection& connection,
                                       bool first) {
  const WipedPin wiped{request.one_time_pin};
  if (request.duplicate_host_or_origin || !is_valid_mcp_host_header(request.host, gw.port) ||
      !is_allowed_mcp_origin_header(request.origin, gw.options.allowed_origins)) {
    co_return Answer{http_json("403 Forbidden", error_body("FORBIDDEN_ORIGIN_OR_HOST"), std::nullopt)};
  }
  if (request.method == "OPTIONS" && path_is_mcp(request.path)) co_return Answer{std::string(kNoContent)};
  if (request.method == "GET" && request.path == "/healthz") {
    const std::string body = remote::mcp_core::compact_json(boost::json::object{
        {"ok", true}, {"service", remote::mcp_core::kMcpServerName}, {"version", gw.engine->display_version()}});
    HeadLines head;
    if (request.health_nonce) {
      head.extra.emplace_back(kHealthProofHeader, mcp_health_proof(gw.token, *request.health_nonce, gw.port));
      head.keep_open = first;
      connection.proven = first;
    }
    co_return Answer{http_json("200 OK", body, head), head.keep_open};
  }
  if (!request.bearer_token || !verify_mcp_token_constant_time(*request.bearer_token, gw.token)) {
    co_return Answer{http_json("401 Unauthorized", error_body("UNAUTHORIZED"), std::nullopt)};
  }
  connection.place.trust();
  if (!path_is_mcp(request.path)) co_return Answer{http_json("404 Not Found", error_body("NOT_FOUND"), std::nullopt)};
  if (!gw.options.gateway_switch->enabled()) {
    co_return Answer{http_json("503 Service Unavailable", error_body("MCP_GATEWAY_DISABLED"), std::nullopt)};
  }
  if (request.method != "POST") co_return Answer{method_not_allowed()};
  // One nesting scan serves this check and the message reader after it.
  if (remote::mcp_core::check_json_depth(request.body)) {
    co_return Answer{http_json("400 Bad Request",
                               tool_error_body("INVALID_ARGUMENT", "JSON nesting depth exceeds " +
                                                                       std::to_string(remote::mcp_core::kMaxJsonDepth)),
                               request.session_id)};
  }
  auto message = parse_raw_mcp_message(request.body, DepthScan::done);
  HeadLines head{.session_id = settle_session_id(request, message ? &*message : nullptr),
                 .keep_open = connection.proven};
  if (!message) {
    co_return Answer{http_json("400 Bad Request", remote::mcp_core::compact_json(message.error().to_mcp_tool_result()),
                               head),
                     head.keep_open};
  }
  // The PIN goes with the line that may dial its host, for the engine that will dial; the
  // answer says whether a connect of this line took it (else the bridge keeps it).
  std::optional<McpOneTimePins::Loan> loan;
  if (request.one_time_pin && gw.options.one_time_pins) {
    loan = lend_one_time_pin(*gw.options.one_time_pins, *request.one_time_pin, connection.strand);
  }
  request.body.clear();
  request.body.shrink_to_fit();
  auto reply = co_await gw.engine->handle_jsonrpc_value(std::move(*message));
  if (loan && loan->taken()) head.extra.emplace_back(kOneTimePinHeader, std::string(kOneTimePinTaken));
  if (!reply) co_return Answer{accepted(head), head.keep_open};
  co_return Answer{http_json("200 OK", remote::mcp_core::compact_json(*reply), head), head.keep_open};
}

// The answer for what the reader gave: a read that timed out, a malformed or oversized
// request, else the request's own answer; none for a peer that closed, or that let a kept
// connection idle: it gets no answer it could take for the next request's.
asio::awaitable<std::optional<Answer>> answer(Gateway& gw, Result<ParsedHttpIncoming> outcome, Connection& connection,
                                              bool first) {
  if (!outcome) {
    if (outcome.error() == kReadTimedOut) {
      if (!first && connection.proven) co_return std::nullopt;
      co_return Answer{http_json("408 Request Timeout", error_body("REQUEST_READ_TIMEOUT"), std::nullopt)};
    }
    co_return Answer{http_json("400 Bad Request", error_body("MALFORMED_HTTP_REQUEST"), std::nullopt)};
  }
  if (std::holds_alternative<McpHttpClosed>(*outcome)) co_return std::nullopt;
  if (const auto* malformed = std::get_if<McpHttpMalformed>(&*outcome)) {
    co_return Answer{http_json("400 Bad Request", error_body(malformed->code), std::nullopt)};
  }
  if (auto* large = std::get_if<McpHttpTooLarge>(&*outcome)) {
    co_return Answer{http_json("413 Payload Too Large", tool_error_body("MESSAGE_TOO_LARGE", std::move(large->message)),
                               large->session_id)};
  }
  co_return co_await answer_request(gw, std::move(std::get<McpHttpRequest>(*outcome)), connection, first);
}

asio::awaitable<void> linger_close(net::WsStream& stream) {
  (void)co_await stream.shutdown();
  std::array<std::uint8_t, 4096> scratch;
  std::size_t drained = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerBound;
  while (drained < kLingerMaxBytes) {
    auto n = co_await with_deadline(
        [](net::WsStream& s, std::span<std::uint8_t> b) -> asio::awaitable<Result<std::size_t>> {
          auto r = co_await s.read_some(b);
          if (!r) co_return fail(r.error().message);
          co_return *r;
        }(stream, scratch),
        until, std::string("linger"));
    if (!n || *n == 0) break;
    drained += *n;
  }
  stream.abort();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Gateway> gw, tcp::socket socket,
                                       std::shared_ptr<Connection> connection) {
  connection->strand_check.check();
  const ConnectionEnd end{connection};
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  net::WsStream stream = net::make_tcp_stream(std::move(socket), net::StreamRole::page());
  stream.set_timeouts({.read = 0ms, .write = gw->options.write_timeout}, co_await asio::this_coro::executor);
  std::string carry;
  for (bool first = true;; first = false) {
    auto outcome =
        co_await with_timeout(read_request(stream, carry), gw->options.read_deadline, std::string(kReadTimedOut));
    const auto response = co_await answer(*gw, std::move(outcome), *connection, first);
    if (!response) co_return;
    const auto written = co_await stream.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(response->text.data()), response->text.size()));
    if (!written) co_return;
    if (!response->keep_open) break;
  }
  co_await linger_close(stream);
}

asio::awaitable<void> refuse_busy(tcp::socket socket, std::chrono::milliseconds write_timeout) {
  net::WsStream stream = net::make_tcp_stream(std::move(socket), net::StreamRole::page());
  stream.set_timeouts({.read = 0ms, .write = write_timeout}, co_await asio::this_coro::executor);
  const std::string response = http_json("503 Service Unavailable", error_body("GATEWAY_BUSY"), std::nullopt);
  (void)co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
  (void)co_await stream.shutdown();
  stream.abort();
}

void report_escape(std::exception_ptr e) {
  if (!e) return;
  // The text of a library failure names no request content.
  diag::record_diag(diag::DiagLevel::warn, "mcp.gateway", "an MCP gateway connection failed unexpectedly");
}

asio::awaitable<void> accept_loop(std::shared_ptr<Gateway> gw, int listen_fd) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.assign(tcp::v4(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    co_return;
  }
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(use_nothrow);
    if (accept_error == asio::error::operation_aborted) co_return;
    if (accept_error) {
      co_await sleep_for(50ms);
      continue;
    }
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !peer.address().is_loopback()) {
      socket.close(peer_error);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->strand = asio::make_strand(ex);
    connection->strand_check = StrandCheck(connection->strand, "an MCP gateway connection");
    connection->fd = socket.native_handle();
    connection->place = gw->shares->take([weak = std::weak_ptr(connection)] {
      const auto displaced = weak.lock();
      if (!displaced) return;
      asio::post(displaced->strand, [displaced] {
        // On the connection's strand: its socket is still open unless it already ended.
        displaced->strand_check.check();
        if (!displaced->released) ::shutdown(displaced->fd, SHUT_RDWR);
      });
    });
    if (!connection->place) {
      asio::co_spawn(connection->strand, refuse_busy(std::move(socket), gw->options.write_timeout), report_escape);
      continue;
    }
    asio::co_spawn(connection->strand, serve_connection(gw, std::move(socket), connection), report_escape);
  }
}

// A listening socket on 127.0.0.1:`port` (0: the system picks), non-blocking.
UniqueFd listen_on(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return {};
  if (::listen(fd.get(), SOMAXCONN) != 0) return {};
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in where{};
  socklen_t size = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  return ntohs(where.sin_port);
}

}  // namespace

bool is_valid_mcp_host_header(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  const std::string_view value = trim_white_space(*host);
  if (value.empty()) return false;
  const std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || ascii_iequals(value, "localhost" + suffix);
}

bool is_allowed_mcp_origin_header(const std::optional<std::string>& origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  const std::string_view value = trim_white_space(*origin);
  return std::ranges::find(allowed, value) != allowed.end();
}

remote::mcp_core::McpResult<boost::json::value> parse_raw_mcp_message(std::string_view bytes, DepthScan scan) {
  using remote::mcp_core::kMaxJsonDepth;
  if (bytes.size() > kMaxBodyBytes) {
    return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "MCP request exceeds " + std::to_string(kMaxBodyBytes / 1024) + " KiB hard limit", false,
        false));
  }
  // The parser stops at the same depth, so text it reads whole passes the nesting scan too:
  // only a refused text is scanned, to tell a nesting too deep (which wins) from a syntax error.
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(bytes, ec, {}, options);
  if (ec) {
    if (scan == DepthScan::run && remote::mcp_core::check_json_depth(bytes)) {
      return std::unexpected(
          remote::mcp_core::invalid_argument("JSON nesting depth exceeds " + std::to_string(kMaxJsonDepth)));
    }
    return std::unexpected(McpStructuredError::make(
        "SESSION_LOST", "JSON stream parse error (fail-closed): " + ec.message(), false, false));
  }
  return value;
}

std::uint16_t spawn_mcp_http_server(std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine,
                                    const fs::path& data_dir, std::uint16_t preferred_port,
                                    McpGatewayOptions options) {
  if (!options.gateway_switch) options.gateway_switch = std::make_shared<McpGatewaySwitch>();
  options.gateway_switch->sync_from_disk(data_dir);
  std::string token = resolve_or_create_mcp_token(data_dir);
  const auto skipped = [&](std::uint16_t port) { return std::ranges::find(options.skip_ports, port) != options.skip_ports.end(); };
  const std::uint16_t next = preferred_port == 65535 ? preferred_port : static_cast<std::uint16_t>(preferred_port + 1);
  UniqueFd listener;
  std::uint16_t port = 0;
  // The preferred port, the next one, then ports the system picks (never a skipped one).
  for (const std::uint16_t candidate : {preferred_port, next, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}}) {
    if (candidate != 0 && skipped(candidate)) continue;
    UniqueFd fd = listen_on(candidate);
    if (!fd.valid()) continue;
    port = bound_port(fd.get());
    if (port == 0 || skipped(port)) continue;
    listener = std::move(fd);
    break;
  }
  if (!listener.valid()) return 0;
  write_mcp_port_file(data_dir, port);
  auto gw = std::make_shared<Gateway>();
  gw->engine = std::move(engine);
  gw->token = std::move(token);
  gw->port = port;
  gw->options = std::move(options);
  gw->shares = ConnectionShares::create(gw->options.max_connections, gw->options.token_reserved_connections);
  spawn_detached("mcp-gateway", accept_loop(std::move(gw), listener.release()));
  return port;
}

}  // namespace tavo::app::mcp
