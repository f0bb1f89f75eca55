#include "app/commands/windows.hpp"

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "app/commands/answers.hpp"
#include "app/commands/blocking_call.hpp"
#include "app/desktop/shortcuts.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/state/run_events.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app::commands {
namespace {

using boost::asio::awaitable;

awaitable<CommandResult> register_desktop_app_shortcut(CommandCall call) {
  desktop::RemoteShortcutRequest request = call.args.get<desktop::RemoteShortcutRequest>(0);
  std::string page = desktop::build_ios_webclip_html(request);
  TRY_CO(auto created, co_await join_blocking([request = std::move(request)] {
           return desktop::create_native_remote_shortcut(request);
         }));
  if (!created) co_return std::unexpected(std::move(created.error()));
  boost::json::array answer;
  answer.push_back(record_value(*created));
  answer.emplace_back(boost::json::string(std::move(page)));
  co_return boost::json::value(std::move(answer));
}

// No window opens here: the main view takes the link, now or when the page asks for it.
awaitable<CommandResult> open_standalone_remote_window(CommandCall call) {
  // The command takes no state argument: the link goes to the state start-up set up.
  const auto state = call.handles ? call.handles->state() : nullptr;
  if (call.app && state) {
    spawn_standalone_remote_window(state->pending_hand_over, *call.app,
                                            call.args.get<proto::url::RemoteAppLaunchUri>(0));
  }
  co_return boost::json::value(nullptr);
}

awaitable<CommandResult> open_settings_window(CommandCall) { co_return boost::json::value(nullptr); }

// The page shows the target in its one view; a fresh key frame makes the picture whole at
// once. A host without a session is no error here.
awaitable<CommandResult> open_vm_remote_window(CommandCall call) {
  if (auto client = call.owners.clients().get(call.args.text(0)); client && (*client)->is_connected())
    (void)(*client)->request_keyframe_with_flags(0);
  co_return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kWindowAsyncBodies[] = {
    {"register_desktop_app_shortcut", &register_desktop_app_shortcut},
    {"open_standalone_remote_window", &open_standalone_remote_window},
    {"open_settings_window", &open_settings_window},
    {"open_vm_remote_window", &open_vm_remote_window},
};

}  // namespace

std::span<const AsyncBodyEntry> window_async_bodies() { return kWindowAsyncBodies; }

}  // namespace tavo::app::commands
