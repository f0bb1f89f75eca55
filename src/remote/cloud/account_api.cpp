#include "remote/cloud/account_api.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "remote/cloud/reply_outcome.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using proto::cloud::write_cloud_json;

constexpr ReplyTexts kLogin{"cloud login request failed: ", "invalid cloud login response: "};
constexpr ReplyTexts kRegister{"cloud register request failed: ", "invalid cloud register response: "};
constexpr ReplyTexts kRefresh{"cloud session refresh failed: ", "invalid cloud refresh response: "};
constexpr ReplyTexts kGetProfile{"fetch profile failed: ", "decode profile response failed: "};
constexpr ReplyTexts kUpdateProfile{"update profile failed: ", "decode update profile response failed: "};
constexpr ReplyTexts kChangePassword{"change password failed: ", ""};
constexpr ReplyTexts kDeleteAccount{"delete account failed: ", ""};
constexpr ReplyTexts kForgotPassword{"password reset request failed: ", "invalid password reset response: "};
constexpr ReplyTexts kResetPassword{"password reset confirmation failed: ", ""};

/// Wipes the copies of passwords and codes once the request body holds them.
template <class... Texts>
void wipe_all(Texts&... texts) noexcept {
  (e2ee::zeroize_string(texts), ...);
}

/// A JSON POST of `body` to `path` through the switch between the two clients.
asio::awaitable<HttpResult> post_resilient(const CloudClient& cloud, std::string_view path, std::string body) {
  co_return co_await cloud.send_resilient(
      [url = cloud.url(path), body = std::move(body)](const HttpClient&) { return json_post_request(url, body); });
}

/// A login is answered only with a lease that names `own` and passes the check.
Result<ReceivedLogin> received_login(const CloudClient& cloud, const HttpResult& reply, const ReplyTexts& texts,
                                     const OwnDevice& own, LeaseClock now) {
  TRY(auto login, read_reply<pc::CloudLoginResponse>(reply, texts));
  TRY(const LeaseTrust trust, check_own_lease(login.lease, cloud.base_url(), own, now()));
  return ReceivedLogin{std::move(login), trust};
}

}  // namespace

asio::awaitable<Result<ReceivedLogin>> cloud_login(const CloudClient& cloud, const pc::CloudLoginRequest& request,
                                                   LeaseClock now) {
  const OwnDevice own{request.device_id, request.public_key_hex};
  const auto reply = co_await post_resilient(cloud, "/v1/auth/login", write_cloud_json(request));
  co_return received_login(cloud, reply, kLogin, own, now);
}

asio::awaitable<Result<ReceivedLogin>> cloud_register(const CloudClient& cloud,
                                                      const pc::CloudRegisterRequest& request, LeaseClock now) {
  const OwnDevice own{request.device_id, request.public_key_hex};
  const auto reply = co_await post_resilient(cloud, "/v1/auth/register", write_cloud_json(request));
  co_return received_login(cloud, reply, kRegister, own, now);
}

asio::awaitable<Result<ReceivedLogin>> refresh_session(const CloudClient& cloud, std::string_view refresh_token,
                                                       OwnDevice own, LeaseClock now) {
  const auto reply = co_await post_resilient(
      cloud, "/v1/auth/refresh", write_cloud_json(pc::CloudRefreshRequest{std::string(refresh_token), own.device_id}));
  co_return received_login(cloud, reply, kRefresh, own, now);
}

asio::awaitable<Result<pc::CloudUserProfileResponse>> get_profile(const CloudClient& cloud,
                                                                 std::string_view access_token) {
  const auto reply = co_await cloud.send_resilient(
      [url = cloud.url("/v1/auth/profile"), token = std::string(access_token)](const HttpClient&) {
        return bearer_get_request(url, token);
      });
  co_return read_reply<pc::CloudUserProfileResponse>(reply, kGetProfile);
}

asio::awaitable<Result<pc::CloudUserProfileResponse>> update_profile(const CloudClient& cloud,
                                                                    std::string_view access_token,
                                                                    std::optional<std::string> display_name,
                                                                    std::optional<std::string> avatar) {
  const auto reply = co_await cloud.send_resilient(
      [url = cloud.url("/v1/auth/profile"), token = std::string(access_token),
       body = write_cloud_json(pc::CloudUpdateProfileRequest{std::move(display_name), std::move(avatar)})](
          const HttpClient&) { return make_request("PUT", url, token, body); });
  co_return read_reply<pc::CloudUserProfileResponse>(reply, kUpdateProfile);
}

asio::awaitable<Result<void>> change_password(const CloudClient& cloud, std::string_view access_token,
                                              std::string current_password, std::string new_password) {
  pc::CloudChangePasswordRequest request{std::move(current_password), std::move(new_password)};
  std::string body = write_cloud_json(request);
  wipe_all(current_password, new_password, request.current_password, request.new_password);
  const auto reply = co_await cloud.general_http().send(
      bearer_json_post_request(cloud.url("/v1/auth/change-password"), access_token, std::move(body)));
  co_return unread_reply(reply, kChangePassword);
}

asio::awaitable<Result<void>> delete_account(const CloudClient& cloud, std::string_view access_token,
                                             std::string password) {
  pc::CloudDeleteAccountRequest request{std::move(password)};
  std::string body = write_cloud_json(request);
  wipe_all(password, request.password);
  const auto reply = co_await cloud.general_http().send(
      bearer_json_post_request(cloud.url("/v1/auth/delete-account"), access_token, std::move(body)));
  co_return unread_reply(reply, kDeleteAccount);
}

asio::awaitable<Result<pc::CloudForgotPasswordResponse>> request_password_reset(const CloudClient& cloud,
                                                                               std::string_view email,
                                                                               std::string_view locale) {
  const auto reply = co_await cloud.general_http().send(json_post_request(
      cloud.url("/v1/auth/password/forgot"),
      write_cloud_json(pc::CloudForgotPasswordRequest{std::string(trim_white_space(email)),
                                                      std::string(trim_white_space(locale))})));
  co_return read_reply<pc::CloudForgotPasswordResponse>(reply, kForgotPassword);
}

asio::awaitable<Result<void>> confirm_password_reset(const CloudClient& cloud, std::string_view email,
                                                     std::string_view code, std::string new_password) {
  pc::CloudResetPasswordRequest request{std::string(trim_white_space(email)), std::string(trim_white_space(code)),
                                        std::move(new_password)};
  std::string body = write_cloud_json(request);
  wipe_all(new_password, request.code, request.new_password);
  const auto reply =
      co_await cloud.general_http().send(json_post_request(cloud.url("/v1/auth/password/reset"), std::move(body)));
  co_return unread_reply(reply, kResetPassword);
}

}  // namespace tavo::remote::cloud
