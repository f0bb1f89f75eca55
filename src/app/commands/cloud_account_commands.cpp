#include "app/commands/cloud_account_commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/base/device_name.hpp"
#include "app/commands/agent_host.hpp"
#include "app/commands/answers.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/account_api.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/enroll_api.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace rc = remote::cloud;
namespace pc = proto::cloud;

constexpr std::string_view kBadEmail = "please enter a valid email address";
constexpr std::string_view kShortPassword = "password must be at least 6 characters";
constexpr std::string_view kNoPassword = "password is required to sign in to TaVo Cloud";
/// A password of this many characters or fewer cannot register.
constexpr std::size_t kMaxRefusedPasswordChars = 5;
constexpr std::size_t kMinEmailBytes = 5;
constexpr std::uint32_t kDefaultIdleMins = 30;

constexpr std::string_view kNoRefreshToken = "no cloud refresh token available";
constexpr std::string_view kEnrollNeedsSignIn = "请先登录 TaVo 云端账号后再生成一键接入命令";
/// The enrolment token's lifetime: 30 minutes.
constexpr std::uint32_t kEnrollTokenTtlSecs = 1800;


asio::awaitable<CommandResult> sign_in_avantis_account(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(const auto view, co_await sign_in_avantis_account_inner(*call.state, a.text(0), a.opt_text(1), a.opt_text(2),
                                                                a.opt_text(3), a.opt_text(4)));
  co_return account_value(view);
}

/// The account of a session of this LAN alone: named by its e-mail, no cloud, no lease.
AccountSessionView lan_only_account(RemoteAppState& state, std::string_view email) {
  AccountSessionView view;
  view.signed_in = true;
  view.device_id = state.device_id;
  view.email = std::string(email);
  view.display_name = std::string(email.substr(0, email.find('@')));
  view.trust_mode = "trusted";
  view.temp_idle_timeout_mins = kDefaultIdleMins;
  return view;
}

/// The cloud a sign-in goes to: the text given without white space around it or "/" at
/// its end; else the configured official API URL.
std::string sign_in_base_url(const std::optional<std::string>& cloud_url) {
  std::string_view base = cloud_url ? trim_white_space(*cloud_url) : std::string_view();
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.empty()) return std::string(base);
  return rc::cloud_trust_settings().official_api_url;
}

asio::awaitable<CommandResult> refresh_cloud_session(CommandCall call) {
  TRY_CO(const auto view, co_await refresh_cloud_session_inner(*call.state));
  co_return account_value(view);
}

asio::awaitable<CommandResult> update_account_profile(CommandCall call) {
  TRY_CO(const auto view,
         co_await update_account_profile_inner(*call.state, call.args.opt_text(0), call.args.opt_text(1)));
  co_return account_value(view);
}

asio::awaitable<CommandResult> create_device_enroll_token(CommandCall call) {
  TRY_CO(const auto token, co_await create_device_enroll_token_inner(*call.state, call.args.opt_text(0),
                                                                     call.args.opt_bool(1).value_or(false)));
  co_return record_value(token);
}

constexpr AsyncBodyEntry kCloudAccountAsyncBodies[] = {
    {"sign_in_avantis_account", &sign_in_avantis_account},
    {"refresh_cloud_session", &refresh_cloud_session},
    {"update_account_profile", &update_account_profile},
    {"create_device_enroll_token", &create_device_enroll_token},
};

}  // namespace

asio::awaitable<Result<AccountSessionView>> sign_in_avantis_account_inner(
    RemoteAppState& state, std::string email, std::optional<std::string> password,
    std::optional<std::string> display_name, std::optional<std::string> mode, std::optional<std::string> cloud_url) {
  const std::string_view trimmed_email = trim_white_space(email);
  if (trimmed_email.size() < kMinEmailBytes || trimmed_email.find('@') == std::string_view::npos) {
    co_return fail(std::string(kBadEmail));
  }
  const std::string how = mode ? ascii_lower(trim_white_space(*mode)) : std::string("login");
  const std::string secret = password.value_or(std::string());
  std::string name(display_name ? trim_white_space(*display_name) : std::string_view());

  if (how == "lan") {
    // A session of this LAN alone names an account nobody vouched for: it binds nothing.
    const AccountSessionView view = lan_only_account(state, trimmed_email);
    state.account.replace(view);
    co_return view;
  }
  const bool registering = how == "register";
  const std::string base = sign_in_base_url(cloud_url);
  if (registering && count_chars(secret) <= kMaxRefusedPasswordChars) co_return fail(std::string(kShortPassword));
  if (secret.empty()) co_return fail(std::string(kNoPassword));

  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, base));
  const std::string device_name = resolve_local_device_name(state.data_dir);
  Result<rc::ReceivedLogin> received = fail(std::string());
  if (registering) {
    received = co_await rc::cloud_register(
        cloud, pc::CloudRegisterRequest{std::string(trimmed_email), secret, std::move(name), state.device_id,
                                        device_name, "ios", proto::records::RemoteNodeKind::AndroidDevice,
                                        proto::records::AndroidApkFlavor::Full, state.host_public_key_hex});
  } else {
    received = co_await rc::cloud_login(
        cloud, pc::CloudLoginRequest{std::string(trimmed_email), secret, state.device_id, device_name, "ios",
                                     proto::records::RemoteNodeKind::AndroidDevice,
                                     proto::records::AndroidApkFlavor::Full, state.host_public_key_hex});
  }
  if (!received) co_return fail(std::move(received.error()));
  auto& login = received->login;

  std::optional<std::string> lease_error;
  if (received->lease_trust == rc::LeaseTrust::unverified) lease_error = rc::cloud_authority_unknown_text(cloud.base_url());
  co_return state.account.sign_in_with_password(login, cloud.base_url(), std::move(lease_error), kDefaultIdleMins);
}

asio::awaitable<Result<AccountSessionView>> refresh_cloud_session_inner(RemoteAppState& state) {
  const AccountSessionView stored = state.account.view();
  const std::optional<std::string>& cloud_url = stored.cloud_url;
  const std::optional<std::string>& refresh_token = stored.refresh_token;
  if (!refresh_token || refresh_token->empty() || !cloud_url) co_return fail(std::string(kNoRefreshToken));

  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, *cloud_url));
  TRY_CO(auto received, co_await rc::refresh_session(cloud, *refresh_token,
                                                     rc::OwnDevice{state.device_id, state.host_public_key_hex}));
  auto& login = received.login;
  const std::string next_refresh = login.refresh_token.empty() ? *refresh_token : login.refresh_token;

  AccountSessionView next = state.account.signed_in_view_of(login, cloud_url);
  next.trust_mode = stored.trust_mode;
  next.temp_idle_timeout_mins = stored.temp_idle_timeout_mins;
  next.access_token = login.access_token;
  // A temporary session keeps its refresh token in memory (never on disk), so that it can
  // be renewed again during this run.
  next.refresh_token = next_refresh;
  next.cloud_online = false;
  if (received.lease_trust == rc::LeaseTrust::unverified) next.cloud_error = rc::cloud_authority_unknown_text(cloud.base_url());
  std::optional<PersistedCloudSession> session;
  if (next.trust_mode != "temporary") {
    session = PersistedCloudSession{*cloud_url, login.access_token, next_refresh, login.lease};
  }
  if (!state.account.renew_sign_in(stored, next, session)) co_return fail(std::string(kAccountChangedText));

  try_auto_restore_agent_hosting(state);
  state.account.announce_hosting();
  co_return next;
}

asio::awaitable<Result<AccountSessionView>> update_account_profile_inner(RemoteAppState& state,
                                                                         std::optional<std::string> display_name,
                                                                         std::optional<std::string> avatar) {
  const AccountSessionView copied = state.account.view();
  AccountSessionView next = copied;
  if (copied.cloud_url && copied.access_token) {
    TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, *copied.cloud_url));
    TRY_CO(auto profile,
           co_await rc::update_profile(cloud, *copied.access_token, std::move(display_name), std::move(avatar)));
    next.display_name = std::move(profile.display_name);
    next.avatar = profile.avatar.empty() ? std::nullopt : std::optional(std::move(profile.avatar));
    if (!state.account.take_own_profile(copied, next)) co_return fail(std::string(kAccountChangedText));
    co_return next;
  }
  if (display_name) {
    const std::string_view trimmed = trim_white_space(*display_name);
    if (!trimmed.empty()) next.display_name = std::string(trimmed);
  }
  if (avatar) {
    const std::string_view trimmed = trim_white_space(*avatar);
    next.avatar = trimmed.empty() ? std::nullopt : std::optional(std::string(trimmed));
  }
  if (!state.account.replace_if_unchanged(copied, next)) co_return fail(std::string(kAccountChangedText));
  co_return next;
}

asio::awaitable<Result<proto::cloud::CloudDeviceEnrollCreateResponse>> create_device_enroll_token_inner(
    RemoteAppState& state, std::optional<std::string> preset_name, bool allow_mcp) {
  const auto session = state.account.cloud_session();
  if (!session) co_return fail(std::string(kEnrollNeedsSignIn));
  proto::cloud::CloudDeviceEnrollCreateRequest request;
  if (preset_name) {
    const std::string_view trimmed = trim_white_space(*preset_name);
    if (!trimmed.empty()) request.preset_name = std::string(trimmed);
  }
  request.ttl_secs = kEnrollTokenTtlSecs;
  request.allow_mcp = allow_mcp;
  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, session->first));
  co_return co_await rc::create_device_enroll_token(cloud, session->second, request);
}

std::span<const AsyncBodyEntry> cloud_account_async_bodies() { return kCloudAccountAsyncBodies; }

}  // namespace tavo::app::commands
