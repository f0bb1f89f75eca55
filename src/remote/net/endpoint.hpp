#pragma once
// Splitting a WebSocket URL into what is dialled, what is named and what is requested,
// and the host-name tests that TLS and the relay marks lean on.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::remote::net {

/// What a URL names: the dial address ("host:port"), the authority as written (the Host
/// header; its port kept only when written) and the request target (path and query).
struct WsEndpoint {
  std::string dial_address;
  std::string host;
  std::string path;

  friend bool operator==(const WsEndpoint&, const WsEndpoint&) = default;
};

/// Schemes are matched in lower case only: "ws://" (port 80 added when none is written),
/// "wss://" (443), "udp://" (nothing added). Any other text is dial address and host as it
/// stands, with `default_path`. Never fails; a malformed URL fails later, when dialled.
WsEndpoint parse_ws_endpoint(std::string_view url, std::string_view default_path);

/// The two halves of a "host:port" text.
struct HostPort {
  std::string_view host;
  std::string_view port;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

/// Splits "host:port" at its last ":" and "[host]:port" after the "]" (the brackets
/// removed). Nothing without a ":", or for a "[" without its "]:". The halves view `text`
/// and are not checked further: a name, an address or an empty host; any port text.
std::optional<HostPort> split_host_port(std::string_view text);

/// The TLS server name of a host text: the inside of "[...]" for a bracketed IPv6 host,
/// the part before a single ":" otherwise; unchanged when it holds no or several ":".
std::string_view strip_port_for_sni(std::string_view host);

/// Whether a host text (without port) names a domain: not empty, not "localhost" or a
/// name under ".localhost", not an IPv4 or IPv6 literal.
bool is_domain_hostname(std::string_view host);

/// Whether `name` is usable as a TLS DNS server name (letters, digits, "-" and "_" in
/// labels of 1 to 63 bytes, at most 253 bytes, an optional final ".").
bool is_valid_dns_name(std::string_view name);

}  // namespace tavo::remote::net
