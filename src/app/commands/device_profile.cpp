#include "app/commands/device_profile.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/base/device_name.hpp"
#include "app/commands/answers.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_store.hpp"
#include "app/state/account_upkeep.hpp"

namespace tavo::app::commands {
namespace {

using boost::asio::awaitable;

// A name that cleans up to nothing puts the device's own name back in force. A name the
// disk did not take is refused with the reason, and the name in force stays.
awaitable<CommandResult> set_local_device_name(CommandCall call) {
  const auto given = call.args.opt_text(0);
  const std::optional<std::string> custom =
      sanitize_custom_device_name(given ? std::optional<std::string_view>(*given) : std::nullopt);
  TRY_CO(const std::string in_force,
         persist_local_device_name(call.owners.data_dir(), custom ? std::optional<std::string_view>(*custom) : std::nullopt));
  LocalAgentHostBackend& host = call.owners.agent_host();
  TRY_CO_VOID(host.set_host_name(in_force, custom.has_value()));
  // The standby room and the mesh registration carry the name: both are renewed with it.
  call.owners.account().reconfigure_standby();
  call.owners.account().announce_hosting();
  co_return record_value(host.status_view());
}

constexpr AsyncBodyEntry kDeviceProfileAsyncBodies[] = {
    {"set_local_device_name", &set_local_device_name},
};

}  // namespace

std::span<const AsyncBodyEntry> device_profile_async_bodies() { return kDeviceProfileAsyncBodies; }

}  // namespace tavo::app::commands
