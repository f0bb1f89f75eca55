#include "remote/net/endpoint.hpp"

#include <boost/asio/ip/address.hpp>

#include "base/utf8.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::net {
namespace {

bool names_port(std::string_view authority) {
  if (authority.starts_with('[')) return authority.find("]:") != std::string_view::npos;
  return authority.find(':') != std::string_view::npos;
}

WsEndpoint split_url(std::string_view rest, std::string_view default_path,
                     std::string_view default_port) {
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  WsEndpoint ep;
  ep.host = std::string(authority);
  ep.path = slash == std::string_view::npos ? std::string(default_path)
                                            : std::string(rest.substr(slash));
  ep.dial_address = ep.host;
  if (!default_port.empty() && !names_port(authority)) {
    ep.dial_address += ':';
    ep.dial_address += default_port;
  }
  return ep;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

WsEndpoint parse_ws_endpoint(std::string_view url, std::string_view default_path) {
  const std::string_view u = trim_white_space(url);
  if (u.starts_with("udp://")) return split_url(u.substr(6), default_path, "");
  if (u.starts_with("wss://")) return split_url(u.substr(6), default_path, "443");
  if (u.starts_with("ws://")) return split_url(u.substr(5), default_path, "80");
  return WsEndpoint{std::string(u), std::string(u), std::string(default_path)};
}

std::string_view strip_port_for_sni(std::string_view host) {
  if (host.starts_with('[')) {
    const std::string_view inner = host.substr(1);
    return inner.substr(0, inner.find(']'));
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

bool is_domain_hostname(std::string_view host) {
  std::string_view h = trim_white_space(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return false;
  const std::string lower = ascii_lower(h);
  if (lower == "localhost" || lower.ends_with(".localhost")) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(lower, ec);
  return static_cast<bool>(ec);
}

bool is_valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace tavo::remote::net
