#include "remote/cloud/device_signout.hpp"

#include <string>

#include "json/writer.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::remote::cloud {

boost::asio::awaitable<Result<void>> sign_out_remote_device(const CloudClient& client, std::string_view access_token,
                                                            std::string_view caller_platform,
                                                            std::string_view target_device_id) {
  std::string body;
  json::write_record_text(body, proto::cloud::CloudRemoteDeviceSignOutRequest{std::string(caller_platform)});
  // The id is outside text: encoded, it stays one path segment whatever it holds.
  const std::string url =
      client.url("/v1/mesh/devices/" + proto::url::percent_encode(target_device_id) + "/signout");
  const auto reply = co_await client.general_http().send(bearer_json_post_request(url, access_token, std::move(body)));
  if (!reply) co_return fail("remote device signout failed: " + reply.error().message);
  if (!reply->is_success()) co_return fail(CloudClient::extract_err_message(reply->status, reply->body));
  co_return Result<void>{};
}

}  // namespace tavo::remote::cloud
