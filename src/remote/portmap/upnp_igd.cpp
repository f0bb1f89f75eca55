#include "remote/portmap/upnp_igd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net/socket_timeout.hpp"

namespace tavo::remote::portmap {
namespace {

namespace ip = boost::asio::ip;

constexpr int kConnectMs = 220;
constexpr auto kWrite = std::chrono::milliseconds(250);
constexpr auto kRead = std::chrono::milliseconds(350);
// A whole exchange, however the router trickles its bytes (each read alone waits kRead).
constexpr auto kExchangeLimit = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxAnswer = 65536;

bool usable_path(std::string_view p) {
  return !p.empty() && p.front() == '/' &&
         std::none_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

bool connect_within(int fd, const sockaddr_in& to, int ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  return true;
}

}  // namespace

std::string ssdp_search_request(std::string_view search_target) {
  std::string out = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
  out += search_target;
  out += "\r\n\r\n";
  return out;
}

std::optional<std::string> ssdp_location(std::span<const std::uint8_t> datagram) {
  const std::string text = to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim_white_space(line.substr(0, colon)), "location")) {
      return std::string(trim_white_space(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_xml_tag_value(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  if (const auto o = xml.find(open); o != std::string_view::npos) {
    const auto start = o + open.size();
    if (const auto c = xml.find(close, start); c != std::string_view::npos) {
      return std::string(trim_white_space(xml.substr(start, c - start)));
    }
  }
  // A prefixed tag ("<u:NewExternalIPAddress>"): from the first ":tag>" to the next one,
  // cut at the last "</" before it.
  const std::string suffix = ":" + std::string(tag) + ">";
  const auto s1 = xml.find(suffix);
  if (s1 == std::string_view::npos) return std::nullopt;
  const auto start = s1 + suffix.size();
  const auto s2 = xml.find(suffix, start);
  if (s2 == std::string_view::npos) return std::nullopt;
  const std::string_view between = xml.substr(start, s2 - start);
  const auto cut = between.rfind("</");
  if (cut == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(between.substr(0, cut)));
}

std::optional<PrivateHttpUrl> parse_http_url_private_v4(std::string_view url) {
  std::string_view s = trim_white_space(url);
  if (!s.starts_with("http://")) return std::nullopt;
  s.remove_prefix(7);
  const auto slash = s.find('/');
  const std::string_view authority = s.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  unsigned port = 80;
  if (colon != std::string_view::npos) {
    std::string_view p = authority.substr(colon + 1);
    if (p.starts_with('+')) p.remove_prefix(1);
    if (p.empty() || p.size() > 5) return std::nullopt;
    port = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 0xFFFF) return std::nullopt;
  }
  boost::system::error_code ec;
  const auto addr = ip::make_address_v4(host, ec);
  if (ec || !net::is_private_ipv4(addr)) return std::nullopt;
  return PrivateHttpUrl{std::string(authority), ip::tcp::endpoint(addr, static_cast<std::uint16_t>(port)), path};
}

std::optional<IgdControl> find_igd_control(std::string_view description, std::string_view description_path) {
  for (const std::string_view st : kIgdServiceTypes) {
    const auto at = description.find(st);
    if (at == std::string_view::npos) continue;
    const auto end = description.find("</service>", at);
    const std::string_view section = description.substr(at, end == std::string_view::npos ? end : end - at);
    const auto control = extract_xml_tag_value(section, "controlURL");
    if (!control || control->empty()) continue;
    std::string path;
    if (control->starts_with("http://")) {
      const auto absolute = parse_http_url_private_v4(*control);
      if (!absolute) continue;
      path = absolute->path;
    } else if (control->starts_with('/')) {
      path = *control;
    } else {
      const auto last = description_path.rfind('/');
      path = (last == std::string_view::npos ? std::string("/") : std::string(description_path.substr(0, last + 1))) +
             *control;
    }
    if (!usable_path(path)) continue;
    return IgdControl{std::string(st), std::move(path)};
  }
  return std::nullopt;
}

namespace {

std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view args) {
  std::string out =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  out += service_type;
  out += "\">";
  out += args;
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

void element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += text;
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

std::string soap_get_external_ip_body(std::string_view service_type) {
  return soap_envelope(service_type, "GetExternalIPAddress", "");
}

std::string soap_add_port_mapping_body(std::string_view service_type, std::uint16_t port, std::string_view protocol,
                                       const ip::address_v4& client) {
  const std::string p = std::to_string(port);
  std::string args;
  element(args, "NewRemoteHost", "");
  element(args, "NewExternalPort", p);
  element(args, "NewProtocol", protocol);
  element(args, "NewInternalPort", p);
  element(args, "NewInternalClient", client.to_string());
  element(args, "NewEnabled", "1");
  element(args, "NewPortMappingDescription", kMappingDescription);
  element(args, "NewLeaseDuration", "3600");
  return soap_envelope(service_type, "AddPortMapping", args);
}

std::string soap_delete_port_mapping_body(std::string_view service_type, std::uint16_t port,
                                          std::string_view protocol) {
  std::string args;
  element(args, "NewRemoteHost", "");
  element(args, "NewExternalPort", std::to_string(port));
  element(args, "NewProtocol", protocol);
  return soap_envelope(service_type, "DeletePortMapping", args);
}

std::string soap_action_header(std::string_view service_type, std::string_view action) {
  return "\"" + std::string(service_type) + "#" + std::string(action) + "\"";
}

std::optional<HttpAnswer> tiny_lan_http_request(const ip::tcp::endpoint& target, std::string_view host,
                                                std::string_view method, std::string_view path,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body) {
  if (!target.address().is_v4() || !net::is_private_ipv4(target.address().to_v4())) return std::nullopt;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port());
  to.sin_addr.s_addr = htonl(target.address().to_v4().to_uint());
  if (!connect_within(fd.get(), to, kConnectMs)) return std::nullopt;
  net::set_socket_timeout(fd.get(), SO_RCVTIMEO, kRead);
  net::set_socket_timeout(fd.get(), SO_SNDTIMEO, kWrite);

  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nConnection: close\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  request.append("\r\n").append(body);
  const auto give_up = std::chrono::steady_clock::now() + kExchangeLimit;
  for (std::size_t sent = 0; sent < request.size();) {
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char chunk[kReadChunk];
  while (raw.size() < kMaxAnswer && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;  // the end, an error or the read time-out
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string text = to_utf8_lossy(raw);
  std::size_t split = text.find("\r\n\r\n");
  std::size_t gap = 4;
  if (split == std::string::npos) {
    split = text.find("\n\n");
    gap = 2;
  }
  if (split == std::string::npos) return std::nullopt;
  const std::string_view head(text.data(), split);
  const std::string_view first_line = head.substr(0, head.find_first_of("\r\n"));
  // The second whitespace-separated word of the status line.
  const auto w1 = first_line.find_first_not_of(" \t");
  const auto gap1 = w1 == std::string_view::npos ? w1 : first_line.find_first_of(" \t", w1);
  const auto w2 = gap1 == std::string_view::npos ? gap1 : first_line.find_first_not_of(" \t", gap1);
  if (w2 == std::string_view::npos) return std::nullopt;
  const std::string_view word = first_line.substr(w2, first_line.find_first_of(" \t", w2) - w2);
  if (word.empty() || word.size() > 5) return std::nullopt;
  unsigned status = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status > 0xFFFF) return std::nullopt;
  return HttpAnswer{static_cast<std::uint16_t>(status), text.substr(split + gap)};
}

}  // namespace tavo::remote::portmap
