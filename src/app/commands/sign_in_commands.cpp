#include "app/commands/sign_in_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/app_sso/app_sso.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/links.hpp"
#include "app/qr_login/desktop_qr_login.hpp"
#include "app/qr_login/phone_qr_login.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;

/// The idle time-out a confirmation asks for when the page names none.
constexpr std::uint32_t kDefaultConfirmIdleMins = 30;

asio::awaitable<CommandResult> list_control_oauth_providers(CommandCall call) {
  TRY_CO(const auto providers, co_await list_oauth_providers(*call.state, call.args.opt_text(0)));
  co_return record_list_value(providers);
}

asio::awaitable<CommandResult> start_control_app_sso_login(CommandCall call) {
  TRY_CO(const auto view, co_await start_app_sso_flow(&open_platform_external_url, *call.state,
                                                      call.args.opt_text(1), call.args.opt_text(2)));
  co_return record_value(view);
}

asio::awaitable<CommandResult> poll_control_app_sso_login(CommandCall call) {
  auto activate = [state = call.state](const pc::CloudLoginResponse& login, const std::string& mesh_url,
                                       pc::DeviceTrustMode trust_mode, std::uint32_t idle_timeout_mins) {
    return state->account.sign_in(login, mesh_url, trust_mode == pc::DeviceTrustMode::Temporary,
                                      idle_timeout_mins);
  };
  TRY_CO(const auto view, co_await poll_app_sso_flow(std::move(activate), *call.state, call.args.text(1)));
  co_return record_value(view);
}

asio::awaitable<CommandResult> start_desktop_qr_login(CommandCall call) {
  TRY_CO(const auto view, co_await start_desktop_qr_challenge(*call.state, call.args.opt_text(0)));
  co_return record_value(view);
}

asio::awaitable<CommandResult> poll_desktop_qr_login(CommandCall call) {
  TRY_CO(const auto view, co_await poll_desktop_qr_challenge(*call.state, call.args.text(0)));
  co_return record_value(view);
}

asio::awaitable<CommandResult> scan_qr_login_uri(CommandCall call) {
  TRY_CO(const auto outcome, co_await scan_qr_login_from_mobile(*call.state, call.args.text(0)));
  auto answer = record_value(outcome.info);
  // The code names a cloud other than the account's: that cloud was not told, and only
  // the desktop on this LAN can take the phone's word.
  if (outcome.cloud_skipped) answer.as_object()["cloud_skipped"] = true;
  co_return answer;
}

asio::awaitable<CommandResult> confirm_qr_login_uri(CommandCall call) {
  const auto idle = call.args.opt_unsigned(2);
  TRY_CO_VOID(co_await confirm_qr_login_from_mobile(*call.state, call.args.text(0), call.args.text(1),
                                                    idle ? static_cast<std::uint32_t>(*idle) : kDefaultConfirmIdleMins));
  co_return boost::json::value(nullptr);
}

CommandResult cancel_control_app_sso_login(const CommandCall& call) {
  call.owners.app_sso().withdraw();
  return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kSignInAsyncBodies[] = {
    {"list_control_oauth_providers", &list_control_oauth_providers},
    {"start_control_app_sso_login", &start_control_app_sso_login},
    {"poll_control_app_sso_login", &poll_control_app_sso_login},
    {"start_desktop_qr_login", &start_desktop_qr_login},
    {"poll_desktop_qr_login", &poll_desktop_qr_login},
    {"scan_qr_login_uri", &scan_qr_login_uri},
    {"confirm_qr_login_uri", &confirm_qr_login_uri},
};

constexpr SyncBodyEntry kSignInSyncBodies[] = {
    {"cancel_control_app_sso_login", &cancel_control_app_sso_login},
};

}  // namespace

std::span<const AsyncBodyEntry> sign_in_async_bodies() { return kSignInAsyncBodies; }
std::span<const SyncBodyEntry> sign_in_sync_bodies() { return kSignInSyncBodies; }

}  // namespace tavo::app::commands
