#include "remote/client/reply_kinds.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"

namespace tavo::remote::client {
namespace {

namespace pm = proto::messages;

constexpr std::size_t event_index_of(std::string_view tag) {
  for (std::size_t i = 0; i < pm::kEventTags.size(); ++i)
    if (pm::kEventTags[i] == tag) return i;
  return pm::kEventCount;  // unknown: fails the check below
}

constexpr std::size_t request_index_of(std::string_view method) {
  for (std::size_t i = 0; i < pm::kRequestMethods.size(); ++i)
    if (pm::kRequestMethods[i] == method) return i;
  return pm::kRequestCount;
}

struct Answers {
  std::string_view method;
  const char* events[2];       // null stands for none
  const char* interim = nullptr;  // one of `events` the host sends ahead of the final answer
};

// The host's answers to each request (besides `error`).
constexpr Answers kAnswers[] = {
    {"hello", {"welcome", "auth_pending"}},
    {"submit_auth", {"welcome", "action_ok"}},
    {"list_targets", {"targets_snapshot"}},
    {"start_target", {"targets_snapshot"}},
    {"stop_target", {"targets_snapshot"}},
    {"clone_target", {"targets_snapshot"}},
    {"subscribe_stream", {"action_ok"}},
    {"unsubscribe_stream", {"action_ok"}},
    {"list_apps", {"apps_list"}},
    {"launch_app", {"action_ok"}},
    {"ensure_app_ready", {"app_launch_progress"}},
    {"upload_package_init", {"upload_ready"}},
    {"upload_package_chunk", {"upload_ack"}},
    {"upload_package_commit", {"install_status"}},
    {"list_files", {"files_list"}},
    {"create_dir", {"action_ok"}},
    {"delete_file", {"action_ok"}},
    {"stat_file", {"file_stat"}},
    {"download_file_init", {"download_ready"}},
    {"download_file_chunk", {"download_chunk"}},
    {"download_file_close", {"action_ok"}},
    {"set_blackout_keep_awake", {"action_ok"}},
    {"get_clipboard", {"clipboard_data"}},
    {"set_clipboard", {"action_ok"}},
    {"capture_thumbnail", {"thumbnail_frame"}},
    {"inspect_ui_tree", {"ui_tree_snapshot"}},
    {"set_stream_quality", {"action_ok"}},
    {"send_key_combo", {"action_ok"}},
    {"set_auto_clipboard", {"action_ok"}},
    {"set_cursor_capture", {"action_ok"}},
    {"sign_out_host_account", {"action_ok"}},
    {"list_display_modes", {"display_modes"}},
    {"set_display_resolution", {"targets_snapshot", "action_ok"}, "targets_snapshot"},
    {"create_virtual_display", {"targets_snapshot"}},
    {"remove_virtual_display", {"targets_snapshot"}},
    {"check_terminal_environment", {"terminal_environment"}},
    {"verify_terminal_access", {"terminal_access_result"}},
    {"open_local_terminal_co_view", {"action_ok"}},
    {"list_terminals", {"terminals_snapshot"}},
    {"open_terminal", {"terminal_attached"}},
    {"attach_terminal", {"terminal_attached"}},
    {"detach_terminal", {"terminals_snapshot", "action_ok"}},
    {"rename_terminal", {"terminals_snapshot", "action_ok"}},
    {"close_terminal", {"terminals_snapshot", "action_ok"}},
    {"exec_command", {"exec_command_result"}},
    {"get_system_telemetry", {"system_telemetry"}},
    {"open_loopback_tunnel", {"loopback_tunnel_opened"}},
    {"loopback_tunnel_write", {"action_ok"}},
    {"close_loopback_tunnel", {"loopback_tunnel_closed"}},
    {"open_tcp_tunnel", {"tcp_tunnel_opened"}},
};

static_assert(pm::kEventCount <= 32);

// One bit per event, per request (possible answers, and interim ones); built and checked
// at compile time, so a renamed tag or a missing request stops the build.
struct Masks {
  std::array<std::uint32_t, pm::kRequestCount> possible{};
  std::array<std::uint32_t, pm::kRequestCount> interim{};
};

constexpr Masks kMasks = [] {
  Masks masks;
  std::array<bool, pm::kRequestCount> seen{};
  const std::size_t error = event_index_of("error");
  if (error >= pm::kEventCount) throw "no error event";
  for (std::size_t k = 0; k < std::size(kAnswers); ++k) {
    const std::size_t r = request_index_of(kAnswers[k].method);
    if (r >= pm::kRequestCount || seen[r]) throw "unknown or repeated request method";
    seen[r] = true;
    masks.possible[r] |= std::uint32_t{1} << error;
    for (const char* name : kAnswers[k].events) {
      if (!name) continue;
      const std::size_t i = event_index_of(name);
      if (i >= pm::kEventCount) throw "unknown event tag";
      masks.possible[r] |= std::uint32_t{1} << i;
    }
    if (const char* name = kAnswers[k].interim) {
      const std::size_t i = event_index_of(name);
      if (i >= pm::kEventCount || !((masks.possible[r] >> i) & 1U)) throw "an interim reply must be a possible one";
      masks.interim[r] |= std::uint32_t{1} << i;
    }
  }
  for (bool s : seen)
    if (!s) throw "a request has no answers";
  return masks;
}();

bool has_bit(const std::array<std::uint32_t, pm::kRequestCount>& masks, std::size_t request_index,
             std::size_t event_index) {
  if (request_index >= masks.size() || event_index >= pm::kEventCount) return false;
  return (masks[request_index] >> event_index) & 1U;
}

}  // namespace

bool is_interim_reply(std::size_t request_index, std::size_t event_index) {
  return has_bit(kMasks.interim, request_index, event_index);
}

bool is_possible_reply(std::size_t request_index, std::size_t event_index) {
  return has_bit(kMasks.possible, request_index, event_index);
}

}  // namespace tavo::remote::client
