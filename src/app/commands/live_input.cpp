#include "app/commands/live_input.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/state/remote_app_state.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/input_send.hpp"

namespace tavo::app::commands {
namespace {

using remote::client::TrpRemoteClient;
namespace input = remote::frame_ws;

proto::wire::TouchSlotCommand wire_slot(const core::TouchSlotCommand& s) {
  return {s.slot, s.tracking_id, s.x, s.y, s.pressure};
}

// Every sender answers null or the session's error text.
CommandResult sent(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return boost::json::value(nullptr);
}

// The dispatcher has checked each integer against its type's range.
template <class T>
T narrow(const CommandArgs& a, std::size_t i) {
  if constexpr (std::is_signed_v<T>) return static_cast<T>(a.signed_int(i));
  else return static_cast<T>(a.unsigned_int(i));
}

CommandResult send_remote_pointer(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  return sent(input::send_pointer_mouse(*client, client->held_inputs(), a.boolean(1), narrow<std::uint8_t>(a, 2),
                                        narrow<std::int32_t>(a, 3), narrow<std::int32_t>(a, 4)));
}

CommandResult send_remote_wheel(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  return sent(input::send_wheel_scroll(*client, a.boolean(1), static_cast<float>(a.number(2)),
                                       static_cast<float>(a.number(3))));
}

CommandResult send_remote_gamepad(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  const proto::wire::TrpInputPacket::Gamepad state{
      narrow<std::uint32_t>(a, 1), narrow<std::int16_t>(a, 2),  narrow<std::int16_t>(a, 3),  narrow<std::int16_t>(a, 4),
      narrow<std::int16_t>(a, 5),  narrow<std::uint16_t>(a, 6), narrow<std::uint16_t>(a, 7),
  };
  return sent(input::send_gamepad(*client, state));
}

CommandResult send_remote_hid_key(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  return sent(input::send_hid_key_with_locks(*client, client->held_inputs(), narrow<std::uint16_t>(a, 1), a.boolean(2),
                                             static_cast<std::uint8_t>(a.opt_unsigned(3).value_or(0)),
                                             static_cast<std::uint8_t>(a.opt_unsigned(4).value_or(0))));
}

// The name is matched exactly: the page sends the table's names, anything else is a bug
// to surface, not to guess at.
CommandResult send_remote_nav(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  const auto action = proto::wire::nav_action_from_name(a.text(1));
  if (!action) return fail("unknown nav action '" + a.text(1) + "'");
  return sent(input::send_nav_action(*client, *action));
}

CommandResult send_remote_text(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  return sent(input::send_text_commit(*client, a.text(1)));
}

CommandResult send_remote_multitouch(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  const auto& given = a.get<std::vector<core::TouchSlotCommand>>(1);
  std::vector<proto::wire::TouchSlotCommand> slots;
  slots.reserve(given.size());
  std::transform(given.begin(), given.end(), std::back_inserter(slots), wire_slot);
  return sent(input::send_multitouch(*client, client->held_inputs(), std::move(slots), a.boolean(2)));
}

CommandResult send_remote_domain_event(const CommandCall& call) {
  const auto& a = call.args;
  TRY(auto client, call.owners.clients().get(a.text(0)));
  note_human_input(call.owners.mcp_engine(), a.text(0));
  const auto slot = project_onto_target(a.get<core::InputDomainEvent>(2), client->cached_targets(), a.text(1));
  return sent(input::send_multitouch(*client, client->held_inputs(), {slot}, false));
}

constexpr SyncBodyEntry kLiveInputBodies[] = {
    {"send_remote_pointer", &send_remote_pointer},
    {"send_remote_wheel", &send_remote_wheel},
    {"send_remote_gamepad", &send_remote_gamepad},
    {"send_remote_hid_key", &send_remote_hid_key},
    {"send_remote_nav", &send_remote_nav},
    {"send_remote_text", &send_remote_text},
    {"send_remote_multitouch", &send_remote_multitouch},
    {"send_remote_domain_event", &send_remote_domain_event},
};

}  // namespace

proto::wire::TouchSlotCommand project_onto_target(const core::InputDomainEvent& event,
                                                  std::span<const proto::records::RemoteTargetSummary> targets,
                                                  std::string_view target_id) {
  std::uint32_t width = kFallbackTouchWidth;
  std::uint32_t height = kFallbackTouchHeight;
  const auto it = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.id == target_id; });
  if (it != targets.end()) std::tie(width, height) = it->resolution;
  return wire_slot(core::project_to_resolution(event, width, height));
}

std::span<const SyncBodyEntry> live_input_bodies() { return kLiveInputBodies; }

void note_human_input(const McpEngineSlot& engines, std::string_view host_id) {
  if (const auto engine = engines.current()) engine->note_human_input(host_id);
}

void note_human_input(RemoteAppState& state, std::string_view host_id) { note_human_input(state.mcp_engine, host_id); }

}  // namespace tavo::app::commands
