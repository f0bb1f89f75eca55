#include "app/mcp/gateway_call.hpp"

#include <poll.h>

#include <array>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "app/mcp/token_files.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::app::mcp {
namespace {

using tcp = asio::ip::tcp;
using Outcome = std::expected<GatewayReply, GatewayCallError>;

constexpr std::size_t kMaxHealthBody = 4096;

Outcome failure(GatewayCallFailure kind, std::string message, bool another_gateway = false) {
  return std::unexpected(GatewayCallError{kind, std::move(message), another_gateway});
}

asio::awaitable<Result<void>> dial(tcp::socket& socket, std::uint16_t port) {
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, use_nothrow);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// How an exchange without an answer ended, as far as the request is concerned.
struct ExchangeEnd {
  bool sent_whole = false;    // every byte of the request left
  bool peer_ended = false;    // the peer ended the connection (not a wait cut short)
  bool answered_any = false;  // a byte of an answer came before that
};

// Writes `request` and reads one whole answer, noting in `end` how it went.
asio::awaitable<Result<GatewayReply>> exchange(tcp::socket& socket, std::string_view request, std::size_t max_body,
                                               ExchangeEnd& end) {
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  if (written) {
    end.peer_ended = written != asio::error::operation_aborted;
    co_return fail(written.message());
  }
  end.sent_whole = true;
  GatewayReplyReader reader(max_body);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec) end.peer_ended = ec != asio::error::operation_aborted;
    if (ec == asio::error::eof) co_return reader.finish();
    if (ec) co_return fail(ec.message());
    end.answered_any = true;
    if (auto reply = reader.feed(std::string_view(buffer.data(), got))) co_return std::move(*reply);
  }
}

// Whether a health answer names the gateway's service.
bool names_our_service(const GatewayReply& reply) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(reply.body, ec);
  const auto* o = ec ? nullptr : value.if_object();
  const auto* service = o ? o->if_contains("service") : nullptr;
  return service && service->is_string() && service->get_string() == remote::mcp_core::kMcpServerName;
}

// Connects and has the listener prove that it holds `token`: its health answer.
asio::awaitable<Outcome> prove(tcp::socket& socket, std::uint16_t port, const std::optional<std::string>& token,
                               const GatewayCallLimits& limits) {
  if (auto connected = co_await with_timeout(dial(socket, port), limits.connect_timeout,
                                             std::string("no connection within the connect time-out"));
      !connected) {
    co_return failure(GatewayCallFailure::unreachable, connected.error());
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const std::string nonce = uuid_simple(random_uuid_v4());
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             std::string(kHealthNonceHeader) + ": " + nonce + "\r\n\r\n";
  ExchangeEnd end;
  auto answered = co_await with_timeout(exchange(socket, health, kMaxHealthBody, end), limits.proof_timeout,
                                        std::string("no health answer within the proof time-out"));
  if (!answered) co_return failure(GatewayCallFailure::unproven, answered.error());
  const bool healthy = answered->status >= 200 && answered->status <= 299;
  const auto proof = answered->header(kHealthProofHeader);
  if (!healthy || !token || !proof || !verify_mcp_token_constant_time(*proof, mcp_health_proof(*token, nonce, port))) {
    co_return failure(GatewayCallFailure::unproven, "the listener did not prove that it holds the token",
                      healthy && names_our_service(*answered));
  }
  co_return std::move(*answered);
}

// Sends `post` with the token on a connection where the gateway proved itself.
asio::awaitable<Outcome> send_post(tcp::socket& socket, std::uint16_t port, const std::string& token,
                                   const GatewayPost& post, const GatewayCallLimits& limits, ExchangeEnd& end) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : post.headers) request.append(name).append(": ").append(value).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(post.body.size())).append("\r\n\r\n").append(post.body);
  auto reply = co_await with_timeout(exchange(socket, request, limits.max_reply_body, end), limits.request_timeout,
                                     std::string("no answer within the request time-out"));
  // The request held the token and maybe a PIN.
  remote::e2ee::zeroize_string(request);
  if (reply) co_return std::move(*reply);
  // A request cut off by the end of the connection is one the gateway cannot have read whole.
  const GatewayCallFailure kind = !end.peer_ended   ? GatewayCallFailure::failed
                                  : end.sent_whole ? GatewayCallFailure::ended
                                                   : GatewayCallFailure::not_taken;
  co_return failure(kind, reply.error());
}

bool keeps_connection(const GatewayReply& reply) {
  const auto value = reply.header("connection");
  return value && ascii_iequals(*value, "keep-alive");
}

// Whether a connection kept idle is still open with nothing unread: a gateway that closed
// it, or bytes nobody asked for, make it unusable.
bool still_quiet(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

struct GatewayLink::Kept {
  tcp::socket socket;
  std::uint16_t port = 0;
  std::string token;
  std::chrono::steady_clock::time_point idle_since;

  ~Kept() { remote::e2ee::zeroize_string(token); }
};

GatewayLink::GatewayLink() = default;
GatewayLink::~GatewayLink() = default;

void GatewayLink::drop() { kept_.reset(); }

asio::awaitable<Outcome> GatewayLink::call(std::uint16_t port, const std::optional<std::string>& token,
                                           const std::optional<GatewayPost>& post, const GatewayCallLimits& limits) {
  // A request that may change something goes over a connection proven for it: on a kept one,
  // a gateway that let it go just before the request would look like one that took the
  // request and ended, and the request could be neither sent again nor said not to have run.
  const bool reusable = post && post->resendable && kept_ && token && kept_->port == port && kept_->token == *token &&
                        std::chrono::steady_clock::now() - kept_->idle_since < limits.keep_idle &&
                        still_quiet(kept_->socket);
  if (!reusable) kept_.reset();
  bool reused = kept_ != nullptr;
  for (;;) {
    if (!kept_) {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto proven = co_await prove(socket, port, token, limits);
      if (!proven) co_return std::unexpected(std::move(proven.error()));
      if (keeps_connection(*proven)) {
        // Built in place: the socket moves in, the token is wiped with the connection.
        kept_.reset(new Kept{std::move(socket), port, *token, std::chrono::steady_clock::now()});
      }
      if (!post) co_return std::move(*proven);
      if (!kept_) co_return failure(GatewayCallFailure::unproven, "the gateway kept no connection after its proof");
    }
    ExchangeEnd end;
    auto reply = co_await send_post(kept_->socket, port, *token, *post, limits, end);
    if (reply && keeps_connection(*reply)) {
      kept_->idle_since = std::chrono::steady_clock::now();
    } else {
      kept_.reset();
    }
    // A kept connection the gateway let go between requests: the request was not taken. A
    // gateway that ended while it ran looks the same, and only resendable requests reuse one.
    const bool let_go = !reply && (reply.error().kind == GatewayCallFailure::not_taken ||
                                   (reply.error().kind == GatewayCallFailure::ended && !end.answered_any));
    if (reused && let_go) {
      reused = false;
      continue;
    }
    co_return reply;
  }
}

asio::awaitable<Outcome> call_proven_gateway(std::uint16_t port, const std::optional<std::string>& token,
                                             const std::optional<GatewayPost>& post, const GatewayCallLimits& limits) {
  GatewayLink link;
  co_return co_await link.call(port, token, post, limits);
}

}  // namespace tavo::app::mcp
