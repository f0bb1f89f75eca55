#include "app/commands/cloud_account_commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/parse.hpp>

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

constexpr std::string_view kNoRefreshToken = "no cloud refresh token available";
constexpr std::string_view kEnrollNeedsSignIn = "请先登录 TaVo 云端账号后再生成一键接入命令";
/// The enrolment token's lifetime: 30 minutes.
constexpr std::uint32_t kEnrollTokenTtlSecs = 1800;

AccountSessionView copy_account(RemoteAppState& state) {
  std::shared_lock guard(state.account.lock);
  return state.account.value;
}

/// Replaces the account whole, then stores it as its trust mode says.
void replace_account(RemoteAppState& state, const AccountSessionView& account) {
  {
    std::unique_lock guard(state.account.lock);
    state.account.value = account;
  }
  persist_account_respecting_trust_mode(state.data_dir, account);
}

boost::json::value page_view(const AccountSessionView& view) { return boost::json::parse(write_account_json(view)); }

/// The cloud URL and access token of a signed-in account, none otherwise.
std::optional<std::pair<std::string, std::string>> cloud_session_of(RemoteAppState& state) {
  std::shared_lock guard(state.account.lock);
  const auto& a = state.account.value;
  if (!a.cloud_url || !a.access_token) return std::nullopt;
  return std::pair{*a.cloud_url, *a.access_token};
}

asio::awaitable<CommandResult> refresh_cloud_session(CommandCall call) {
  TRY_CO(const auto view, co_await refresh_cloud_session_inner(*call.state));
  co_return page_view(view);
}

asio::awaitable<CommandResult> update_account_profile(CommandCall call) {
  TRY_CO(const auto view,
         co_await update_account_profile_inner(*call.state, call.args.opt_text(0), call.args.opt_text(1)));
  co_return page_view(view);
}

asio::awaitable<CommandResult> create_device_enroll_token(CommandCall call) {
  TRY_CO(const auto token, co_await create_device_enroll_token_inner(*call.state, call.args.opt_text(0),
                                                                     call.args.opt_bool(1).value_or(false)));
  co_return record_value(token);
}

constexpr AsyncBodyEntry kBodies[] = {
    {"refresh_cloud_session", &refresh_cloud_session},
    {"update_account_profile", &update_account_profile},
    {"create_device_enroll_token", &create_device_enroll_token},
};

}  // namespace

asio::awaitable<Result<AccountSessionView>> refresh_cloud_session_inner(RemoteAppState& state) {
  std::optional<std::string> cloud_url;
  std::optional<std::string> refresh_token;
  {
    std::shared_lock guard(state.account.lock);
    cloud_url = state.account.value.cloud_url;
    refresh_token = state.account.value.refresh_token;
  }
  if (!refresh_token || refresh_token->empty() || !cloud_url) co_return fail(std::string(kNoRefreshToken));

  TRY_CO(const auto cloud, rc::CloudClient::create(*cloud_url));
  TRY_CO(auto received, co_await rc::refresh_session(cloud, *refresh_token,
                                                     rc::OwnDevice{state.device_id, state.host_public_key_hex}));
  auto& login = received.login;
  const std::string next_refresh = login.refresh_token.empty() ? *refresh_token : login.refresh_token;

  AccountSessionView next;
  {
    std::shared_lock guard(state.account.lock);
    next.trust_mode = state.account.value.trust_mode;
    next.temp_idle_timeout_mins = state.account.value.temp_idle_timeout_mins;
  }
  const bool temporary = next.trust_mode == "temporary";
  if (!temporary) {
    // A session file that cannot be written leaves the renewed session for this run only.
    (void)save_cloud_session(state.data_dir,
                             PersistedCloudSession{*cloud_url, login.access_token, next_refresh, login.lease});
  }

  next.signed_in = true;
  next.email = login.email;
  next.display_name = login.display_name;
  if (!login.avatar.empty()) next.avatar = login.avatar;
  next.cloud_url = cloud_url;
  next.device_id = state.device_id;
  next.access_token = login.access_token;
  // A temporary session keeps its refresh token in memory (never on disk), so that it can
  // be renewed again during this run.
  next.refresh_token = next_refresh;
  next.lease = std::move(login.lease);
  next.cloud_online = false;
  if (received.lease_trust == rc::LeaseTrust::unverified) next.cloud_error = rc::cloud_authority_unknown_text(cloud.base_url());
  replace_account(state, next);

  try_auto_restore_agent_hosting(state);
  sync_cloud_mesh_registration_inner(state);
  co_return next;
}

asio::awaitable<Result<AccountSessionView>> update_account_profile_inner(RemoteAppState& state,
                                                                         std::optional<std::string> display_name,
                                                                         std::optional<std::string> avatar) {
  AccountSessionView next;
  if (const auto session = cloud_session_of(state)) {
    const auto& [cloud_url, access_token] = *session;
    TRY_CO(const auto cloud, rc::CloudClient::create(cloud_url));
    TRY_CO(auto profile, co_await rc::update_profile(cloud, access_token, std::move(display_name), std::move(avatar)));
    next = copy_account(state);
    next.display_name = std::move(profile.display_name);
    next.avatar = profile.avatar.empty() ? std::nullopt : std::optional(std::move(profile.avatar));
  } else {
    next = copy_account(state);
    if (display_name) {
      const std::string_view trimmed = trim_white_space(*display_name);
      if (!trimmed.empty()) next.display_name = std::string(trimmed);
    }
    if (avatar) {
      const std::string_view trimmed = trim_white_space(*avatar);
      next.avatar = trimmed.empty() ? std::nullopt : std::optional(std::string(trimmed));
    }
  }
  replace_account(state, next);
  co_return next;
}

asio::awaitable<Result<proto::cloud::CloudDeviceEnrollCreateResponse>> create_device_enroll_token_inner(
    RemoteAppState& state, std::optional<std::string> preset_name, bool allow_mcp) {
  const auto session = cloud_session_of(state);
  if (!session) co_return fail(std::string(kEnrollNeedsSignIn));
  proto::cloud::CloudDeviceEnrollCreateRequest request;
  if (preset_name) {
    const std::string_view trimmed = trim_white_space(*preset_name);
    if (!trimmed.empty()) request.preset_name = std::string(trimmed);
  }
  request.ttl_secs = kEnrollTokenTtlSecs;
  request.allow_mcp = allow_mcp;
  TRY_CO(const auto cloud, rc::CloudClient::create(session->first));
  co_return co_await rc::create_device_enroll_token(cloud, session->second, request);
}

std::span<const AsyncBodyEntry> cloud_account_async_bodies() { return kBodies; }

}  // namespace tavo::app::commands
