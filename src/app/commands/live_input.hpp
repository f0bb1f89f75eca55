#pragma once
// The page's input to one connected host, one action per call: pointer, wheel, gamepad,
// keys, navigation, text, touch slots and touches of the input model. Each builds one
// packet and hands it to the session without waiting for the host.

#include <span>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "core/input.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/input.hpp"

namespace tavo::app {
class McpEngineSlot;
class RemoteAppState;
}

namespace tavo::app::commands {

/// The screen a touch is projected onto when its target is not among the host's.
inline constexpr std::uint32_t kFallbackTouchWidth = 1920;
inline constexpr std::uint32_t kFallbackTouchHeight = 1080;

/// `event` as one touch slot in pixels of the first of `targets` whose id is `target_id`,
/// or of 1920 x 1080 when none is.
proto::wire::TouchSlotCommand project_onto_target(const core::InputDomainEvent& event,
                                                  std::span<const proto::records::RemoteTargetSummary> targets,
                                                  std::string_view target_id);

std::span<const SyncBodyEntry> live_input_bodies();

/// The human sends input to `host_id` from the page: the MCP engine, when there is one,
/// raises the host's epoch while an agent operates it, so that the agent's older snapshot
/// tokens are refused. Cheap enough for every packet; without an engine nothing happens.
void note_human_input(const McpEngineSlot& engines, std::string_view host_id);
/// The same through the state's engine slot.
void note_human_input(RemoteAppState& state, std::string_view host_id);

}  // namespace tavo::app::commands
