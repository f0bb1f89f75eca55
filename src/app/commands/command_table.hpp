#pragma once
// The command vocabulary of the front-end bridge: every command the page may call, how it
// runs and the arguments it reads, in reading order (the order in which argument errors
// are found). A name that is not here is not a command.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavo::app::commands {

/// Sync commands answer before the dispatcher returns; async ones run as their own task.
enum class CommandMode : std::uint8_t { sync, async };

enum class ArgKind : std::uint8_t {
  text,
  boolean,
  u8,
  u16,
  u32,
  u64,
  i16,
  i32,
  f32,
  f64,
  text_list,         // a JSON array of strings
  bytes,             // a JSON array of integers 0..255
  touch_slots,       // a list of TouchSlotCommand
  mesh_node,         // MeshNodeSummary
  input_event,       // InputDomainEvent
  launch_uri,        // RemoteAppLaunchUri
  shortcut_request,  // RemoteShortcutRequest
  feedback,          // CloudFeedbackSubmitRequest
  feedback_tickets,  // a list of CloudFeedbackLookupTicket
  // Handles: filled from the invocation and the application, never from the payload.
  state,  // the whole application state, for bodies that run flows over all of it
  app,
  window,
  // The state's owners, each named after its member: a body reaches only those its row
  // names (call_owners.hpp).
  account,
  agent_host,
  app_sso,
  bookmarks,
  clients,
  controller,
  data_dir,
  device_id,
  frame_ws_tickets,
  mcp_engine,
  mcp_gateway_port,
  mcp_gateway_switch,
  nic_hash_cache,
  pending_hand_over,
  private_node_peers,
  self_hosted_relays,
  session_leases,
  silent_upgrade_backoff,
  standalone_windows,
  update_check_cache,
  window_streams,
};

constexpr bool is_handle(ArgKind k) { return k >= ArgKind::state; }
constexpr bool is_owner(ArgKind k) { return k >= ArgKind::account; }
/// Owner kinds are numbered from 0 in the order above.
constexpr unsigned owner_index(ArgKind k) {
  return static_cast<unsigned>(k) - static_cast<unsigned>(ArgKind::account);
}
inline constexpr unsigned kOwnerCount = owner_index(ArgKind::window_streams) + 1;

struct ArgDef {
  std::string_view key;  // the camelCase payload key; the handle's name for handles
  ArgKind kind{};
  bool optional = false;  // absent or null: not given
};

/// At most this many arguments per command (handles included).
inline constexpr std::size_t kMaxArgs = 10;

struct CommandDef {
  std::string_view name;
  CommandMode mode{};
  std::span<const ArgDef> args;
};

inline constexpr std::size_t kCommandCount = 185;
inline constexpr std::size_t kMinNameLength = 14;
inline constexpr std::size_t kMaxNameLength = 35;

/// Every command, in the order the application declares them.
std::span<const CommandDef> command_table();

/// The position of `def` (an entry of command_table()) in the table.
std::size_t command_index(const CommandDef& def);

/// The command named exactly `name` (case-sensitive, whole name), or null. Allocates
/// nothing: a length check, then a hashed table of the names.
const CommandDef* find_command(std::string_view name);

/// "text", "u16?", "TouchSlotCommand[]", "@state", "@bookmarks": how an argument reads in
/// a signature.
std::string_view arg_kind_word(ArgKind kind);

}  // namespace tavo::app::commands
