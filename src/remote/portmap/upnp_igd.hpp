#pragma once
// The pieces of UPnP Internet Gateway Device control that the port mapper uses: SSDP
// search datagrams and answers, the device description's control URL, SOAP bodies, and
// a tiny blocking HTTP/1.1 client that only ever talks to private IPv4 addresses. The XML
// is read by plain text search (first match), as the routers' own small parsers do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavo::remote::portmap {

inline constexpr std::string_view kSsdpAddress = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kMappingDescription = "TaVo Remote P2P";

/// The search targets, in the order they are sent.
inline constexpr std::string_view kSsdpSearchTargets[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};
/// The service types looked for in a description, best first.
inline constexpr std::string_view kIgdServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

/// "M-SEARCH * HTTP/1.1 ... ST: {target}" with MX 1.
std::string ssdp_search_request(std::string_view search_target);

/// The trimmed value of the first "location" header line (name trimmed, any case) of an
/// SSDP answer; invalid UTF-8 is replaced first.
std::optional<std::string> ssdp_location(std::span<const std::uint8_t> datagram);

/// The trimmed text of the first element named `tag` (also with a namespace prefix).
std::optional<std::string> extract_xml_tag_value(std::string_view xml, std::string_view tag);

struct PrivateHttpUrl {
  std::string authority;  // as written: the Host header
  boost::asio::ip::tcp::endpoint target;
  std::string path;       // begins with "/"
};

/// "http://" + a dotted private IPv4 host (10/8, 172.16/12, 192.168/16), an optional port
/// (1..65535, default 80) and a path; nothing for anything else (names, https, public IPs).
std::optional<PrivateHttpUrl> parse_http_url_private_v4(std::string_view url);

struct IgdControl {
  std::string service_type;
  std::string path;
};

/// The control path of the best service type that the description lists with a usable
/// `controlURL` (absolute URLs give their path; relative ones are joined to the
/// description's folder). Paths with spaces or control characters are not usable.
std::optional<IgdControl> find_igd_control(std::string_view description, std::string_view description_path);

/// SOAP 1.1 bodies of the actions.
std::string soap_get_external_ip_body(std::string_view service_type);
std::string soap_add_port_mapping_body(std::string_view service_type, std::uint16_t port,
                                       std::string_view protocol, const boost::asio::ip::address_v4& client);
std::string soap_delete_port_mapping_body(std::string_view service_type, std::uint16_t port,
                                          std::string_view protocol);
/// "\"{service_type}#{action}\"".
std::string soap_action_header(std::string_view service_type, std::string_view action);

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

/// One request to a private IPv4 `target` (anything else: nothing, nothing sent): connect
/// 220 ms, write 250 ms, each read 350 ms, the answer cut after about 64 KiB; the status
/// of the first line and the text after the blank line. Blocking.
std::optional<HttpAnswer> tiny_lan_http_request(const boost::asio::ip::tcp::endpoint& target,
                                                std::string_view host, std::string_view method,
                                                std::string_view path,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body);

}  // namespace tavo::remote::portmap
