#include "remote/discovery/nic_fingerprint.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/utf8.hpp"
#include "remote/net/connect_race.hpp"

namespace tavo::remote::discovery {
namespace {

namespace ip = boost::asio::ip;

ip::address without_zone(const ip::address& a) {
  if (!a.is_v6()) return a;
  ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return v6;
}

/// The IP of "a.b.c.d:port", "[v6]:port" or a bare address.
std::optional<ip::address> ip_of(std::string_view text) {
  if (const auto ep = net::parse_socket_addr(text)) return ep->address();
  boost::system::error_code ec;
  const auto a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::uint64_t compute_local_nic_fingerprint(std::span<const std::string> addresses) {
  std::vector<std::string> ips;
  for (const auto& raw : addresses) {
    std::string_view t = trim_white_space(raw);
    if (t.size() >= 6 && t.starts_with("udp://")) t.remove_prefix(6);
    const auto a = ip_of(t);
    if (!a) continue;
    ips.push_back(without_zone(*a).to_string());
  }
  std::sort(ips.begin(), ips.end());
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  std::uint64_t h = kFnv1aOffsetBasis;
  const auto feed = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (const auto& ip_text : ips) {
    for (char c : ip_text) feed(static_cast<unsigned char>(c));
    feed('|');
  }
  return h;
}

}  // namespace tavo::remote::discovery
