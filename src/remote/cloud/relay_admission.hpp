#pragma once
// Which relay URL a host may dial when the signalling channel asks it to open a relay leg,
// and the guard against relay URLs that point into the device's own networks. The channel
// is not trusted: an official relay is admitted only on the strength of a certificate that
// verifies under the authority key configured for the cloud (or when it is the cloud's own
// host), a self-hosted relay only when this device itself configured it.
//
// Pure decisions over texts and the program's cloud caches: no name is looked up, no
// socket opened, nothing written. Any thread may call these.

#include <optional>
#include <string_view>

#include "proto/cloud/official_relay_cert.hpp"

namespace tavo::remote::cloud {

struct CloudCaches;
class SelfHostedAuthorities;

/// Whether `base_url` names a cloud on this machine: the host of its authority (after
/// "scheme://", user info dropped) is exactly 127.0.0.1, localhost (ASCII case ignored) or
/// the IPv6 loopback in brackets. "https://localhost.example.net" is not one, nor is a text
/// without "://".
bool is_local_development_cloud(std::string_view base_url);

/// True when the host of the ws/wss URL `url` must not be contacted: empty; the names
/// "localhost" and "0.0.0.0" and names ending in ".localhost", ".local" or ".internal";
/// IPv4 0/8, 127/8, 255.255.255.255, 224/4, 169.254/16, 192.0.2/24, 198.51.100/24,
/// 203.0.113/24, 198.18/15; IPv6 ::, ::1, other addresses with 96 leading zero bits,
/// ff00::/8, fe80::/10; IPv4-mapped IPv6 by the IPv4 rules. The private ranges (10/8,
/// 100.64/10, 172.16/12, 192.168/16, fc00::/7) are internal too. Other names are not
/// internal: they are judged when dialled (see `net::PublicRelayMarks`).
bool is_ssrf_internal_ws_target(std::string_view url);
/// The same for a self-hosted relay's URL, except that the private ranges are not internal
/// when `trusted` (the authorities of the relays and private node this device saved, see
/// self_hosted_registry.hpp) names the URL's authority.
bool is_ssrf_internal_ws_target(std::string_view url, const SelfHostedAuthorities& trusted);

/// Whether a relay open for `relay_url` may be followed. The URL must be "wss://" or
/// "ws://" with a path beginning "/v1/relay/". A self-hosted relay must be a configured one
/// (named by the self-hosted authorities of `caches`). An official relay must pass the
/// guard above and either be the cloud's own host (authority of `cloud_base_url`) or be
/// named, host and port, by a certificate that verifies now under the key configured for
/// that cloud: `cert` when given, else one of the certificates `caches` stored for that
/// cloud within 600 s. Without a configured key only the cloud's own host is admitted.
/// `allow_loopback_cloud` (a local development cloud) lifts the guard alone.
bool is_relay_open_target_allowed(const CloudCaches& caches, std::string_view cloud_base_url,
                                  std::string_view relay_url, bool is_self_hosted,
                                  const std::optional<proto::cloud::OfficialRelayNodeCert>& cert,
                                  bool allow_loopback_cloud);

}  // namespace tavo::remote::cloud
