#include "remote/cloud/relay_admission.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/utf8.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

namespace ip = boost::asio::ip;
namespace pc = proto::cloud;

/// The host of a relay URL as the guard sees it: after "wss://" or "ws://" (exact), up to
/// the first "/" or "?"; inside brackets, or before the first ":"; trailing dots removed,
/// lower-cased. A bare IPv6 literal thus yields what precedes its first colon.
std::string guard_host(std::string_view url) {
  std::string_view rest = trim_white_space(url);
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  rest = trim_white_space(rest);
  while (rest.ends_with('.')) rest.remove_suffix(1);
  return net::ascii_lower(rest);
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

enum class Reach { global, internal, private_range };

Reach classify_v4(const ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  if (in_v4(a, 0x00000000, 8) || in_v4(a, 0x7F000000, 8) || a == 0xFFFFFFFF || in_v4(a, 0xE0000000, 4) ||
      in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0xC0000200, 24) || in_v4(a, 0xC6336400, 24) ||
      in_v4(a, 0xCB007100, 24) || in_v4(a, 0xC6120000, 15)) {
    return Reach::internal;
  }
  if (in_v4(a, 0x0A000000, 8) || in_v4(a, 0x64400000, 10) || in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16)) {
    return Reach::private_range;
  }
  return Reach::global;  // 240/4 included: reserved, yet not ours to refuse
}

Reach classify_v6(const ip::address_v6& v6) {
  if (v6.is_unspecified() || v6.is_loopback()) return Reach::internal;
  if (v6.is_v4_mapped()) return classify_v4(ip::make_address_v4(ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return Reach::internal;
  if (b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return Reach::internal;
  if ((b[0] & 0xFE) == 0xFC) return Reach::private_range;
  return Reach::global;  // fec0::/10 included
}

bool internal_name(std::string_view host) {
  return host == "localhost" || host == "0.0.0.0" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

/// Scheme and path of a relay URL: "wss://" or "ws://" (exact), then a path from the first
/// "/" to the first "?" after it that begins with "/v1/relay/".
bool relay_url_shape_ok(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return false;
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find('?'));
  return path.starts_with("/v1/relay/");
}

/// Whether `cert` names `relay_authority` and verifies now under `key_hex`.
bool certifies(const pc::OfficialRelayNodeCert& cert, std::string_view relay_authority, std::string_view key_hex,
               std::uint64_t now_ms) {
  if (extract_ws_authority(cert.ws_url) != relay_authority) return false;
  return pc::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, key_hex, now_ms).has_value();
}

}  // namespace

bool is_local_development_cloud(std::string_view base_url) {
  // Read by hand: Boost.URL 1.81 takes "https://127.0.0.1.example.com" for the address
  // 127.0.0.1 followed by a path.
  std::string_view rest = trim_white_space(base_url);
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    boost::system::error_code ec;
    const ip::address_v6 a = ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
    return !ec && a.is_loopback();
  }
  const std::string host = net::ascii_lower(rest.substr(0, rest.find(':')));
  return host == "127.0.0.1" || host == "localhost";
}

namespace {

// `trusted` given only for a self-hosted relay's URL.
bool internal_target(std::string_view url, const SelfHostedAuthorities* trusted) {
  const std::string host = guard_host(url);
  if (host.empty() || internal_name(host)) return true;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(host, ec);
  if (ec) return false;  // a name: judged by what it resolves to when dialled
  const Reach reach = a.is_v4() ? classify_v4(a.to_v4()) : classify_v6(a.to_v6());
  if (reach == Reach::private_range) return !(trusted != nullptr && trusted->trusts(url));
  return reach == Reach::internal;
}

}  // namespace

bool is_ssrf_internal_ws_target(std::string_view url) { return internal_target(url, nullptr); }

bool is_ssrf_internal_ws_target(std::string_view url, const SelfHostedAuthorities& trusted) {
  return internal_target(url, &trusted);
}

bool is_relay_open_target_allowed(const CloudCaches& caches, std::string_view cloud_base_url,
                                  std::string_view relay_url, bool is_self_hosted,
                                  const std::optional<pc::OfficialRelayNodeCert>& cert, bool allow_loopback_cloud) {
  const std::string_view url = trim_white_space(relay_url);
  if (!relay_url_shape_ok(url)) return false;
  const SelfHostedAuthorities& trusted = caches.self_hosted_authorities;
  if (!allow_loopback_cloud && internal_target(url, is_self_hosted ? &trusted : nullptr)) return false;
  // Whether a relay is self-hosted is this device's knowledge, never the message's.
  if (is_self_hosted) return trusted.trusts(url);

  const std::string authority = extract_ws_authority(url);
  if (authority.empty()) return false;
  const std::string cloud_authority = extract_ws_authority(trim_cloud_base(cloud_base_url));
  if (!cloud_authority.empty() && authority == cloud_authority) return true;

  auto key = configured_authority_key_for(cloud_base_url);
  if (!key) return false;  // nothing can verify: only the cloud's own host
  const std::string key_hex = net::ascii_lower(trim_white_space(*key));
  const std::uint64_t now_ms = now_epoch_ms();
  if (cert) return certifies(*cert, authority, key_hex, now_ms);
  const auto cached = caches.official_relays.certs(cloud_base_url, kRelayOpenCertMaxAge);
  if (!cached) return false;
  return std::any_of(cached->begin(), cached->end(),
                     [&](const pc::OfficialRelayNodeCert& c) { return certifies(c, authority, key_hex, now_ms); });
}

}  // namespace tavo::remote::cloud
