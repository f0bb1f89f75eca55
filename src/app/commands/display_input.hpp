#pragma once
// The commands that change how a connected host's target is shown and driven from here:
// stream quality, display modes and virtual displays, key combinations, cursor capture,
// releasing what is held, and the host's clipboard. Each borrows the session registered
// for the host id and sends its requests on it; none opens a connection or touches this
// device's own clipboard. Error texts of the session and the host pass through unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/async_body.hpp"
#include "json/fields.hpp"
#include "proto/records/targets.hpp"

namespace tavo::app::commands {

/// What list_remote_display_modes answers: the target id as the page gave it, then the
/// host's resolutions and offered modes in the host's order.
struct RemoteDisplayModesView {
  std::string target_id;
  proto::records::PixelSize current{};
  proto::records::PixelSize original{};
  std::vector<proto::records::DisplayResolutionOption> modes;
};

/// set_remote_stream_quality, list_remote_display_modes, set_remote_display_resolution,
/// create_remote_virtual_display, remove_remote_virtual_display, send_remote_key_combo,
/// set_remote_cursor_capture, release_remote_modifiers, set_remote_auto_clipboard,
/// get_remote_clipboard and set_remote_clipboard.
std::span<const AsyncBodyEntry> display_input_async_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::RemoteDisplayModesView> = FieldTable{
    required("target_id", &app::commands::RemoteDisplayModesView::target_id),
    required("current", &app::commands::RemoteDisplayModesView::current),
    required("original", &app::commands::RemoteDisplayModesView::original),
    required("modes", &app::commands::RemoteDisplayModesView::modes),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteDisplayModesView> = "RemoteDisplayModesView";

}  // namespace tavo::json
