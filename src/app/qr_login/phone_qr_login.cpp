#include "app/qr_login/phone_qr_login.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/qr_login/phone_lan_post.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/qr_login_api.hpp"

namespace tavo::app {

namespace {

namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;

constexpr auto kCloudScanLimit = 1500ms;
constexpr auto kLanScanLimit = 900ms;
constexpr auto kLanConfirmLimit = 1500ms;

AccountSessionView copy_account(RemoteAppState& state) {
  return state.account.view();
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

/// Where the cloud path of a code goes: only the account's own cloud, and only when the
/// code was made at that cloud.
struct CloudRoute {
  std::optional<std::string> base;  // none: no cloud path
  bool skipped = false;             // the code names another cloud
};

CloudRoute cloud_route(const AccountSessionView& account, const QrLoginUri& uri) {
  if (!uri.info.cloud_qr_id || !has_text(account.access_token)) return {};
  if (has_text(account.cloud_url) &&
      rc::normalize_cloud_base(*account.cloud_url) == rc::normalize_cloud_base(uri.info.cloud_url)) {
    return {*account.cloud_url, false};
  }
  return {std::nullopt, true};
}

/// Posts `body` to each address in order until one takes it.
asio::awaitable<bool> post_to_first_taker(const std::vector<std::string>& targets, std::string_view path,
                                          const std::string& body, std::chrono::milliseconds limit) {
  for (const auto& address : targets) {
    if (co_await post_lan_json(address, std::string(path), body, limit)) co_return true;
  }
  co_return false;
}

/// The desktop's login as the account's cloud vouches for it: the desktop is registered in
/// the account's mesh and its lease fetched. None without a cloud session, or when the
/// cloud does not hand out the lease. No token is part of it.
asio::awaitable<std::optional<pc::CloudLoginResponse>> cloud_signed_login(rc::CloudHttpClients* clients,
                                                                         const AccountSessionView& account,
                                                                         const QrLoginUri& uri) {
  if (!has_text(account.cloud_url) || !has_text(account.access_token) || !account.lease) co_return std::nullopt;
  auto cloud = rc::CloudClient::create(clients, *account.cloud_url);
  if (!cloud) co_return std::nullopt;

  pc::MeshDeviceRegistration registration;
  registration.device_id = uri.info.desktop_device_id;
  registration.display_name = uri.info.desktop_name;
  registration.os_platform = uri.info.os_platform;
  registration.node_kind = node_kind_from_os(uri.info.os_platform);
  registration.public_key_hex = uri.public_key_hex;
  (void)co_await rc::register_mesh_device_http(*cloud, *account.access_token, std::move(registration));

  auto policy = co_await rc::refresh_policy(*cloud, *account.access_token, uri.info.desktop_device_id);
  if (!policy) co_return std::nullopt;

  const auto& lease = *account.lease;
  pc::CloudLoginResponse login;
  login.user_id = lease.user_id;
  login.email = has_text(account.email) ? *account.email : lease.email;
  if (!trim_white_space(policy->display_name).empty()) {
    login.display_name = policy->display_name;
  } else {
    login.display_name = has_text(account.display_name) ? *account.display_name : lease.display_name;
  }
  login.avatar = policy->avatar;
  login.policy = std::move(policy->policy);
  login.lease = std::move(policy->lease);
  co_return login;
}

}  // namespace

std::string write_lan_qr_scan_body(const LanQrScanBody& body) {
  std::string out;
  json::write_record_text(out, body);
  return out;
}

std::string write_lan_qr_confirm_body(const LanQrConfirmBody& body) {
  std::string out;
  json::write_record_text(out, body);
  return out;
}

asio::awaitable<Result<QrScanOutcome>> scan_qr_login_from_mobile(RemoteAppState& state, std::string qr_uri) {
  auto uri = parse_qr_login_uri(qr_uri);
  if (!uri) co_return fail(std::move(uri.error()));
  const AccountSessionView account = copy_account(state);
  if (!account.signed_in) co_return fail(std::string(kQrScanSignedOutText));

  const CloudRoute route = cloud_route(account, *uri);
  if (route.base) {
    if (auto cloud = rc::CloudClient::create(&state.cloud_caches->http_clients, *route.base)) {
      (void)co_await with_timeout(rc::qr_scan(*cloud, *uri->info.cloud_qr_id, *account.access_token),
                                  kCloudScanLimit, "QR scan notice timed out");
    }
  }

  const auto targets = lan_qr_targets(uri->info.lan_addrs);
  if (!targets.empty() && !uri->nonce.empty()) {
    // The desktop learns who scanned from the cloud, which knows the phone's account.
    const std::string body = write_lan_qr_scan_body({uri->info.qr_id, uri->nonce, std::nullopt, std::nullopt});
    (void)co_await post_to_first_taker(targets, "/qr/scan", body, kLanScanLimit);
  }
  co_return QrScanOutcome{std::move(uri->info), route.skipped};
}

asio::awaitable<Result<QrConfirmOutcome>> confirm_qr_login_from_mobile(RemoteAppState& state, std::string qr_uri,
                                                                      std::string trust_mode,
                                                                      std::uint32_t idle_timeout_mins) {
  auto uri = parse_qr_login_uri(qr_uri);
  if (!uri) co_return fail(std::move(uri.error()));
  const AccountSessionView account = copy_account(state);
  if (!account.signed_in) co_return fail(std::string(kQrConfirmSignedOutText));

  const pc::CloudQrConfirmRequest choice{
      ascii_iequals(trim_white_space(trust_mode), "temporary") ? pc::DeviceTrustMode::Temporary
                                                               : pc::DeviceTrustMode::Trusted,
      std::clamp(idle_timeout_mins, kQrMinIdleTimeoutMins, kQrMaxIdleTimeoutMins)};

  bool confirmed = false;
  const CloudRoute route = cloud_route(account, *uri);
  if (route.base) {
    if (auto cloud = rc::CloudClient::create(&state.cloud_caches->http_clients, *route.base)) {
      confirmed = (co_await rc::qr_confirm(*cloud, *uri->info.cloud_qr_id, *account.access_token, choice)).has_value();
    }
  }

  const auto targets = lan_qr_targets(uri->info.lan_addrs);
  if (!targets.empty() && !uri->nonce.empty()) {
    if (auto login = co_await cloud_signed_login(&state.cloud_caches->http_clients, account, *uri)) {
      const std::string body = write_lan_qr_confirm_body(
          {uri->info.qr_id, uri->nonce, choice.trust_mode, choice.idle_timeout_mins, std::move(*login), account.cloud_url});
      if (co_await post_to_first_taker(targets, "/qr/confirm", body, kLanConfirmLimit)) confirmed = true;
    }
  }

  if (!confirmed) co_return fail(std::string(kQrConfirmFailedText));
  co_return QrConfirmOutcome{route.skipped};
}

}  // namespace tavo::app
