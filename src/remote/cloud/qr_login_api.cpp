#include "remote/cloud/qr_login_api.hpp"

#include "proto/url/percent.hpp"
#include "remote/cloud/reply_outcome.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using proto::url::percent_encode;

std::string qr_path(std::string_view qr_id, std::string_view action) {
  return "/v1/auth/qr/" + percent_encode(qr_id) + "/" + std::string(action);
}

}  // namespace

asio::awaitable<Result<pc::CloudQrCreateResponse>> qr_create(const CloudClient& cloud,
                                                            const pc::CloudQrCreateRequest& request) {
  const auto reply = co_await cloud.send_resilient(
      [url = cloud.url("/v1/auth/qr/create"), body = pc::write_cloud_json(request)](const HttpClient&) {
        return json_post_request(url, body);
      });
  co_return read_reply<pc::CloudQrCreateResponse>(
      reply, ReplyTexts{"QR create failed: ", "invalid QR create JSON: ", "qr_create_"});
}

asio::awaitable<Result<pc::CloudQrStatusResponse>> qr_status(const CloudClient& cloud, std::string_view qr_id,
                                                            std::string_view secret) {
  const auto reply = co_await cloud.send_resilient(
      [url = cloud.url(qr_path(qr_id, "status?secret=") + percent_encode(secret))](const HttpClient&) {
        return get_request(url);
      });
  co_return read_reply<pc::CloudQrStatusResponse>(reply, ReplyTexts{"QR status failed: ", "invalid QR status JSON: "});
}

asio::awaitable<Result<json::RawJson>> qr_scan(const CloudClient& cloud, std::string_view qr_id,
                                              std::string_view access_token) {
  const auto reply =
      co_await cloud.general_http().send(make_request("POST", cloud.url(qr_path(qr_id, "scan")), access_token, std::nullopt));
  co_return read_reply<json::RawJson>(reply, ReplyTexts{"QR scan notify failed: ", "", "qr_scan_"});
}

asio::awaitable<Result<void>> qr_confirm(const CloudClient& cloud, std::string_view qr_id,
                                        std::string_view access_token, const pc::CloudQrConfirmRequest& request) {
  const auto reply = co_await cloud.general_http().send(
      bearer_json_post_request(cloud.url(qr_path(qr_id, "confirm")), access_token, pc::write_cloud_json(request)));
  co_return unread_reply(reply, ReplyTexts{"QR confirm failed: ", "", "qr_confirm_"});
}

}  // namespace tavo::remote::cloud
