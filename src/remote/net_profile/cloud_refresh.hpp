#pragma once
// Fetching the network profile from the cloud API ("GET {base}/v1/public/network-profile")
// and putting it in force, plus the one-request HTTP client it uses.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::remote::ws {
class TlsClientConfig;
}

namespace tavo::remote::net_profile {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

/// One GET of an "http://" or "https://" URL with `headers`, on a connection of its own,
/// the whole exchange bounded by `limit` and the body by `max_body` bytes. https needs
/// `tls` (server certificate and name checked). Errors are the client's texts ("timed out
/// after 5000 ms", "TLS handshake failed: ...", "body limit exceeded", ...).
boost::asio::awaitable<Result<HttpReply>> http_get_once(
    std::string url, std::vector<std::pair<std::string, std::string>> headers,
    const ws::TlsClientConfig* tls, std::chrono::milliseconds limit, std::size_t max_body);

/// "503 Service Unavailable": the code and its standard reason phrase.
std::string http_status_text(unsigned status);

/// Fetches the profile under `base_url` (white space and trailing "/" removed) with a
/// 5 s bound and applies it with force. Errors: "empty cloud base URL", the TLS settings'
/// error, "network profile fetch failed: {}", "network profile HTTP {status}", "invalid
/// network profile JSON: {}".
boost::asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_from_cloud(
    std::string base_url);

/// The same against `store` with the given TLS settings and bound.
boost::asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_with(
    NetProfileStore& store, std::string base_url, const ws::TlsClientConfig& tls,
    std::chrono::milliseconds limit);

}  // namespace tavo::remote::net_profile
