#include "remote/mcp_core/catalogue.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

struct ToolClasses {
  std::string_view name;
  bool mutating;
  bool audited;
  bool sensitive;  // sensitive or mutating
};

// Catalogue order. Audited: the mutating tools and connect, disconnect, set_mode.
constexpr std::array<ToolClasses, kMcpToolCount> kTools = {{
    {"tavo_list_devices", false, false, false},
    {"tavo_connect", false, true, false},
    {"tavo_disconnect", false, true, false},
    {"tavo_capabilities", false, false, false},
    {"tavo_set_mode", false, true, false},
    {"tavo_open_panel", false, false, false},
    {"tavo_exec_command", true, true, true},
    {"tavo_term_list", false, false, true},
    {"tavo_term_open", true, true, true},
    {"tavo_term_write", true, true, true},
    {"tavo_term_read", false, false, true},
    {"tavo_term_signal", true, true, true},
    {"tavo_term_resize", true, true, true},
    {"tavo_term_close", true, true, true},
    {"tavo_fs_list", false, false, true},
    {"tavo_fs_stat", false, false, true},
    {"tavo_fs_mkdir", true, true, true},
    {"tavo_fs_delete", true, true, true},
    {"tavo_fs_read_text", false, false, true},
    {"tavo_fs_write_text", true, true, true},
    {"tavo_fs_upload", true, true, true},
    {"tavo_fs_download", true, true, true},
    {"tavo_tunnel_open", true, true, true},
    {"tavo_tunnel_list", false, false, false},
    {"tavo_tunnel_close", true, true, true},
    {"tavo_system_state", false, false, true},
    {"tavo_screen_capture", false, false, true},
    {"tavo_pointer_action", true, true, true},
    {"tavo_scroll", true, true, true},
    {"tavo_keyboard_type", true, true, true},
    {"tavo_paste_text", true, true, true},
    {"tavo_keyboard_key", true, true, true},
    {"tavo_action_sequence", true, true, true},
    {"tavo_clipboard_get", false, false, true},
    {"tavo_clipboard_set", true, true, true},
    {"tavo_ui_tree", false, false, true},
    {"tavo_capture_displays", false, false, true},
    {"tavo_wait_ui", false, false, true},
    {"tavo_semantic_act", true, true, true},
    {"tavo_release_inputs", true, true, true},
    {"tavo_system_act", true, true, true},
}};

const ToolClasses* classes_of(std::string_view name) {
  for (const auto& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// ---- Property schemas ---------------------------------------------------------------

object typed(std::string_view type, std::string_view description = {}) {
  object o{{"type", type}};
  if (!description.empty()) o["description"] = description;
  return o;
}

value str(std::string_view description = {}) { return typed("string", description); }
value number(std::string_view description = {}) { return typed("number", description); }
value boolean() { return typed("boolean"); }

value integer(std::optional<std::int64_t> min, std::optional<std::int64_t> max, std::string_view description = {}) {
  object o = typed("integer", description);
  if (min) o["minimum"] = *min;
  if (max) o["maximum"] = *max;
  return o;
}

value choice(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  object o = typed("string", description);
  array a;
  for (const auto v : values) a.emplace_back(v);
  o["enum"] = std::move(a);
  return o;
}

value string_array(std::string_view description = {}) {
  object o = typed("array", description);
  o["items"] = object{{"type", "string"}};
  return o;
}

value env_map() {
  object o = typed("object");
  o["additionalProperties"] = object{{"type", "string"}};
  return o;
}

array names(std::initializer_list<std::string_view> required) {
  array a;
  for (const auto r : required) a.emplace_back(r);
  return a;
}

using Props = std::initializer_list<std::pair<std::string_view, value>>;

object props(Props list) {
  object o;
  for (const auto& [k, v] : list) o[k] = v;
  return o;
}

// The host and target every device tool takes, then the tool's own.
object on_target(Props list) {
  object o{{"host_id", str()}, {"target_id", str()}};
  for (const auto& [k, v] : list) o[k] = v;
  return o;
}

// The post-action observation of the six input tools.
void observation(object& o) {
  o["observe_after_ms"] = integer(0, 3000);
  o["return_snapshot"] = boolean();
  o["max_edge"] = integer(320, 2560);
}

struct Def {
  std::string_view name;
  std::string_view description;
  bool read_only, destructive, open_world;
  object properties;
  std::vector<std::string_view> required;
};

std::vector<Def> catalogue() {
  const value modes = choice({"view", "background", "operate"});
  const value lease_mode = choice({"background", "operate"});
  const value coord_space = choice({"snapshot", "monitor"});

  object pointer = on_target({{"snapshot_token", str()},
                              {"x", number()},
                              {"y", number()},
                              {"to_x", number("Destination X when action='drag'")},
                              {"to_y", number("Destination Y when action='drag'")},
                              {"coord_space", choice({"snapshot", "monitor"}, "Coordinate space for x/y/to_x/to_y (default 'snapshot')")},
                              {"duration_ms", integer(60, 3000)},
                              {"action", choice({"click", "double_click", "drag", "move", "down", "up"})},
                              {"button", choice({"left", "right", "middle"})}});
  observation(pointer);

  object scroll = on_target({{"snapshot_token", str()},
                             {"x", number()},
                             {"y", number()},
                             {"coord_space", coord_space},
                             {"dx", number("Horizontal scroll (< 0 scrolls right, > 0 scrolls left)")},
                             {"dy", number("Vertical scroll (< 0 scrolls down / content moves up, > 0 scrolls up; default -120 pixels or -1 tick)")},
                             {"delta_x", number("Alias for dx")},
                             {"delta_y", number("Alias for dy")},
                             {"unit", choice({"pixels", "ticks"})}});
  observation(scroll);

  object type_text = on_target({{"text", str()},
                                {"method", choice({"unicode", "clipboard_ctrl_v", "clipboard_shift_insert", "clipboard_ctrl_shift_v"})},
                                {"snapshot_token", str()},
                                {"baseline_snapshot_token", str()}});
  observation(type_text);

  object paste = on_target({{"text", str()},
                            {"line_ending", choice({"preserve", "lf", "crlf"})},
                            {"shortcut", choice({"auto", "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"})},
                            {"sync_delay_ms", integer(0, 2000)},
                            {"restore_clipboard", boolean()},
                            {"press_enter", boolean()},
                            {"snapshot_token", str()},
                            {"baseline_snapshot_token", str()}});
  observation(paste);

  object key = on_target({{"key", str()},
                          {"modifiers", string_array("Optional extra modifier names (e.g. ['ctrl', 'shift'])")},
                          {"snapshot_token", str()}});
  observation(key);

  object step = typed("object");
  step["properties"] = props({{"kind", choice({"click", "double_click", "drag", "scroll", "type", "key", "wait"})},
                              {"x", number()},
                              {"y", number()},
                              {"to_x", number()},
                              {"to_y", number()},
                              {"coord_space", coord_space},
                              {"dx", number()},
                              {"dy", number()},
                              {"delta_x", number()},
                              {"delta_y", number()},
                              {"text", str()},
                              {"key", str()},
                              {"modifiers", string_array()},
                              {"ms", integer(1, 3000)}});
  step["required"] = names({"kind"});
  object steps = typed("array");
  steps["minItems"] = 1;
  steps["maxItems"] = 8;
  steps["items"] = std::move(step);
  object sequence = on_target({{"snapshot_token", str()}, {"coord_space", coord_space}, {"steps", std::move(steps)}});
  observation(sequence);

  object rect = typed("object",
                      "Optional region-of-interest crop {x, y, width, height} (monitor pixels by default, or parent "
                      "snapshot pixels when parent_snapshot_token is set).");
  rect["properties"] = props({{"x", integer(0, std::nullopt)},
                              {"y", integer(0, std::nullopt)},
                              {"width", integer(1, std::nullopt)},
                              {"height", integer(1, std::nullopt)}});
  rect["required"] = names({"x", "y", "width", "height"});

  std::vector<Def> d;
  d.push_back({"tavo_list_devices",
               "Lists known remote servers, desktops, phones, and VMs visible to TaVo Remote along with online status, "
               "control mode, lease remaining, known_paths, and capabilities.",
               true, false, false, object{}, {}});
  d.push_back({"tavo_connect",
               "Connects to an already-paired/authorized remote device by host_id with optional control mode "
               "('view'|'background'|'operate') and sliding lease ('ttl_ms'). Never accepts PINs or passwords; if "
               "authentication is needed, returns CREDENTIAL_REQUIRED so you can call tavo_open_panel.",
               false, false, true,
               props({{"host_id", str("Device host_id from tavo_list_devices")},
                      {"mode", modes},
                      {"ttl_ms", integer(100, 86400000)},
                      {"fallback_mode", choice({"view", "background"})}}),
               {"host_id"}});
  d.push_back({"tavo_disconnect",
               "Disconnects an active remote control connection while leaving persistent PTY sessions running on the "
               "remote host.",
               false, false, false, props({{"host_id", str()}}), {}});
  d.push_back({"tavo_capabilities",
               "Returns static node_kind, mode, lease state, known_paths, and live runtime MCP/terminal/screen "
               "permissions for the connected host, with optional bounded long-polling ('wait_for': "
               "'connected'|'resumed'|'bell').",
               true, false, false,
               on_target({{"wait_for", choice({"connected", "resumed", "bell"})}, {"timeout_ms", integer(100, 15000)}}), {}});
  d.push_back({"tavo_set_mode",
               "Switches the MCP session between 'view' (read-only observation), 'background' (terminal/FS/tunnel work "
               "without disturbing the human user's mouse/screen), and 'operate' (full GUI + terminal actions), with "
               "optional sliding 'ttl_ms' lease. Cannot unpause a human-paused session.",
               false, false, false,
               props({{"host_id", str()},
                      {"mode", modes},
                      {"ttl_ms", integer(100, 86400000, "Optional sliding lease duration in ms before auto-downgrading to fallback_mode")},
                      {"fallback_mode", choice({"view", "background"}, "Mode restored when ttl_ms expires (default 'view')")}}),
               {"mode"}});
  d.push_back({"tavo_open_panel",
               "Opens the local trusted TaVo Remote UI panel ('devices', 'pin_auth', 'permissions', or 'terminal') so "
               "the human user can enter credentials or grant permissions safely.",
               false, false, false,
               props({{"panel", choice({"devices", "pin_auth", "permissions", "terminal"})}, {"host_id", str()}}), {"panel"}});
  d.push_back({"tavo_exec_command",
               "Executes a non-interactive command on the remote host (allowed in 'background' and 'operate', or via "
               "single-call 'lease_mode') with optional argv 'args', UTF-8 'stdin', and 'env', returning exit_code, "
               "stdout, stderr, and timing_ms.",
               false, true, true,
               on_target({{"command", str()},
                          {"args", string_array("Optional argv array; bypasses shell quoting when shell is omitted")},
                          {"stdin", str("Optional UTF-8 stdin payload piped to the process")},
                          {"stdin_script", str("Alias for stdin")},
                          {"env", env_map()},
                          {"shell", str()},
                          {"cwd", str()},
                          {"timeout_ms", integer(100, 300000)},
                          {"max_output_bytes", integer(1024, 2097152)},
                          {"lease_mode", choice({"background", "operate"}, "Optional single-call temporary mode elevation")}}),
               {"command"}});
  d.push_back({"tavo_term_list",
               "Lists all concurrent persistent PTY terminal sessions (running, idle, and exited tombstones) on the "
               "remote host.",
               true, false, false, on_target({}), {}});
  d.push_back({"tavo_term_open",
               "Opens a new persistent interactive PTY terminal session on the remote host (allowed in 'background' and "
               "'operate'; survives disconnects until natural exit or tavo_term_close).",
               false, false, true,
               on_target({{"title", str()},
                          {"custom_title", str()},
                          {"shell", str()},
                          {"cwd", str()},
                          {"env", env_map()},
                          {"cols", integer(20, 400)},
                          {"rows", integer(6, 200)},
                          {"persistent", boolean()}}),
               {}});
  d.push_back({"tavo_term_write",
               "Writes stdin characters or key sequences (include '\\n' or '\\r' to submit, <= 16 KiB) to an open remote "
               "PTY session, with optional wait_ms post-observation.",
               false, true, true, on_target({{"term_id", str()}, {"input", str()}, {"wait_ms", integer(0, 5000)}}),
               {"term_id", "input"}});
  d.push_back({"tavo_term_read",
               "Reads ANSI-stripped plain text or clean headless VT screen grid ('screen_snapshot': true) from a remote "
               "PTY session.",
               true, false, false,
               on_target({{"term_id", str()},
                          {"incremental", boolean()},
                          {"screen_snapshot", boolean()},
                          {"scrollback_lines", integer(0, 500)},
                          {"wait_ms", integer(0, 5000)}}),
               {"term_id"}});
  d.push_back({"tavo_term_signal",
               "Sends an out-of-band signal ('sigint', 'sigterm', 'sigkill', 'sigtstp', 'sighup', or 'eof') to the "
               "foreground process group of a remote PTY session.",
               false, true, false,
               on_target({{"term_id", str()}, {"signal", choice({"sigint", "sigterm", "sigkill", "sigtstp", "sighup", "eof"})}}),
               {"term_id", "signal"}});
  d.push_back({"tavo_term_resize",
               "Resizes an active remote PTY session's character grid (cols 20..=400, rows 6..=200).", false, false, false,
               on_target({{"term_id", str()}, {"cols", integer(20, 400)}, {"rows", integer(6, 200)}}),
               {"term_id", "cols", "rows"}});
  d.push_back({"tavo_term_close",
               "Explicitly terminates a remote PTY session's process tree (or clears an exited tombstone).", false, true,
               false, on_target({{"term_id", str()}, {"force_kill", boolean()}}), {"term_id"}});
  d.push_back({"tavo_fs_list", "Lists files and directories inside the remote host's permitted filesystem scope.", true,
               false, false, on_target({{"path", str()}}), {}});
  d.push_back({"tavo_fs_stat",
               "Checks whether a remote path exists and returns its metadata (is_dir, size_bytes, modified_ms).", true,
               false, false, on_target({{"path", str()}}), {"path"}});
  d.push_back({"tavo_fs_mkdir",
               "Creates a directory (and missing parent directories) on the remote host within its permitted filesystem "
               "scope.",
               false, false, false, on_target({{"path", str()}}), {"path"}});
  d.push_back({"tavo_fs_delete",
               "Deletes a file or directory on the remote host within its permitted filesystem scope.", false, true,
               false, on_target({{"path", str()}}), {"path"}});
  d.push_back({"tavo_fs_read_text",
               "Reads a UTF-8 text file from the remote host (capped at max_bytes, default 256 KiB).", true, false,
               false, on_target({{"path", str()}, {"max_bytes", integer(64, 2097152)}}), {"path"}});
  d.push_back({"tavo_fs_write_text",
               "Writes UTF-8 text (<= 256 KiB) atomically to a file on the remote host. Bare filenames resolve to the "
               "remote user's default home/shared directory.",
               false, true, false, on_target({{"path", str()}, {"content", str()}}), {"path", "content"}});
  d.push_back({"tavo_fs_upload",
               "Uploads a local file (supports '~' and '%USERPROFILE%') to a remote directory ('remote_dir') or full "
               "destination path ('remote_path' / 'path') via SHA-256 deduplicated E2EE transfer.",
               false, true, false,
               on_target({{"local_path", str()},
                          {"remote_dir", str()},
                          {"remote_path", str("Optional full destination file or directory path on the remote host")},
                          {"path", str("Alias for remote_path")},
                          {"lease_mode", lease_mode}}),
               {"local_path"}});
  d.push_back({"tavo_fs_download",
               "Downloads a file from the remote host ('remote_path' or 'path') into 'local_dir' or directly to "
               "'local_path' (requires 'background' or 'operate' mode) and verifies SHA-256 integrity.",
               false, true, false,
               on_target({{"remote_path", str()},
                          {"path", str("Alias for remote_path")},
                          {"local_dir", str()},
                          {"local_path", str("Exact local destination file path (or directory)")}}),
               {}});
  d.push_back({"tavo_tunnel_open",
               "Opens a local loopback TCP port forward over the E2EE TRP channel to remote_host:remote_port (allowed in "
               "'background' and 'operate'; local_port=0 picks an ephemeral port).",
               false, false, true,
               on_target({{"local_port", integer(0, 65535, "Local TCP port to bind (0 selects an available ephemeral port)")},
                          {"bind_ip", str("Local loopback bind IP (default '127.0.0.1'; must be loopback)")},
                          {"remote_host", str("Target host reachable from the remote node (e.g. '127.0.0.1')")},
                          {"remote_port", integer(1, 65535)},
                          {"label", str()},
                          {"ttl_secs", integer(5, 86400)}}),
               {"remote_host", "remote_port"}});
  d.push_back({"tavo_tunnel_list",
               "Lists active E2EE local TCP port-forward tunnels and byte counters (allowed in 'view', 'background', and "
               "'operate').",
               true, false, false, props({{"host_id", str()}}), {}});
  d.push_back({"tavo_tunnel_close",
               "Closes a specific local TCP port-forward tunnel by 'tunnel_id' or all tunnels on the host ('all': true).",
               false, false, false, props({{"host_id", str()}, {"tunnel_id", str()}, {"all", boolean()}}), {}});
  d.push_back({"tavo_system_state",
               "Returns structured CPU, memory, disk, uptime, active PTY count, lock-screen state, control mode, lease "
               "remaining, and known_paths from the remote host.",
               true, false, false, on_target({}), {}});
  d.push_back({"tavo_screen_capture",
               "Captures an on-demand PNG snapshot (<= 2 MiB) of a graphical remote target, returning monitor_size, "
               "snapshot_size, crop_rect, scale, and a snapshot_token (30s fast TTL + 300s elastic dhash64 renewal).",
               true, false, false,
               on_target({{"max_edge", integer(320, 2560)},
                          {"rect", std::move(rect)},
                          {"parent_snapshot_token", str("Optional token whose snapshot coordinate space 'rect' is expressed in")},
                          {"wait_change_ms", integer(0, 5000)},
                          {"baseline_snapshot_token", str()}}),
               {}});
  d.push_back({"tavo_pointer_action",
               "Performs a coordinate-verified mouse or touch action ('click', 'double_click', 'drag', 'move', 'down', "
               "'up') bound to snapshot_token in 'snapshot' (default) or 'monitor' coord_space.",
               false, true, true, std::move(pointer), {"snapshot_token", "x", "y"}});
  d.push_back({"tavo_scroll",
               "Scrolls the mouse wheel at (x, y). Sign convention: dy < 0 scrolls DOWN (content moves up), dy > 0 "
               "scrolls UP; dx < 0 scrolls RIGHT, dx > 0 scrolls LEFT. Supports unit='pixels' (default, 120px \u2248 1 "
               "notch) or unit='ticks'.",
               false, true, true, std::move(scroll), {"snapshot_token", "x", "y"}});
  d.push_back({"tavo_keyboard_type",
               "Types Unicode text into the focused GUI window via direct Unicode commit (default) or clipboard paste "
               "fallback.",
               false, true, true, std::move(type_text), {"text"}});
  d.push_back({"tavo_paste_text",
               "Pastes multi-line, code, or CJK text reliably via remote system clipboard + paste shortcut with "
               "configurable sync_delay_ms (solves nested RDP rdpclip.exe races), line_ending normalization, optional "
               "clipboard restoration, and optional Enter submit.",
               false, true, true, std::move(paste), {"text"}});
  d.push_back({"tavo_keyboard_key",
               "Sends a pre-validated key or arbitrary modifier chord (e.g., 'ctrl+m', 'Ctrl+Shift+P', 'cmd_v', "
               "'alt_f4', 'f11', 'enter') with automatic HidKey press+release fallback on older hosts.",
               false, true, true, std::move(key), {"key"}});
  d.push_back({"tavo_action_sequence",
               "Executes a statically pre-validated micro-batch of 1..=8 GUI steps ('click', 'double_click', 'drag', "
               "'scroll', 'type', 'key', 'wait'). Stops immediately on error or human pause.",
               false, true, true, std::move(sequence), {"steps"}});
  d.push_back({"tavo_clipboard_get", "Reads plain text from the remote host's system GUI clipboard.", true, false, false,
               on_target({}), {}});
  d.push_back({"tavo_clipboard_set", "Writes plain text (<= 64 KiB) to the remote host's system GUI clipboard.", false,
               true, false, on_target({{"text", str()}}), {"text"}});
  d.push_back({"tavo_ui_tree",
               "Queries the semantic accessibility / window UI tree (macOS AXUIElement, Windows Win32, TaVoVM Android "
               "uiautomator) with password fields redacted, issuing a snapshot_token and element 'center' coordinates.",
               true, false, false,
               on_target({{"query", str("Optional case-insensitive filter matching role, title, or value")},
                          {"clickable_only", boolean()},
                          {"max_depth", integer(1, 12)},
                          {"max_nodes", integer(8, 256)}}),
               {}});
  d.push_back({"tavo_capture_displays",
               "Returns available display geometries/modes on the connected host and issues a fresh snapshot_token "
               "without dumping multi-MB raw base64 into JSON text (set include_thumbnails=true to receive an MCP image "
               "content block).",
               true, false, false, on_target({{"max_edge", integer(320, 2560)}, {"include_thumbnails", boolean()}}), {}});
  d.push_back({"tavo_wait_ui",
               "Polls the semantic accessibility UI tree until a node matching text, resource_id, or content_desc "
               "appears (state='present') or disappears (state='absent').",
               true, false, false,
               on_target({{"text", str()},
                          {"resource_id", str()},
                          {"content_desc", str()},
                          {"state", choice({"present", "absent"})},
                          {"timeout_ms", integer(200, 30000)},
                          {"poll_interval_ms", integer(100, 2000)}}),
               {}});
  d.push_back({"tavo_semantic_act",
               "Resolves a UI node by text, resource_id, or content_desc in the live accessibility tree and dispatches "
               "tap, long_press, or type at its center with optional snapshot_token epoch guard.",
               false, true, true,
               on_target({{"action", choice({"tap", "click", "long_press", "type"})},
                          {"text", str()},
                          {"resource_id", str()},
                          {"content_desc", str()},
                          {"input_text", str()},
                          {"duration_ms", integer(250, 3000)},
                          {"snapshot_token", str()}}),
               {}});
  d.push_back({"tavo_release_inputs",
               "Immediately releases all held mouse buttons, modifier keys, and active touch slots on the remote host.",
               false, false, true, on_target({}), {}});
  d.push_back({"tavo_system_act",
               "Dispatches a capability-checked OS system or power action ('home', 'back', 'recents', 'lock_screen', "
               "'ctrl_alt_del', 'sleep', 'hibernate') on the remote target.",
               false, true, true,
               on_target({{"action", choice({"home", "back", "recents", "lock_screen", "ctrl_alt_del", "sleep", "hibernate"})}}),
               {"action"}});
  return d;
}

// ---- Suggestions ---------------------------------------------------------------------

struct Alias {
  std::string_view alias;
  std::string_view tool;
};

constexpr Alias kAliases[] = {
    {"tavo_run", "tavo_exec_command"},         {"tavo_exec", "tavo_exec_command"},
    {"tavo_shell", "tavo_exec_command"},       {"tavo_run_command", "tavo_exec_command"},
    {"tavo_terminal_exec", "tavo_exec_command"}, {"tavo_snap", "tavo_screen_capture"},
    {"tavo_capture", "tavo_screen_capture"},   {"tavo_screenshot", "tavo_screen_capture"},
    {"tavo_screen_shot", "tavo_screen_capture"}, {"tavo_tap", "tavo_pointer_action"},
    {"tavo_drag", "tavo_pointer_action"},      {"tavo_click", "tavo_pointer_action"},
    {"tavo_mouse", "tavo_pointer_action"},     {"tavo_key", "tavo_keyboard_key"},
    {"tavo_hotkey", "tavo_keyboard_key"},      {"tavo_shortcut", "tavo_keyboard_key"},
    {"tavo_press_key", "tavo_keyboard_key"},   {"tavo_type", "tavo_keyboard_type"},
    {"tavo_type_text", "tavo_keyboard_type"},  {"tavo_paste", "tavo_paste_text"},
    {"tavo_state", "tavo_system_state"},       {"tavo_status", "tavo_system_state"},
    {"tavo_get_state", "tavo_system_state"},   {"tavo_get_status", "tavo_system_state"},
    {"tavo_host_state", "tavo_system_state"},  {"tavo_ls", "tavo_fs_list"},
    {"tavo_list_files", "tavo_fs_list"},       {"tavo_stat", "tavo_fs_stat"},
    {"tavo_mkdir", "tavo_fs_mkdir"},           {"tavo_rm", "tavo_fs_delete"},
    {"tavo_remove", "tavo_fs_delete"},         {"tavo_delete", "tavo_fs_delete"},
    {"tavo_delete_file", "tavo_fs_delete"},    {"tavo_tunnel", "tavo_tunnel_open"},
    {"tavo_forward", "tavo_tunnel_open"},      {"tavo_port_forward", "tavo_tunnel_open"},
    {"tavo_devices", "tavo_list_devices"},
};
static_assert(std::size(kAliases) == 37);

// The code points of valid UTF-8 text.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::size_t levenshtein(const std::u32string& a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == static_cast<char32_t>(b[j - 1]) ? 0 : 1);
      row[j] = std::min({substitute, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::array<std::string_view, kMcpToolCount>& mcp_tool_names() {
  static const auto names = [] {
    std::array<std::string_view, kMcpToolCount> out{};
    for (std::size_t i = 0; i < kMcpToolCount; ++i) out[i] = kTools[i].name;
    return out;
  }();
  return names;
}

bool is_catalogue_tool(std::string_view name) { return classes_of(name) != nullptr; }

bool is_mutating_mcp_tool(std::string_view name) {
  const auto* c = classes_of(name);
  return c && c->mutating;
}

bool should_audit_mcp_tool(std::string_view name) {
  const auto* c = classes_of(name);
  return c && c->audited;
}

bool is_sensitive_or_mutating_mcp_tool(std::string_view name) {
  const auto* c = classes_of(name);
  return c && c->sensitive;
}

value tool_def(std::string_view name, std::string_view description, bool read_only, bool destructive, bool open_world,
               value properties, std::vector<std::string_view> required) {
  if (auto* o = properties.if_object()) {
    (*o)["idem_key"] = object{{"type", "string"},
                              {"description", "Optional idempotency key (cached 5m on mutating tools; auto-generated if omitted)."}};
  }
  array req;
  for (const auto r : required) req.emplace_back(r);
  object schema{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(req)},
                {"additionalProperties", false}};
  return object{{"name", name},
                {"description", description},
                {"annotations", object{{"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"openWorldHint", open_world}}},
                {"inputSchema", std::move(schema)}};
}

std::vector<value> build_mcp_tool_definitions() {
  std::vector<value> out;
  out.reserve(kMcpToolCount);
  for (auto& d : catalogue()) {
    out.push_back(tool_def(d.name, d.description, d.read_only, d.destructive, d.open_world, std::move(d.properties),
                           std::move(d.required)));
  }
  return out;
}

const array& mcp_tool_definitions() {
  static const array definitions = [] {
    array a;
    for (auto& d : build_mcp_tool_definitions()) a.push_back(std::move(d));
    return a;
  }();
  return definitions;
}

std::optional<std::string_view> suggest_closest_mcp_tool(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  std::string normal = ascii_lower(trimmed);
  std::ranges::replace(normal, '-', '_');
  const std::string candidate = normal.starts_with("tavo_") ? normal : "tavo_" + normal;
  for (const auto& a : kAliases) {
    if (a.alias == candidate) return a.tool;
  }
  const std::u32string chars = code_points(to_valid_utf8(candidate));
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const auto& t : kTools) {
    const std::size_t d = levenshtein(chars, t.name);
    if (!best || d < best_distance) {
      best = t.name;
      best_distance = d;
    }
  }
  if (best_distance > 6) return std::nullopt;
  return best;
}

}  // namespace tavo::remote::mcp_core
