#include "app/commands/account_commands.hpp"

#include <shared_mutex>

#include "app/commands/answers.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::app::commands {
namespace {

CommandResult get_account_session(const CommandCall& call) {
  return account_value(call.owners.account().view_with_cloud_status());
}

CommandResult sign_out_account(const CommandCall& call) {
  const AccountSessionView view = force_sign_out_state(*call.state, "account_signed_out");
  if (call.app) call.app->emit(kRemotelySignedOutEvent, R"({"by":"local_user"})");
  return account_value(view);
}

CommandResult expire_temporary_session(const CommandCall& call) {
  RemoteAppState& state = *call.state;
  const bool temporary = state.account.view().trust_mode == "temporary";
  if (temporary) return account_value(force_sign_out_state(state, "temporary_session_expired"));
  return account_value(state.account.view_with_cloud_status());
}

constexpr SyncBodyEntry kAccountBodies[] = {
    {"get_account_session", &get_account_session},
    {"sign_out_account", &sign_out_account},
    {"expire_temporary_session", &expire_temporary_session},
};

}  // namespace

std::span<const SyncBodyEntry> account_bodies() { return kAccountBodies; }

}  // namespace tavo::app::commands
