#include "remote/server/tunnels_dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "remote/server/tunnel_policy.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::server {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// "2s" for whole seconds, else "300ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A failed step: the error text, or the step's own time-out.
struct StepFail {
  bool timed_out = false;
  std::string text;
};

struct Connected {
  tcp::socket socket;
  tcp::endpoint candidate;
};

// One attempt; the error text of a failed connect.
asio::awaitable<Result<tcp::socket>> connect_one(tcp::endpoint ep) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(ep, use_nothrow);
  if (ec) co_return fail(ec.message());
  co_return std::move(socket);
}

asio::awaitable<std::expected<Connected, StepFail>> connect_in_order(std::vector<tcp::endpoint> candidates,
                                                                     std::chrono::milliseconds attempt) {
  std::string last = "no reachable socket address";
  for (const auto& ep : candidates) {
    auto r = co_await with_timeout(connect_one(ep), attempt,
                                   fmt::format("connect to {} timed out after {}", endpoint_text(ep),
                                               duration_text(attempt)));
    if (r) co_return Connected{std::move(*r), ep};
    last = std::move(r.error());
  }
  co_return std::unexpected(StepFail{false, std::move(last)});
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, StepFail>> resolve_step(net::Resolver resolve,
                                                                                  std::string host,
                                                                                  std::uint16_t port) {
  std::string port_text = std::to_string(port);
  auto lookup = resolve(std::move(host), std::move(port_text));
  auto r = co_await std::move(lookup);
  if (!r) co_return std::unexpected(StepFail{false, std::move(r.error().message)});
  co_return std::move(*r);
}

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string normalize_tunnel_host(std::string_view remote_host) {
  std::string_view h = trim_white_space(remote_host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  // Blanks inside the brackets are no host either.
  return std::string(trim_white_space(h));
}

asio::awaitable<std::expected<TunnelDialed, TunnelDialError>> dial_tcp_tunnel_target(
    TunnelDialTarget target, TunnelBlockedReport on_blocked, net::Resolver resolve, TunnelDialLimits limits) {
  using Out = std::expected<TunnelDialed, TunnelDialError>;
  const std::string where = fmt::format("{}:{}", target.display_host, target.port);
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code pec;
  const auto literal = ip::make_address(target.host, pec);
  if (!pec) {
    candidates.emplace_back(literal, target.port);
  } else {
    const StepFail expired{true, {}};
    auto looked_up = co_await with_timeout(resolve_step(std::move(resolve), target.host, target.port),
                                           limits.resolve, expired);
    if (!looked_up) {
      if (looked_up.error().timed_out)
        co_return Out(std::unexpect, "TUNNEL_RESOLVE_FAILED", "DNS lookup timed out for " + where);
      co_return Out(std::unexpect, "TUNNEL_RESOLVE_FAILED",
                    fmt::format("DNS lookup failed for {}: {}", where, looked_up.error().text));
    }
    for (const auto& ep : *looked_up) candidates.emplace_back(ep.address(), target.port);
    if (candidates.empty())
      co_return Out(std::unexpect, "TUNNEL_RESOLVE_FAILED", "no addresses resolved for " + where);
  }
  for (const auto& ep : candidates) {
    auto verdict = validate_tcp_tunnel_target_ip(ep.address(), target.scope);
    if (!verdict) {
      if (on_blocked)
        on_blocked(fmt::format("target={} ip={} reason={}", where, ep.address().to_string(), verdict.error()));
      co_return Out(std::unexpect, "PERM_TUNNEL_TARGET_BLOCKED", "PERM_TUNNEL_TARGET_BLOCKED: " + verdict.error());
    }
  }
  const StepFail expired{true, {}};
  auto connected = co_await with_timeout(connect_in_order(candidates, limits.attempt), limits.total, expired);
  if (!connected) {
    if (connected.error().timed_out)
      co_return Out(std::unexpect, "TUNNEL_CONNECT_TIMEOUT",
                    fmt::format("connection to {} timed out after {}", where, duration_text(limits.total)));
    co_return Out(std::unexpect, "TUNNEL_CONNECT_FAILED",
                  fmt::format("unable to connect to {}: {}", where, connected.error().text));
  }
  boost::system::error_code ec;
  connected->socket.set_option(tcp::no_delay(true), ec);
  auto peer = connected->socket.remote_endpoint(ec);
  if (ec) peer = connected->candidate;
  co_return TunnelDialed{std::move(connected->socket), peer};
}

}  // namespace tavo::remote::server
