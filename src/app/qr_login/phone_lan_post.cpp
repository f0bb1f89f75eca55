#include "app/qr_login/phone_lan_post.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"

namespace tavo::app {

namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kReplyReadBytes = 256;

bool in_lan_range(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<std::uint16_t> user_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (value < 1024 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

/// The endpoint of an accepted address: an IP literal in range and a user port.
std::optional<ip::tcp::endpoint> lan_qr_endpoint(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  const auto port_number = user_port(port);
  if (!port_number) return std::nullopt;
  boost::system::error_code ec;
  ip::address ip;
  if (address.starts_with('[')) {
    const auto v6 = ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    ip = v6;
  } else {
    const auto v4 = ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    ip = v4;
  }
  if (!in_lan_range(ip)) return std::nullopt;
  return ip::tcp::endpoint(ip, *port_number);
}

/// Whether the first line of a reply accepts the body.
bool reply_accepts(std::string_view reply) {
  const std::string text = to_utf8_lossy(reply);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find(" 200 ") != std::string_view::npos || line.find(" 204 ") != std::string_view::npos;
}

asio::awaitable<Result<bool>> post_once(ip::tcp::endpoint endpoint, std::string request) {
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(endpoint, use_nothrow); ec) co_return false;
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow); ec) co_return false;
  std::array<char, kReplyReadBytes> reply{};
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply), use_nothrow);
  if (ec || n == 0) co_return false;
  co_return reply_accepts(std::string_view(reply.data(), n));
}

}  // namespace

bool is_lan_qr_target(std::string_view address) { return lan_qr_endpoint(address).has_value(); }

std::vector<std::string> lan_qr_targets(const std::vector<std::string>& lan_addrs) {
  std::vector<std::string> out;
  for (const auto& address : lan_addrs) {
    if (out.size() == kMaxQrLanTargets) break;
    if (is_lan_qr_target(address)) out.push_back(address);
  }
  return out;
}

asio::awaitable<bool> post_lan_json(std::string address, std::string path, std::string json_body,
                                    std::chrono::milliseconds limit) {
  const auto endpoint = lan_qr_endpoint(address);
  if (!endpoint) co_return false;
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, address, json_body.size());
  request += json_body;
  const auto accepted = co_await with_timeout(post_once(*endpoint, std::move(request)), limit, "timed out");
  co_return accepted.value_or(false);
}

}  // namespace tavo::app
