#include "app/commands/body_registry.hpp"

#include <cstddef>
#include <vector>

#include "app/commands/account_commands.hpp"
#include "app/commands/agent_host.hpp"
#include "app/commands/apps.hpp"
#include "app/commands/bookmarks.hpp"
#include "app/commands/cloud_account_commands.hpp"
#include "app/commands/cloud_mesh_commands.hpp"
#include "app/commands/connect_commands.hpp"
#include "app/commands/desktop_services.hpp"
#include "app/commands/device_profile.hpp"
#include "app/commands/display_input.hpp"
#include "app/commands/exec.hpp"
#include "app/commands/keymaps.hpp"
#include "app/commands/links.hpp"
#include "app/commands/live_input.hpp"
#include "app/commands/live_view.hpp"
#include "app/commands/local_file_commands.hpp"
#include "app/commands/local_files.hpp"
#include "app/commands/mobile_services.hpp"
#include "app/commands/network.hpp"
#include "app/commands/own_handlers.hpp"
#include "app/commands/packages.hpp"
#include "app/commands/preferences.hpp"
#include "app/commands/private_cloud_commands.hpp"
#include "app/commands/relay_commands.hpp"
#include "app/commands/remote_files.hpp"
#include "app/commands/remote_signout.hpp"
#include "app/commands/self_hosted_commands.hpp"
#include "app/commands/service_commands.hpp"
#include "app/commands/sign_in_commands.hpp"
#include "app/commands/streams.hpp"
#include "app/commands/telemetry.hpp"
#include "app/commands/terminal_commands.hpp"
#include "app/commands/terminal_sessions.hpp"
#include "app/commands/update_commands.hpp"
#include "app/commands/windows.hpp"

namespace tavo::app::commands {

std::span<const SyncBodyEntry> built_sync_bodies() {
  static const std::vector<SyncBodyEntry> all = [] {
    std::vector<SyncBodyEntry> v;
    const std::span<const SyncBodyEntry> groups[] = {
        own_handler_bodies(),
        bookmark_bodies(),
        live_view_bodies(),
        live_input_bodies(),
        terminal_bodies(),
        preference_bodies(),
        host_session_bodies(),
        account_bodies(),
        local_file_bodies(),
        link_bodies(),
        keymap_bodies(),
        sign_in_sync_bodies(),
        self_hosted_sync_bodies(),
    };
    for (const auto group : groups) v.insert(v.end(), group.begin(), group.end());
    return v;
  }();
  return all;
}

std::span<const AsyncBodyEntry> built_async_bodies() {
  static const std::vector<AsyncBodyEntry> all = [] {
    std::vector<AsyncBodyEntry> v;
    const std::span<const AsyncBodyEntry> groups[] = {
        connect_async_bodies(),
        stream_async_bodies(),
        network_async_bodies(),
        display_input_async_bodies(),
        telemetry_async_bodies(),
        app_async_bodies(),
        terminal_session_async_bodies(),
        exec_async_bodies(),
        package_async_bodies(),
        remote_file_async_bodies(),
        agent_host_async_bodies(),
        mobile_service_async_bodies(),
        window_async_bodies(),
        desktop_service_async_bodies(),
        device_profile_async_bodies(),
        local_file_async_bodies(),
        remote_signout_async_bodies(),
        cloud_account_async_bodies(),
        cloud_mesh_async_bodies(),
        relay_async_bodies(),
        private_cloud_async_bodies(),
        mesh_connect_async_bodies(),
        sign_in_async_bodies(),
        update_async_bodies(),
        service_async_bodies(),
    };
    for (const auto group : groups) v.insert(v.end(), group.begin(), group.end());
    return v;
  }();
  return all;
}

std::vector<std::string_view> not_built_commands() {
  std::vector<bool> built(kCommandCount, false);
  for (const auto& b : built_sync_bodies()) {
    if (const CommandDef* def = find_command(b.name)) built[command_index(*def)] = true;
  }
  for (const auto& b : built_async_bodies()) {
    if (const CommandDef* def = find_command(b.name)) built[command_index(*def)] = true;
  }
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (!built[i]) out.push_back(command_table()[i].name);
  }
  return out;
}

}  // namespace tavo::app::commands
