// The tools of one family: system state and actions, clipboard, UI tree, UI waits and
// semantic actions. Whatever the host says (telemetry, clipboard, UI texts) goes only into
// the result's own fields; none of it chooses a tool, an argument or a host.

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/screen_capture.hpp"
#include "remote/mcp_core/tool_bodies.hpp"
#include "remote/mcp_core/ui_tree.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

// Implements seven tools as coroutines that turn a call's arguments into host requests and the
// replies into JSON. Each body first resolves the call to a client and a target, then asks the
// engine's sessions: reading tools need a host that is not paused, acting tools need operate mode.
// Checks of grants, capabilities and arguments come before any input or write goes out. The UI
// tools share one path, which reads the tree, filters its nodes and matches or lists them; the
// tree listing and a successful wait for presence also register a snapshot token. The table at the
// end ties tool names to bodies.
constexpr std::size_t kMaxClipboardReadBytes = 128 * 1024;
// Applies to bytes, not characters. A longer write is refused whole, while a read above its own
// limit is cut and marked.
constexpr std::size_t kMaxClipboardWriteBytes = 64 * 1024;

// For results that rest on a host reply or a finished read. The bodies that inject input or
// trigger system actions report Delivered instead.
McpToolOutcome system_acked(object result) {
  result["ok"] = true;
  return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

McpStructuredError unsupported(std::string message) {
  return McpStructuredError::make("CAPABILITY_UNSUPPORTED", std::move(message), false, false);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, a valid index because the text is longer than the limit.
  // If it is a continuation byte, the cut would split a character, so the end moves back to that
  // character's lead byte. With a limit of 4 and "abcé" (5 bytes), byte 4 is a continuation byte,
  // end becomes 3 and "abc" is kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// ---- tavo_system_state -------------------------------------------------------------------

asio::awaitable<McpToolOutcome> system_state(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  const auto& target = resolved->target;
  const std::string host = client->host_id();
  // The pause is recorded per host, so this check has to follow the resolve that yields the host
  // id.
  if (auto free = call.engine.sessions().require_not_paused(host); !free)
    co_return std::unexpected(std::move(free.error()));
  auto telemetry = co_await client::get_system_telemetry(*client, target.id);
  if (!telemetry) co_return std::unexpected(McpStructuredError::from_backend_err(telemetry.error(), false));
  // Read after the telemetry reply, so the mode and the lease describe the moment of the answer
  // rather than the start of the call. No remaining lease becomes a JSON null below.
  const auto [triad, remaining] = call.engine.sessions().effective_triad_and_lease(host, false);
  const auto& terminal = target.capabilities.terminal;
  // The conditional makes a temporary optional, empty when the target has no terminal; binding it
  // to a const reference keeps it alive to the end of the coroutine.
  const auto& paths = terminal ? terminal->known_paths : std::nullopt;
  co_return system_acked(object{{"host_id", host},
                         {"target_id", target.id},
                         {"mode", control_mode_name(triad.mode)},
                         {"mode_lease_remaining_ms", remaining ? value(*remaining) : value(nullptr)},
                         {"session_state", triad.to_json()},
                         {"known_paths", paths ? value(json::write_record(*paths)) : value(nullptr)},
                         {"telemetry", json::write_record(*telemetry)}});
}

// ---- tavo_clipboard_get, tavo_clipboard_set ----------------------------------------------
// The clipboard holds what the host's human copied, passwords included: reading it needs
// the host's screen-capture grant and writing it the GUI-input grant, and the request says
// it is an agent's so that the host checks the same grants.

McpResult<void> check_clipboard_target(const proto::records::RemoteTargetSummary& target,
                                       std::string_view permission) {
  // The grant is tested before the capability, so a target that denies the permission answers with
  // that refusal even when it has no clipboard sync either.
  if (auto granted = check_target_mcp_scope(target, permission); !granted) return granted;
  if (!target.capabilities.transfer.clipboard_sync) {
    return std::unexpected(unsupported("target does not support system clipboard sync"));
  }
  return {};
}

asio::awaitable<McpToolOutcome> clipboard_get(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  if (auto free = call.engine.sessions().require_not_paused(client->host_id()); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  // Reading asks for the screen_capture grant, whereas clipboard_set asks for gui_input.
  if (auto ok = check_clipboard_target(resolved->target, "screen_capture"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto text = co_await client::get_clipboard(*client, resolved->target.id, true);
  if (!text) co_return std::unexpected(McpStructuredError::from_backend_err(text.error(), false));
  // kept is a view into *text, so text must outlive it. Exactly 131,072 bytes come back whole with
  // truncated false; one byte more is cut at a character boundary and sets truncated.
  const std::string_view kept = utf8_prefix(*text, kMaxClipboardReadBytes);
  co_return system_acked(object{{"text", kept}, {"truncated", kept.size() < text->size()}});
}

asio::awaitable<McpToolOutcome> clipboard_set(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  // Writing changes the host, so being unpaused is not enough here: the session must be in operate
  // mode.
  if (auto operate = call.engine.sessions().require_operate_mode(client->host_id()); !operate) {
    co_return std::unexpected(std::move(operate.error()));
  }
  if (auto ok = check_clipboard_target(resolved->target, "gui_input"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const auto text = required_str(call.arguments, "text");
  if (!text) co_return std::unexpected(text.error());
  // 65,536 bytes pass and 65,537 are refused before anything is sent, so the host's clipboard
  // keeps its old content.
  if (text->size() > kMaxClipboardWriteBytes) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "clipboard write exceeds " + std::to_string(kMaxClipboardWriteBytes / 1024) + " KiB limit",
        false, false));
  }
  // Counts characters while the limit above counts bytes: "é" is 2 bytes but 1 character.
  const std::size_t chars = count_chars(*text);
  auto written = co_await client::set_clipboard(*client, resolved->target.id, std::string(*text), true);
  // Write and input paths pass true here where the reading tools pass false, because the host may
  // have acted before the error came back.
  if (!written) co_return std::unexpected(McpStructuredError::from_backend_err(written.error(), true));
  co_return system_acked(object{{"chars", chars}});
}

// ---- UI tree tools -----------------------------------------------------------------------

constexpr std::uint8_t kLookupDepth = 8;
// The fixed reading budget of wait_ui and semantic_act, whose selectors are matched only against
// the nodes read within it. ui_tree takes its depth and node count from the arguments instead.
constexpr std::uint16_t kLookupNodes = 192;

// What the UI tools carry from the resolve through their later awaits; host is the client's host
// id, used for session lookups and for the token's record.
struct TreeTarget {
  McpClient client;
  proto::records::RemoteTargetSummary target;
  std::string host;
};

// The checks every UI-tree tool makes after its mode check: a GUI, the permission, a tree.
// A target that says nothing of MCP is told it has no tree rather than that it denies.
McpResult<void> check_tree_target(const proto::records::RemoteTargetSummary& target, std::string_view permission,
                                  std::string_view headless_message, std::string_view no_tree_message) {
  // The headless test comes first, so that a server gets the message about having no GUI rather
  // than one about permissions.
  if (is_headless_target(target)) return std::unexpected(unsupported(std::string(headless_message)));
  const auto& mcp = target.capabilities.mcp;
  if (!mcp) return std::unexpected(unsupported(std::string(no_tree_message)));
  if (auto granted = check_target_mcp_scope(target, permission); !granted) return granted;
  // Reached only when the target has an MCP record, which makes the dereference valid.
  if (!mcp->supports_a11y_tree) return std::unexpected(unsupported(std::string(no_tree_message)));
  return {};
}

// The host's tree, every node as an agent may see it.
asio::awaitable<McpResult<client::UiTree>> read_tree(const McpClient& client, const std::string& target_id,
                                                     std::uint8_t depth, std::uint16_t nodes, bool clickable_only) {
  auto tree = co_await client::inspect_ui_tree(*client, target_id, depth, nodes, clickable_only, true);
  if (!tree) co_return std::unexpected(McpStructuredError::from_backend_err(tree.error(), false));
  // Rewritten in place before the tree is returned, so selectors, queries and the JSON results all
  // work on the filtered nodes and not on the raw ones.
  for (auto& n : tree->nodes) n = screen_safe_node(std::move(n));
  co_return std::move(*tree);
}

// A token for the whole monitor as the tree showed it, without an image.
SnapshotMeta issue_ui_snapshot(McpAdapterEngine& engine, const TreeTarget& t, UiMonitor monitor) {
  // The record gets no perceptual hash, as there is no image to take one from.
  // lookup_for_elastic_validation therefore accepts such a token for 30,000 ms of idle age and
  // then reports it expired instead of asking for a renewal.
  auto& snapshots = engine.snapshots();
  SnapshotMeta meta;
  meta.token = snapshots.next_token();
  meta.host_id = t.host;
  meta.target_id = t.target.id;
  meta.epoch = engine.sessions().triad_for(t.host).epoch;
  // Both times come from one clock reading, so the record starts with an idle age of zero on the
  // same clock the store later measures with.
  meta.issued_at = meta.refreshed_at = snapshots.store.now();
  meta.refreshed_epoch_ms = snapshots.store.now_ms();
  meta.snapshot_width = meta.monitor_width = monitor.width;
  meta.snapshot_height = meta.monitor_height = monitor.height;
  // Starting at the origin with the full size makes covers_whole_monitor true for this record.
  meta.crop_rect = CropRect{0, 0, monitor.width, monitor.height};
  const auto& frames = t.client->media().frame_store();
  // There may be no frame store, or one without a frame yet; in both cases the sequence falls back
  // to 1.
  meta.frame_seq = (frames ? frames->latest_seq() : std::nullopt).value_or(1);
  meta.refresh_rate = std::max<std::uint32_t>(t.target.refresh_rate, 30);
  // Inserted as a copy, because the callers still read the token and the epoch from meta.
  snapshots.store.insert(meta);
  return meta;
}

asio::awaitable<McpToolOutcome> ui_tree(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const TreeTarget t{resolved->client, resolved->target, resolved->client->host_id()};
  if (auto free = call.engine.sessions().require_not_paused(t.host); !free)
    co_return std::unexpected(std::move(free.error()));
  if (auto ok = check_tree_target(
          t.target, "screen_capture", "headless server has no GUI semantic tree; use tavo_exec_command or tavo_term_*",
          "target does not expose semantic accessibility tree (supports_a11y_tree=false); use tavo_screen_capture or "
          "terminal tools");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const auto& args = call.arguments;
  // Clamped while still 64 bits wide, then narrowed. A max_depth of 300 becomes 12; narrowing
  // first would have turned it into 44.
  const auto depth = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(optional_u64(args, "max_depth").value_or(8), 1, 12));
  // A request for 1 node is raised to 8 and one for 5,000 is lowered to 256.
  const auto nodes = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(optional_u64(args, "max_nodes").value_or(128), 8, 256));
  const auto* clickable = object_member(args, "clickable_only");
  // A missing member or one that is not a boolean counts as false and is not an error.
  const bool clickable_only = clickable && clickable->is_bool() && clickable->get_bool();
  std::optional<std::string> query;
  // Lower-cased once here rather than for each node. Without a query every node read is listed.
  if (auto q = optional_trimmed_str(args, "query")) query = ascii_lower(*q);

  auto tree = co_await read_tree(t.client, t.target.id, depth, nodes, clickable_only);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, t.target);
  // The token's record, the node JSON and the reported size all use the same monitor value, so
  // they agree with one another.
  const SnapshotMeta meta = issue_ui_snapshot(call.engine, t, monitor);
  boost::json::array listed;
  for (const auto& n : tree->nodes) {
    // The query filters what the host already returned: max_nodes limits the nodes read, not the
    // matches found.
    if (!query || ui_query_matches(*query, n)) listed.push_back(ui_tree_node_json(n, monitor));
  }
  // Counts the nodes left after the query and is taken before the array is moved. truncated speaks
  // of the host's read, so it can be true beside a small count.
  const std::size_t count = listed.size();
  co_return system_acked(object{{"snapshot_token", meta.token},
                         {"epoch", meta.epoch},
                         {"root_window", tree->root_window},
                         {"monitor_width", monitor.width},
                         {"monitor_height", monitor.height},
                         {"count", count},
                         {"truncated", tree->truncated},
                         {"nodes", std::move(listed)}});
}

asio::awaitable<McpToolOutcome> wait_ui(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const TreeTarget t{resolved->client, resolved->target, resolved->client->host_id()};
  auto& engine = call.engine;
  if (auto free = engine.sessions().require_not_paused(t.host); !free)
    co_return std::unexpected(std::move(free.error()));
  if (auto ok = check_tree_target(t.target, "screen_capture", "headless server has no GUI semantic tree",
                                  "target does not expose semantic accessibility tree (supports_a11y_tree=false)");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const auto selector = UiSelector::read(call.arguments);
  // Refused before the first poll, so that a call without criteria does not spend its timeout on
  // reading trees.
  if (selector.empty()) {
    co_return std::unexpected(invalid_argument(
        "tavo_wait_ui requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  }
  const auto* state = object_member(call.arguments, "state");
  // Only "absent", in either letter case, waits for the node to go away; any other value, or none,
  // waits for it to appear.
  const bool want_absent = state && state->is_string() && ascii_iequals(state->get_string(), "absent");
  // The timeout stays within 200 to 30,000 ms and the poll interval within 100 to 2,000 ms, so a
  // tiny interval cannot flood the host with tree reads.
  const auto timeout_ms = std::clamp<std::uint64_t>(optional_u64(call.arguments, "timeout_ms").value_or(5'000), 200, 30'000);
  const auto poll = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(optional_u64(call.arguments, "poll_interval_ms").value_or(250), 100, 2'000));
  // Starts after the resolve and the checks, whereas elapsed_ms counts from call.started; the
  // reported time can therefore exceed the timeout even on success.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  McpPauseWatch watch(engine.sessions().pause_signal(), t.host, co_await asio::this_coro::executor);

  // Each round checks the pause, reads a tree, tests the condition and only then looks at the
  // deadline. At least one tree is thus read, and a condition met in the last read still succeeds.
  for (;;) {
    if (auto free = engine.sessions().require_not_paused(t.host); !free)
      co_return std::unexpected(std::move(free.error()));
    auto tree = co_await read_tree(t.client, t.target.id, kLookupDepth, kLookupNodes, false);
    // A failed read ends the wait with its error. It must not pass for an empty tree, which would
    // satisfy a wait for absence.
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, t.target);
    const auto found = std::ranges::find_if(tree->nodes, [&](const UiNodeSummary& n) { return selector.matches(n); });
    const bool present = found != tree->nodes.end();
    if (present && !want_absent) {
      // A token is issued only in this branch, from the same tree in which the node was found; a
      // result of absence carries none.
      const SnapshotMeta meta = issue_ui_snapshot(engine, t, monitor);
      co_return system_acked(object{{"state", "present"},
                             {"snapshot_token", meta.token},
                             {"epoch", meta.epoch},
                             {"root_window", tree->root_window},
                             {"elapsed_ms", whole_ms_since(call.started)},
                             {"node", ui_found_node_json(*found, monitor)}});
    }
    if (!present && want_absent) {
      co_return system_acked(object{{"state", "absent"},
                             {"root_window", tree->root_window},
                             {"elapsed_ms", whole_ms_since(call.started)}});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Marked retryable, since the same call may succeed once the UI has changed.
      co_return std::unexpected(McpStructuredError::make(
          "TIMEOUT", "tavo_wait_ui timed out after " + std::to_string(timeout_ms) + "ms", true, false));
    }
    // The human's pause or resume ends the sleep; the next look at the session says which.
    const auto wake = std::chrono::steady_clock::now() + poll;
    // A wake-up that finds the host not paused goes back to sleep for the rest of the interval. A
    // pause breaks out, and the check at the top of the outer loop then returns the refusal.
    while (std::chrono::steady_clock::now() < wake) {
      if (co_await watch.wait_until(wake) && engine.sessions().triad_for(t.host).paused) break;
    }
  }
}

// ---- tavo_semantic_act -------------------------------------------------------------------

constexpr std::size_t kMaxSemanticTextBytes = 16'384;

// The press and the release at a remote point: one touch contact, or the left button.
std::pair<proto::wire::TrpInputPacket, proto::wire::TrpInputPacket> semantic_press(bool touch, std::int32_t x,
                                                                                   std::int32_t y) {
  using Packet = proto::wire::TrpInputPacket;
  if (touch) {
    // The casts need coordinates that are not negative; -1 would become 4,294,967,295.
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    // Press and release name the same point, so the contact does not move between them.
    return {Packet{Packet::Multitouch{{proto::wire::TouchSlotCommand{0, 1, ux, uy, 512}}, true}},
            Packet{Packet::Multitouch{{proto::wire::TouchSlotCommand{0, -1, ux, uy, 0}}, true}}};
  }
  // The pair differs only in the third field, 1 for the press and 0 for the release.
  return {Packet{Packet::Pointer{x, y, 1, false}}, Packet{Packet::Pointer{x, y, 0, false}}};
}

// Everything that can be refused for its arguments is settled before the first packet, so a bad
// action or an oversized text leaves the host untouched. Only then come press, hold, release and,
// for "type", the text.
asio::awaitable<McpToolOutcome> semantic_act(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const TreeTarget t{resolved->client, resolved->target, resolved->client->host_id()};
  auto& engine = call.engine;
  const auto operate = engine.sessions().require_operate_mode(t.host);
  if (!operate) co_return std::unexpected(operate.error());
  if (auto ok = check_tree_target(t.target, "gui_input", "headless server has no GUI semantic tree",
                                  "target does not expose semantic accessibility tree (supports_a11y_tree=false)");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto token = optional_trimmed_str(call.arguments, "snapshot_token")) {
    // The token is optional and serves as a gate only: the point to press comes from the tree read
    // below, not from the token's record. The epoch is the one the mode check returned.
    auto valid = co_await validate_or_elastic_renew_snapshot(engine.sessions(), engine.snapshots(), t.client, t.target,
                                                             std::move(*token), operate->epoch);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
  }
  std::string action = "tap";
  // An action that is missing or not a string leaves the default "tap"; a string that is not a
  // known action is refused further down.
  if (const auto* given = object_member(call.arguments, "action"); given && given->is_string()) {
    action = ascii_lower(trim_white_space(given->get_string()));
  }
  const auto selector = UiSelector::read(call.arguments);
  if (selector.empty()) {
    co_return std::unexpected(invalid_argument(
        "tavo_semantic_act requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  }
  auto tree = co_await read_tree(t.client, t.target.id, kLookupDepth, kLookupNodes, false);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  // The first match in the order of the tree wins. found points into tree->nodes, which must stay
  // unchanged until the result has been built from it.
  const auto found = std::ranges::find_if(tree->nodes, [&](const UiNodeSummary& n) { return selector.matches(n); });
  if (found == tree->nodes.end()) {
    co_return std::unexpected(
        McpStructuredError::make("UI_NODE_NOT_FOUND", "no UI node matched the provided selector", true, false));
  }
  const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, t.target);
  // In monitor pixels. The caller gets this value back, while the packets carry it converted by
  // ui_remote_axis.
  const auto center = ui_node_center(found->bounds, monitor);
  const bool touch = is_touch_target(t.target);

  // The press time for tap, click and type; long_press replaces it, and type on a touch target
  // uses 30 ms.
  std::chrono::milliseconds hold(touch ? 35 : 25);
  std::optional<std::string> text;
  if (action == "long_press") {
    // Defaults to 650 ms; a request for 100 becomes 250 and one for 10,000 becomes 3,000.
    hold = std::chrono::milliseconds(std::clamp<std::uint64_t>(optional_u64(call.arguments, "duration_ms").value_or(650), 250, 3'000));
  } else if (action == "type") {
    const auto given = required_str(call.arguments, "input_text");
    if (!given) co_return std::unexpected(given.error());
    if (given->size() > kMaxSemanticTextBytes) {
      co_return std::unexpected(
          McpStructuredError::make("MESSAGE_TOO_LARGE", "input_text exceeds maximum allowed length", false, false));
    }
    // Copied now and sent last: the click comes first and the text follows it. The limit above
    // counts bytes.
    text = std::string(*given);
    if (touch) hold = std::chrono::milliseconds(30);
  } else if (action != "tap" && action != "click") {
    co_return std::unexpected(
        invalid_argument("unsupported semantic action '" + action + "'; expected tap|click|long_press|type"));
  }

  const auto session = client_input_session(t.client);
  const auto pacer = session_input_pacer(engine.sessions(), t.host, co_await asio::this_coro::executor);
  const auto [press, release] = semantic_press(touch, ui_remote_axis(center[0], monitor.width),
                                               ui_remote_axis(center[1], monitor.height));
  const auto sent_error = [&](const std::string& error) {
    // Whatever went down comes up again, best effort, before the failure is told.
    session->release_held();
    return std::unexpected(McpStructuredError::from_backend_err(error, true));
  };
  // Asked right before the press, because the awaits since the mode check leave time for the
  // session to change. A refusal here comes before any input has gone out.
  if (auto may = pacer->may_press(); !may) co_return std::unexpected(std::move(may.error()));
  if (auto sent = session->send(press); !sent) co_return sent_error(sent.error());
  // The release goes out even when the human pauses during the hold.
  co_await pacer->sleep_until(pacer->now() + hold);
  // If the release cannot be sent, sent_error still asks the session to let go of what it holds.
  if (auto sent = session->send(release); !sent) co_return sent_error(sent.error());
  if (text) {
    co_await pacer->sleep_until(pacer->now() + std::chrono::milliseconds(40));
    // The text is new input, so permission is asked again after the click and the 40 ms wait.
    if (auto may = pacer->may_press(); !may) {
      auto refused = std::move(may.error());
      // The click has already reached the session, so the refusal must say that the host may have
      // changed, unlike the one before the press.
      refused.dirty = true;
      co_return std::unexpected(std::move(refused));
    }
    if (auto sent = session->send_text(*text); !sent) co_return sent_error(sent.error());
  }
  // Delivered rather than acked: the packets were handed to the session and no reply from the host
  // is awaited.
  co_return McpToolSuccess{value(object{{"ok", true},
                                        {"action", action},
                                        {"node_id", found->id},
                                        {"node_title", found->title},
                                        {"center", boost::json::array{center[0], center[1]}}}),
                           IdemDeliveryState::Delivered};
}

// ---- tavo_system_act ---------------------------------------------------------------------

constexpr std::string_view kSystemActions[] = {"home", "back", "recents", "lock_screen", "ctrl_alt_del", "sleep",
                                               "hibernate"};

// One action takes one of three routes: a navigation packet on touch targets, an Escape chord for
// "back" elsewhere, or a named key combo for the rest. The checks before them are shared, and so
// is the result.
asio::awaitable<McpToolOutcome> system_act(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  const auto& target = resolved->target;
  const std::string host = client->host_id();
  if (auto operate = call.engine.sessions().require_operate_mode(host); !operate)
    co_return std::unexpected(operate.error());
  const auto given = required_str(call.arguments, "action");
  if (!given) co_return std::unexpected(given.error());
  const std::string action = ascii_lower(trim_white_space(*given));
  // Compared after trimming and lower-casing, so " Home " is accepted as "home". The list also
  // bounds what can reach the host as a combo name below.
  if (std::ranges::find(kSystemActions, action) == std::end(kSystemActions)) {
    co_return std::unexpected(invalid_argument("unsupported system action '" + action +
                                               "'; expected home|back|recents|lock_screen|ctrl_alt_del|sleep|hibernate"));
  }
  const bool power = action == "sleep" || action == "hibernate";
  const bool server = target.capabilities.node_kind == proto::records::RemoteNodeKind::LinuxServer;
  // On a LinuxServer node the other five actions stop here, before the permission is looked at.
  if (server && !power) {
    co_return std::unexpected(unsupported("headless server supports only 'sleep' and 'hibernate' system actions"));
  }
  // The grant follows the kind of node, not the action: sleep needs terminal_exec on a server and
  // gui_input on any other target.
  if (auto granted = check_target_mcp_scope(target, server ? "terminal_exec" : "gui_input"); !granted) {
    co_return std::unexpected(std::move(granted.error()));
  }

  const auto delivered = [&] {
    return McpToolSuccess{value(object{{"ok", true}, {"action", action}, {"host_id", host}}),
                          IdemDeliveryState::Delivered};
  };
  const bool navigation = action == "home" || action == "back" || action == "recents";
  if (navigation && is_touch_target(target)) {
    using proto::wire::NavActionCode;
    // The last branch may stand for Recents because navigation admits only these three names.
    const NavActionCode code =
        action == "home" ? NavActionCode::Home : action == "back" ? NavActionCode::Back : NavActionCode::Recents;
    const auto sent = client_input_session(client)->send(proto::wire::TrpInputPacket{proto::wire::TrpInputPacket::Nav{code}});
    if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
    co_return delivered();
  }
  // A touch target has already returned for "back", so this handles the others. The chord goes
  // through the pacer, like the presses of semantic_act.
  if (action == "back") {
    const auto session = client_input_session(client);
    const auto pacer = session_input_pacer(call.engine.sessions(), host, co_await asio::this_coro::executor);
    auto pressed = co_await dispatch_parsed_key_chord(*session, *pacer, target.id, "escape", {});
    if (!pressed) co_return std::unexpected(std::move(pressed.error()));
    co_return delivered();
  }
  // "home" becomes show_desktop and "recents" becomes mission_control; lock_screen, ctrl_alt_del,
  // sleep and hibernate go out under their own names. "back" has returned by now.
  const std::string combo = action == "home" ? "show_desktop" : action == "recents" ? "mission_control" : action;
  auto done = co_await client::send_key_combo(*client, target.id, combo, true);
  if (!done) co_return std::unexpected(McpStructuredError::from_backend_err(done.error(), true));
  co_return delivered();
}

// A body can be reached from outside this unit only through its row here, as the functions
// themselves have internal linkage.
constexpr McpNamedToolBody kSystemBodies[] = {
    {"tavo_system_state", system_state}, {"tavo_system_act", system_act},     {"tavo_clipboard_get", clipboard_get},
    {"tavo_clipboard_set", clipboard_set}, {"tavo_ui_tree", ui_tree},         {"tavo_wait_ui", wait_ui},
    {"tavo_semantic_act", semantic_act},
};

}  // namespace

// The span points at an array with static storage, so callers may keep it for the life of the
// program.
std::span<const McpNamedToolBody> system_tool_bodies() { return kSystemBodies; }

}  // namespace tavo::remote::mcp_core
