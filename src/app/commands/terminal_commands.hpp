#pragma once
// The commands that drive a terminal once it is open on a connected host: typing into it,
// resizing it to the page's viewport, signalling it and polling its output. The terminal
// is named by its per-connection number; the session is the one registered for the host
// id exactly as the page gives it. Packets join the session's queue and are never written
// on the calling thread; a session that has ended answers "disconnected".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "app/commands/dispatcher.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// One poll of a terminal's output. `latest_offset` is set only when output was taken;
/// the exit fields only by the one poll that takes the exit (the code only when the host
/// reported one).
struct RemoteTerminalPollView {
  std::string data_base64;  // standard alphabet with padding; "" when nothing was taken
  std::optional<std::uint64_t> latest_offset;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> exit_reason;
};

/// write_remote_terminal, resize_remote_terminal, signal_remote_terminal and
/// poll_remote_terminal_output.
std::span<const SyncBodyEntry> terminal_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::RemoteTerminalPollView> = FieldTable{
    required("data_base64", &app::commands::RemoteTerminalPollView::data_base64),
    optional("latest_offset", &app::commands::RemoteTerminalPollView::latest_offset).written_as_null_when_absent(),
    optional("exit_code", &app::commands::RemoteTerminalPollView::exit_code).written_as_null_when_absent(),
    optional("exit_reason", &app::commands::RemoteTerminalPollView::exit_reason).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteTerminalPollView> = "RemoteTerminalPollView";

}  // namespace tavo::json
