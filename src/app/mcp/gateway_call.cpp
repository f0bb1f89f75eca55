#include "app/mcp/gateway_call.hpp"

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "app/mcp/token_files.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "base/use_nothrow.hpp"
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

// Writes `request` and reads one whole answer.
asio::awaitable<Result<GatewayReply>> exchange(tcp::socket& socket, std::string_view request, std::size_t max_body) {
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  if (written) co_return fail(written.message());
  GatewayReplyReader reader(max_body);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec == asio::error::eof) co_return reader.finish();
    if (ec) co_return fail(ec.message());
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

}  // namespace

asio::awaitable<Outcome> call_proven_gateway(std::uint16_t port, const std::optional<std::string>& token,
                                             const std::optional<GatewayPost>& post, const GatewayCallLimits& limits) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto connected = co_await with_timeout(dial(socket, port), limits.connect_timeout,
                                             std::string("no connection within the connect time-out"));
      !connected) {
    co_return failure(GatewayCallFailure::unreachable, connected.error());
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string nonce = uuid_simple(random_uuid_v4());
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(kHealthNonceHeader) +
                             ": " + nonce + "\r\n\r\n";
  auto answered = co_await with_timeout(exchange(socket, health, kMaxHealthBody), limits.proof_timeout,
                                        std::string("no health answer within the proof time-out"));
  if (!answered) co_return failure(GatewayCallFailure::unproven, answered.error());
  const bool healthy = answered->status >= 200 && answered->status <= 299;
  const auto proof = answered->header(kHealthProofHeader);
  if (!healthy || !token || !proof || !verify_mcp_token_constant_time(*proof, mcp_health_proof(*token, nonce, port))) {
    co_return failure(GatewayCallFailure::unproven, "the listener did not prove that it holds the token",
                      healthy && names_our_service(*answered));
  }
  if (!post) co_return std::move(*answered);

  std::string request = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + *token +
                        "\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : post->headers) request.append(name).append(": ").append(value).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(post->body.size())).append("\r\n\r\n").append(post->body);
  auto reply = co_await with_timeout(exchange(socket, request, limits.max_reply_body), limits.request_timeout,
                                     std::string("no answer within the request time-out"));
  // The request held the token and maybe a PIN.
  remote::e2ee::zeroize_string(request);
  if (!reply) co_return failure(GatewayCallFailure::failed, reply.error());
  co_return std::move(*reply);
}

}  // namespace tavo::app::mcp
