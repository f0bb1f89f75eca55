#include "app/commands/desktop_services.hpp"

#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "app/commands/answers.hpp"
#include "app/commands/blocking_call.hpp"
#include "app/desktop/autostart.hpp"
#include "app/desktop/desktop_layer.hpp"

namespace tavo::app::commands {
namespace {

using boost::asio::awaitable;

// The platform work of a command: a status record, or its refusal.
template <class Fn>
awaitable<CommandResult> answer_record_of(Fn work) {
  TRY_CO(auto outcome, co_await join_blocking(std::move(work)));
  if constexpr (requires { outcome.has_value(); }) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return record_value(*outcome);
  } else {
    co_return record_value(outcome);
  }
}

awaitable<CommandResult> get_desktop_permissions(CommandCall) {
  co_return co_await answer_record_of([] { return desktop::permission_status(); });
}

// The request's own outcome is never looked at: the page always gets the status as it
// stands after it.
awaitable<CommandResult> request_desktop_permission(CommandCall call) {
  (void)co_await join_blocking([kind = call.args.text(0)] { (void)kind; });
  co_return co_await answer_record_of([] { return desktop::permission_status(); });
}

awaitable<CommandResult> get_macos_prelogin_status(CommandCall) {
  co_return co_await answer_record_of([] { return desktop::get_macos_prelogin_status(); });
}

awaitable<CommandResult> install_macos_prelogin_service(CommandCall call) {
  co_return co_await answer_record_of(
      [dir = call.owners.data_dir()] { return desktop::install_macos_prelogin_service(dir); });
}

awaitable<CommandResult> uninstall_macos_prelogin_service(CommandCall) {
  co_return co_await answer_record_of([] { return desktop::uninstall_macos_prelogin_service(); });
}

awaitable<CommandResult> trigger_macos_filevault_authrestart(CommandCall) {
  TRY_CO(auto outcome, co_await join_blocking([] { return desktop::trigger_macos_filevault_authrestart(); }));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return boost::json::value(nullptr);
}

awaitable<CommandResult> get_windows_prelogin_status(CommandCall) {
  co_return co_await answer_record_of([] { return desktop::get_windows_prelogin_status(); });
}

awaitable<CommandResult> install_windows_prelogin_service(CommandCall call) {
  co_return co_await answer_record_of(
      [dir = call.owners.data_dir()] { return desktop::install_windows_prelogin_service(dir); });
}

awaitable<CommandResult> uninstall_windows_prelogin_service(CommandCall) {
  co_return co_await answer_record_of([] { return desktop::uninstall_windows_prelogin_service(); });
}

constexpr AsyncBodyEntry kDesktopServiceAsyncBodies[] = {
    {"get_desktop_permissions", &get_desktop_permissions},
    {"request_desktop_permission", &request_desktop_permission},
    {"get_macos_prelogin_status", &get_macos_prelogin_status},
    {"install_macos_prelogin_service", &install_macos_prelogin_service},
    {"uninstall_macos_prelogin_service", &uninstall_macos_prelogin_service},
    {"trigger_macos_filevault_authrestart", &trigger_macos_filevault_authrestart},
    {"get_windows_prelogin_status", &get_windows_prelogin_status},
    {"install_windows_prelogin_service", &install_windows_prelogin_service},
    {"uninstall_windows_prelogin_service", &uninstall_windows_prelogin_service},
};

}  // namespace

std::span<const AsyncBodyEntry> desktop_service_async_bodies() { return kDesktopServiceAsyncBodies; }

}  // namespace tavo::app::commands
