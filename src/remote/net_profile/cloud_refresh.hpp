#pragma once
// Fetching the network profile from the cloud API ("GET {base}/v1/public/network-profile")
// and putting it in force. The HTTP request itself is made by the cloud client (a layer
// above), which hands its one GET in as a function.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::remote::net_profile {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

/// One GET of `url` with `headers`: a reply of any status, or the transport error's text.
using ProfileGet = std::function<boost::asio::awaitable<Result<HttpReply>>(
    std::string url, std::vector<std::pair<std::string, std::string>> headers)>;

/// The largest profile body read.
inline constexpr std::size_t kMaxProfileBody = 256 * 1024;

/// "503 Service Unavailable": the code and its standard reason phrase.
std::string http_status_text(unsigned status);

/// Fetches the profile under `base_url` (white space and trailing "/" removed) through
/// `get` with the header Accept: application/json and applies it with force to `store`.
/// Errors: "empty cloud base URL" (nothing is asked), "network profile fetch failed: {}",
/// "network profile HTTP {status}", "invalid network profile JSON: {}".
boost::asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_with(NetProfileStore& store,
                                                                                    std::string base_url,
                                                                                    const ProfileGet& get);

}  // namespace tavo::remote::net_profile
