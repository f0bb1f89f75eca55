#include "app/commands/own_handlers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstddef>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/answers.hpp"
#include "app/commands/mcp_gateway_status.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/state/ui_preferences.hpp"
#include "diag/diag_log.hpp"
#include "diag/snapshot.hpp"
#include "platform/device_bridge.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/policy/display_version.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/records/trust.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app::commands {
namespace {

CommandResult answer_null(const CommandCall&) { return boost::json::value(nullptr); }
CommandResult answer_false(const CommandCall&) { return boost::json::value(false); }

CommandResult enter_android_pip_mode(const CommandCall&) {
  return boost::json::value(boost::json::object{{"entered", false}, {"permission_required", false}, {"supported", false}});
}

CommandResult get_ui_preferences(const CommandCall& call) {
  return boost::json::parse(write_ui_preferences_json(load_ui_preferences(call.owners.data_dir())));
}

// The built-in bundle is the only one this build starts: the descriptor is inactive and
// the page's boot reports change nothing.
CommandResult get_hot_ui_boot_descriptor(const CommandCall&) {
  const std::string native = proto::policy::runtime_versions().native_build_version();
  return boost::json::value(boost::json::object{{"active", false},
                                                {"version", native},
                                                {"nativeVersion", native},
                                                {"baseUrl", ""},
                                                {"entryJs", ""},
                                                {"cssFiles", boost::json::array{}}});
}

// An audit list's size: the default when not given, at least 1, at most `cap`.
std::size_t audit_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t cap) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(fallback), 1, cap));
}

CommandResult get_mcp_audit_recent(const CommandCall& call) {
  const auto items = remote::vault::read_mcp_audit_tail(call.owners.data_dir(), audit_limit(call.args.opt_unsigned(0), 50, 200));
  return boost::json::value(boost::json::array(items.begin(), items.end()));
}

CommandResult list_security_audit_logs(const CommandCall& call) {
  return record_list_value(call.owners.agent_host().list_security_audit_logs(audit_limit(call.args.opt_unsigned(0), 80, 300)));
}

CommandResult list_trusted_controllers(const CommandCall& call) {
  return record_list_value(call.owners.agent_host().list_trusted_controllers());
}

// Whether or not anything was revoked, the page gets the list as it now stands; a list the
// disk did not take is said (the revocation holds for this run all the same).
CommandResult revoke_trusted_controller(const CommandCall& call) {
  TRY_VOID(call.owners.agent_host().revoke_trusted_controller(call.args.text(0)));
  return list_trusted_controllers(call);
}

CommandResult clear_trusted_controllers(const CommandCall& call) {
  TRY(const std::size_t removed, call.owners.agent_host().clear_trusted_controllers());
  return boost::json::value(static_cast<std::uint64_t>(removed));
}

CommandResult clear_diagnostic_logs(const CommandCall&) {
  diag::clear_diagnostic_logs();
  return boost::json::value(nullptr);
}

// The snapshot is always scrubbed as for upload: the page may attach it to feedback.
CommandResult get_diagnostic_log_snapshot(const CommandCall& call) {
  const auto snapshot = diag::get_diagnostic_log_snapshot(call.args.opt_unsigned(0).value_or(250),
                                                          call.args.opt_bool(1).value_or(false));
  return record_value(snapshot);
}

CommandResult get_dynamic_network_profile(const CommandCall&) {
  return record_value(remote::net_profile::active_network_profile());
}

// The page's form: never the key, only whether there is one.
CommandResult list_self_hosted_relays(const CommandCall& call) {
  const auto relays = call.owners.self_hosted_relays().load();
  return boost::json::parse(proto::cloud::write_self_hosted_relay_nodes_for_page(relays));
}

CommandResult check_mobile_biometric(const CommandCall&) {
  return boost::json::value(platform::bridge::biometric_available());
}

CommandResult set_mobile_keep_screen_awake(const CommandCall& call) {
  platform::bridge::set_keep_screen_awake(call.args.boolean(0));
  return boost::json::value(nullptr);
}

CommandResult get_mcp_control_states(const CommandCall& call) {
  return boost::json::value(commands::get_mcp_control_states(call.owners.mcp_engine()));
}

CommandResult set_mcp_human_pause(const CommandCall& call) {
  TRY(auto state, commands::set_mcp_human_pause(call.owners.data_dir(), call.owners.mcp_engine(), call.args.text(0),
                                                call.args.boolean(1)));
  return boost::json::value(std::move(state));
}

CommandResult gateway_status_value(const std::filesystem::path& data_dir, const McpEngineSlot& engines,
                                   McpGatewaySwitch& gateway_switch, const std::atomic<std::uint16_t>& port) {
  return record_value(mcp_gateway_status(data_dir, engines, gateway_switch, port.load(std::memory_order_acquire)));
}

CommandResult get_mcp_gateway_status(const CommandCall& call) {
  return gateway_status_value(call.owners.data_dir(), call.owners.mcp_engine(), call.owners.mcp_gateway_switch(),
                              call.owners.mcp_gateway_port());
}

// Turned on, the gateway starts when none listens yet (the program's engine is there from
// the start); turned off, it answers 503 from its next request on. Starting it takes the
// whole state.
CommandResult set_mcp_gateway_enabled(const CommandCall& call) {
  RemoteAppState& state = *call.state;
  const bool enabled = call.args.boolean(0);
  TRY_VOID(commands::set_mcp_gateway_enabled(state.data_dir, *state.mcp_gateway_switch, enabled));
  if (enabled && state.mcp_gateway_port.load(std::memory_order_acquire) == 0) {
    if (const std::uint16_t port = call.handles->start_mcp_gateway(call.state); port != 0)
      state.mcp_gateway_port.store(port, std::memory_order_release);
  }
  return gateway_status_value(state.data_dir, state.mcp_engine, *state.mcp_gateway_switch, state.mcp_gateway_port);
}

CommandResult set_mcp_allow_operate(const CommandCall& call) {
  TRY_VOID(commands::set_mcp_allow_operate(call.owners.data_dir(), call.owners.mcp_engine(), call.args.boolean(0)));
  return get_mcp_gateway_status(call);
}

CommandResult get_remote_frame_ws_port(const CommandCall& call) { return boost::json::value(frame_ws_port(call)); }

constexpr SyncBodyEntry kOwnHandlerBodies[] = {
    {"get_ui_preferences", &get_ui_preferences},
    {"get_hot_ui_boot_descriptor", &get_hot_ui_boot_descriptor},
    {"confirm_hot_ui_healthy", &answer_null},
    {"report_hot_ui_boot_failure", &answer_null},
    {"set_mobile_system_bar_theme", &answer_null},
    {"set_android_auto_pip_state", &answer_false},
    {"enter_android_pip_mode", &enter_android_pip_mode},
    {"set_native_pointer_lock", &answer_false},
    {"show_main_app_window", &answer_null},
    {"check_mobile_biometric", &check_mobile_biometric},
    {"set_mobile_keep_screen_awake", &set_mobile_keep_screen_awake},
    {"get_mcp_control_states", &get_mcp_control_states},
    {"get_mcp_gateway_status", &get_mcp_gateway_status},
    {"set_mcp_gateway_enabled", &set_mcp_gateway_enabled},
    {"set_mcp_allow_operate", &set_mcp_allow_operate},
    {"get_remote_frame_ws_port", &get_remote_frame_ws_port},
    {"set_mcp_human_pause", &set_mcp_human_pause},
    {"get_mcp_audit_recent", &get_mcp_audit_recent},
    {"list_security_audit_logs", &list_security_audit_logs},
    {"list_trusted_controllers", &list_trusted_controllers},
    {"revoke_trusted_controller", &revoke_trusted_controller},
    {"clear_trusted_controllers", &clear_trusted_controllers},
    {"get_diagnostic_log_snapshot", &get_diagnostic_log_snapshot},
    {"clear_diagnostic_logs", &clear_diagnostic_logs},
    {"get_dynamic_network_profile", &get_dynamic_network_profile},
    // Relays of the data directory, over the seam of a build without them.
    {"list_self_hosted_relays", &list_self_hosted_relays},
};

}  // namespace

// The server normally started at setup; one that could not start then is tried again on
// each call. Synchronous commands run one at a time, so two calls never start two.
std::uint16_t frame_ws_port(const CommandCall& call) {
  std::uint16_t port = call.state->frame_ws_port.load();
  if (port == 0) {
    port = call.handles->start_frame_server(call.state);
    if (port != 0) call.state->frame_ws_port.store(port);
  }
  return port;
}

std::span<const SyncBodyEntry> own_handler_bodies() { return kOwnHandlerBodies; }

}  // namespace tavo::app::commands
