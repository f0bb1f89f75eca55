#include "remote/net/physical_dns.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "proto/wire/be.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"

namespace tavo::remote::net {
namespace {

namespace be = proto::wire::be;

constexpr std::size_t kHeader = 12;
constexpr std::size_t kReplyMax = 512;
constexpr int kMaxLabels = 16;
constexpr std::size_t kMaxAnswers = 8;

/// Moves `pos` past the name there; false when the name leaves the datagram.
bool skip_name(std::span<const std::uint8_t> d, std::size_t& pos) {
  int labels = 0;
  for (;;) {
    if (pos >= d.size()) return false;
    const std::uint8_t n = d[pos];
    if (n == 0) {
      pos += 1;
      return true;
    }
    if (n >= 192) {
      if (pos + 2 > d.size()) return false;
      pos += 2;
      return true;
    }
    pos += n + 1;
    if (pos > d.size() || ++labels > kMaxLabels) return false;
  }
}

bool ascii_iequal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<asio::ip::udp::endpoint> default_physical_dns_resolvers() {
  return {{asio::ip::make_address_v4("1.1.1.1"), 53}, {asio::ip::make_address_v4("8.8.8.8"), 53}};
}

std::optional<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id) {
  std::string_view h = trim_white_space(host);
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.find(':') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  (void)asio::ip::make_address_v4(std::string(h), ec);
  if (!ec) return std::nullopt;
  std::vector<std::uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  be::put16(q.data(), id);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(h.find('.', start), h.size());
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q.push_back(static_cast<std::uint8_t>(len));
    q.insert(q.end(), h.begin() + start, h.begin() + dot);
    if (dot == h.size()) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::optional<std::vector<asio::ip::address_v4>> read_dns_a_reply(
    std::span<const std::uint8_t> d, std::span<const std::uint8_t> query) {
  if (d.size() > kReplyMax) d = d.first(kReplyMax);
  if (d.size() < kHeader || query.size() < kHeader) return std::nullopt;
  if (be::u16(&d[0]) != be::u16(&query[0])) return std::nullopt;
  const bool is_response = (d[2] & 0x80) != 0;
  const std::uint8_t rcode = d[3] & 0x0F;
  if (!is_response || rcode != 0 || be::u16(&d[4]) != 1) return std::nullopt;
  // The one question must be ours (DNS names compare without regard to ASCII case).
  const auto question = query.subspan(kHeader);
  if (d.size() < kHeader + question.size() ||
      !ascii_iequal_bytes(d.subspan(kHeader, question.size()), question)) {
    return std::nullopt;
  }
  std::size_t pos = kHeader + question.size();
  std::vector<asio::ip::address_v4> out;
  const std::size_t answers = std::min<std::size_t>(be::u16(&d[6]), kMaxAnswers);
  for (std::size_t i = 0; i < answers && pos < d.size(); ++i) {
    if (!skip_name(d, pos)) break;
    if (pos + 10 > d.size()) break;
    const std::uint16_t type = be::u16(&d[pos]);
    const std::uint16_t klass = be::u16(&d[pos + 2]);
    const std::uint16_t rdlen = be::u16(&d[pos + 8]);
    const std::size_t data = pos + 10;
    if (data + rdlen > d.size()) break;
    if (type == 1 && klass == 1 && rdlen == 4) {
      const asio::ip::address_v4 a(asio::ip::address_v4::bytes_type{d[data], d[data + 1],
                                                                     d[data + 2], d[data + 3]});
      if (is_public_unicast_ipv4(a) && std::find(out.begin(), out.end(), a) == out.end()) {
        out.push_back(a);
      }
    }
    pos = data + rdlen;
  }
  return out;
}

asio::awaitable<std::optional<std::vector<asio::ip::tcp::endpoint>>>
resolve_real_ipv4_via_physical_dns(std::string host, std::uint16_t port,
                                   net::InterfaceBind egress, std::chrono::milliseconds wait,
                                   std::vector<asio::ip::udp::endpoint> resolvers) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::optional<std::vector<asio::ip::tcp::endpoint>>;
  std::uint16_t id = 0;
  (void)random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  const auto query = build_dns_a_query(host, id);
  if (!query || resolvers.empty()) co_return Result{};
  const auto ex = co_await asio::this_coro::executor;
  // One socket per resolver, connected to it, so only that resolver's datagrams arrive.
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
  if (resolvers.size() > 2) resolvers.resize(2);
  for (const auto& r : resolvers) {
    auto s = std::make_unique<asio::ip::udp::socket>(ex);
    boost::system::error_code ec;
    s->open(asio::ip::udp::v4(), ec);
    if (ec) co_return Result{};
    net::bind_ipv4_socket_to_interface(s->native_handle(), egress.if_index);
    s->bind(asio::ip::udp::endpoint(egress.addr, 0), ec);
    if (ec) co_return Result{};
    s->connect(r, ec);
    if (ec) continue;
    (void)s->send(asio::buffer(*query), 0, ec);
    sockets.push_back(std::move(s));
  }
  if (sockets.empty()) co_return Result{};
  // The first datagram from any asked resolver decides; a late reply is never read.
  auto receive = [](asio::ip::udp::socket& s) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(kReplyMax);
    auto [ec, n] = co_await s.async_receive(asio::buffer(buf), use_nothrow);
    if (ec) n = 0;
    buf.resize(n);
    co_return buf;
  };
  asio::steady_timer timer(ex, wait);
  std::vector<std::uint8_t> reply;
  if (sockets.size() == 1) {
    auto got = co_await (receive(*sockets[0]) || timer.async_wait(use_nothrow));
    if (got.index() != 0) co_return Result{};
    reply = std::move(std::get<0>(got));
  } else {
    auto got = co_await (receive(*sockets[0]) || receive(*sockets[1]) ||
                         timer.async_wait(use_nothrow));
    if (got.index() == 2) co_return Result{};
    reply = got.index() == 0 ? std::move(std::get<0>(got)) : std::move(std::get<1>(got));
  }
  const auto addrs = read_dns_a_reply(reply, *query);
  if (!addrs) co_return Result{};
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& a : *addrs) out.emplace_back(a, port);
  co_return out;
}

}  // namespace tavo::remote::net
