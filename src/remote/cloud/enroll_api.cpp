#include "remote/cloud/enroll_api.hpp"

#include "remote/cloud/reply_outcome.hpp"

namespace tavo::remote::cloud {

boost::asio::awaitable<Result<proto::cloud::CloudDeviceEnrollCreateResponse>> create_device_enroll_token(
    const CloudClient& cloud, std::string_view access_token, const proto::cloud::CloudDeviceEnrollCreateRequest& request) {
  const auto reply = co_await cloud.send_resilient(
      [url = cloud.url("/v1/mesh/devices/enroll-token"), token = std::string(access_token),
       body = proto::cloud::write_cloud_json(request)](const HttpClient&) {
        return bearer_json_post_request(url, token, body);
      });
  co_return read_reply<proto::cloud::CloudDeviceEnrollCreateResponse>(
      reply, ReplyTexts{"create enroll token failed: ", "invalid enroll token JSON: "});
}

}  // namespace tavo::remote::cloud
