#include "remote/net_profile/cloud_refresh.hpp"

#include <boost/beast/http/status.hpp>

#include "base/utf8.hpp"
#include "json/read_record.hpp"

namespace tavo::remote::net_profile {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string http_status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  return std::to_string(status) + (reason.empty() ? std::string() : " " + std::string(reason));
}

asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_with(NetProfileStore& store,
                                                                             std::string base_url,
                                                                             const ProfileGet& get) {
  std::string_view base = trim_white_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) co_return fail("empty cloud base URL");
  const std::string url = std::string(base) + "/v1/public/network-profile";
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Accept", "application/json");
  auto reply = co_await get(url, std::move(headers));
  if (!reply) co_return fail("network profile fetch failed: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("network profile HTTP " + http_status_text(reply->status));
  }
  auto profile = tavo::json::read_json<DynamicNetworkProfile>(reply->body);
  if (!profile) co_return fail("invalid network profile JSON: " + profile.error());
  co_return store.apply(*profile, true);
}

}  // namespace tavo::remote::net_profile
