#include "app/commands/account_commands.hpp"

#include <shared_mutex>

#include <boost/json/parse.hpp>

#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::app::commands {
namespace {

boost::json::value page_view(const AccountSessionView& view) { return boost::json::parse(write_account_json(view)); }

CommandResult get_account_session(const CommandCall& call) {
  return page_view(call.state->account.view_with_cloud_status());
}

CommandResult sign_out_account(const CommandCall& call) {
  const AccountSessionView view = force_sign_out_state(*call.state, "account_signed_out");
  if (call.app) call.app->emit(kRemotelySignedOutEvent, R"({"by":"local_user"})");
  return page_view(view);
}

CommandResult expire_temporary_session(const CommandCall& call) {
  RemoteAppState& state = *call.state;
  const bool temporary = state.account.view().trust_mode == "temporary";
  if (temporary) return page_view(force_sign_out_state(state, "temporary_session_expired"));
  return page_view(state.account.view_with_cloud_status());
}

constexpr SyncBodyEntry kBodies[] = {
    {"get_account_session", &get_account_session},
    {"sign_out_account", &sign_out_account},
    {"expire_temporary_session", &expire_temporary_session},
};

}  // namespace

std::span<const SyncBodyEntry> account_bodies() { return kBodies; }

}  // namespace tavo::app::commands
