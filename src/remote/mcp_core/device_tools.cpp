// The device and session tools: listing the known devices, connecting an authorized one,
// letting a host go, reading a target's capabilities (after an optional bounded wait),
// setting the control mode, and asking for a trusted panel. None of them is behind the
// end-to-end gate; all answer "acked".

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "json/writer.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/connected_clients.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using Clock = std::chrono::steady_clock;

// Limits of the tavo_capabilities waits. A "timeout_ms" of 50 becomes 100, 60,000 becomes 15,000,
// and a missing one counts as 5,000.
constexpr std::uint64_t kDefaultWaitMs = 5'000;
constexpr std::uint64_t kMinWaitMs = 100;
constexpr std::uint64_t kMaxWaitMs = 15'000;
// The pause signal announces pauses, not a new connection or a bell, so the waits look again at
// this interval.
constexpr auto kPollInterval = std::chrono::milliseconds(120);

McpToolOutcome acked(object result) {
  result["ok"] = true;
  return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

// The handle may be null, so it is tested before the call.
bool live(const McpClient& c) { return c && c->is_connected(); }

// The known folders of the first target whose terminal reports them.
std::optional<proto::records::KnownUserPaths> known_paths_of(
    const std::vector<proto::records::RemoteTargetSummary>& targets) {
  for (const auto& t : targets) {
    if (t.capabilities.terminal && t.capabilities.terminal->known_paths) return t.capabilities.terminal->known_paths;
  }
  return std::nullopt;
}

value paths_value(const std::optional<proto::records::KnownUserPaths>& paths) {
  return paths ? value(json::write_record(*paths)) : value(nullptr);
}

value lease_value(std::optional<std::uint64_t> remaining) {
  // Null means that no lease runs. A lease in its last fraction of a millisecond gives the number
  // 0.
  return remaining ? value(*remaining) : value(nullptr);
}

std::string_view transport_kind(const client::TrpRemoteClient& c) {
  if (!c.via_relay()) return "direct_p2p";
  // Kind 2 is the self-hosted relay; each other kind is reported as the official one.
  return c.relay_kind() == 2 ? "self_hosted_relay" : "official_relay";
}

McpStructuredError mode_argument_error() {
  return invalid_argument("mode must be 'view', 'background', or 'operate'");
}

// ---- tavo_list_devices -------------------------------------------------------------------

asio::awaitable<McpToolOutcome> list_devices(McpToolCall& call) {
  auto& backend = call.engine.backend();
  // Awaited before the listing, so that the list read next already has the refreshed devices.
  co_await backend.refresh_known_devices();
  boost::json::array devices;
  for (auto& device : backend.list_known_devices()) {
    // Stays empty when the device has no "host_id" or one that is not a string. Such a device is
    // still listed, with the default session fields.
    std::string host_id;
    if (const auto* id = device.if_contains("host_id"); id && id->is_string()) {
      host_id = std::string(trim_white_space(id->get_string()));
    }
    std::optional<proto::records::KnownUserPaths> live_paths;
    if (!host_id.empty()) {
      if (const auto c = backend.get_connected_client(host_id); live(c)) {
        // Set only for a live client. Otherwise the device keeps whatever the backend wrote under
        // this key.
        device["connected"] = true;
        live_paths = known_paths_of(c->cached_targets());
      }
    }
    // Called for each device, connected or not. Folders from a live client replace the device's
    // own "known_paths"; without them enrich_device_session_fields falls back to what the device
    // already carries.
    call.engine.sessions().enrich_device_session_fields(host_id, live_paths, device);
    devices.push_back(std::move(device));
  }
  co_return acked(object{{"devices", std::move(devices)}});
}

// ---- tavo_connect ------------------------------------------------------------------------

asio::awaitable<McpToolOutcome> connect(McpToolCall& call) {
  auto& engine = call.engine;
  const value& args = call.arguments;
  // A present "host_id" of any type wins over "addr".
  const auto* named = object_member(args, "host_id");
  const auto reference = optional_trimmed_str(args, named ? "host_id" : "addr");
  if (!reference) co_return std::unexpected(invalid_argument("tavo_connect requires 'host_id'"));
  std::optional<McpControlMode> mode;
  if (const auto text = optional_trimmed_str(args, "mode")) {
    mode = parse_control_mode(*text);
    // The arguments are checked before connecting, so a wrong mode or fallback is refused without
    // opening a connection.
    if (!mode) co_return std::unexpected(mode_argument_error());
  }
  // Two layers: the outer result holds a parse error, the inner optional is empty when no fallback
  // was given. The inner one is passed on below.
  const auto fallback = parse_optional_fallback_mode(args);
  if (!fallback) co_return std::unexpected(fallback.error());
  const auto ttl_ms = optional_u64(args, "ttl_ms");
  // A first check with the text as given. It catches the global pause, but a host's own pause only
  // if the text is the host's id. An address would miss it, and the human may pause while the
  // connection is being made, so the check runs again on the client's own id.
  if (auto free = engine.sessions().require_not_paused(*reference); !free)
    co_return std::unexpected(std::move(free.error()));
  // apply_control_mode_and_lease has the same rule, but by then the connection would already be
  // up.
  if (mode && *mode != McpControlMode::view && !engine.ui_allow_agent_operate()) {
    co_return std::unexpected(McpStructuredError::make(
        "PERM_VIEW_ONLY",
        "human user locked this controller to View-Only mode in TaVo Remote settings; agent cannot connect in "
        "background or operate mode",
        false, false));
  }

  auto connected = co_await engine.backend().connect_authorized_device(*reference);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const McpClient client = std::move(*connected);
  const std::string host = client->host_id();
  // The connection stays up whatever fails from here on.
  if (auto free = engine.sessions().require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));
  // Raises the epoch on each connect, so snapshot tokens taken before it no longer match.
  engine.sessions().ui_bump_epoch(host);
  // Bound before the mode is applied. If the mode is then refused, the call fails but the host
  // stays bound and is the last active one.
  engine.sessions().mark_host_bound(host);
  // Without "mode" the session keeps the mode it had, and "ttl_ms" and the fallback have no
  // effect.
  if (mode) {
    if (auto applied = engine.sessions().apply_control_mode_and_lease(host, *mode, ttl_ms, *fallback); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  // Read again because the mode step may have been skipped. Reading does not slide the lease.
  const auto [triad, remaining] = engine.sessions().effective_triad_and_lease(host, false);
  // Fetched once, so "known_paths" and "targets" in the answer come from the same list.
  const auto targets = client->cached_targets();
  boost::json::array listed;
  for (const auto& t : targets) listed.push_back(json::write_record(t));
  const std::string& key = client->host_identity_key();
  co_return acked(object{{"host_id", host},
                         {"host_name", client->host_name()},
                         {"host_platform", client->host_platform()},
                         {"transport_kind", transport_kind(*client)},
                         {"rtt_ms", client->handshake_rtt_ms()},
                         {"host_identity_pubkey_hex", key.empty() ? value(nullptr) : value(key)},
                         {"mode", control_mode_name(triad.mode)},
                         {"mode_lease_remaining_ms", lease_value(remaining)},
                         {"session_state", triad.to_json()},
                         {"known_paths", paths_value(known_paths_of(targets))},
                         {"targets", std::move(listed)}});
}

// ---- tavo_disconnect ---------------------------------------------------------------------
// Never connects in order to let go: the named host, else the only connected one, else the
// last bound one is unbound, and the backend ends its client (only one an agent opened).

asio::awaitable<McpToolOutcome> disconnect(McpToolCall& call) {
  auto& engine = call.engine;
  auto host = optional_trimmed_str(call.arguments, "host_id");
  if (!host) {
    auto only = only_connected_client(engine.backend());
    if (!only) co_return std::unexpected(std::move(only.error()));
    // A null client here means that no single connected host was found without an error. The last
    // bound host is taken then, even if its connection is already gone, so its binding and lease
    // can still be cleared.
    host = *only ? std::optional((*only)->host_id()) : engine.sessions().last_active_host();
    if (!host) {
      co_return std::unexpected(McpStructuredError::make(
          "HOST_NOT_CONNECTED", "no remote host is currently connected; call tavo_list_devices and tavo_connect",
          false, false));
    }
  }
  // A paused host can't be let go by the agent, since unbinding would change the session that the
  // human stopped.
  if (auto free = engine.sessions().require_not_paused(*host); !free)
    co_return std::unexpected(std::move(free.error()));
  // Done before the backend is asked: if ending the client fails, the call reports an error, but
  // the host is already unbound, in view and without its lease and terminals.
  engine.sessions().unmark_host_bound(*host);
  if (auto ended = engine.backend().disconnect_device(*host); !ended) {
    co_return std::unexpected(McpStructuredError::from_backend_err(ended.error(), false));
  }
  co_return acked(object{{"host_id", *host}});
}

// ---- tavo_capabilities -------------------------------------------------------------------

asio::awaitable<McpToolOutcome> capabilities(McpToolCall& call) {
  auto& engine = call.engine;
  const auto wait_for = optional_trimmed_str(call.arguments, "wait_for");
  const auto bound = std::chrono::milliseconds(
      std::clamp(optional_u64(call.arguments, "timeout_ms").value_or(kDefaultWaitMs), kMinWaitMs, kMaxWaitMs));
  const auto ex = co_await asio::this_coro::executor;

  // The resolve step further down is tried once, so a host that is still coming up needs this loop
  // ahead of it. Errors met while polling are dropped; after a timeout or a pause that later step
  // gives the caller the actual result.
  if (wait_for == "connected") {
    // Waits for the host to come up; a pause of it (or of all hosts) ends the wait at once.
    const auto named = optional_trimmed_str(call.arguments, "host_id").value_or("");
    McpPauseWatch watch(engine.sessions().pause_signal(), named, ex);
    const auto deadline = Clock::now() + bound;
    for (;;) {
      // Tried before the first wait, so a host that is already up costs no delay.
      if (co_await engine.resolve_client_and_target(call.arguments)) break;
      // Without a "host_id" the name is empty, and the lookup then serves to notice the global
      // pause.
      if (Clock::now() >= deadline || engine.sessions().triad_for(named).paused) break;
      // The last wait is cut at the deadline: with the default bound, 4,920 ms after the start it
      // lasts 80 ms, not 120.
      co_await watch.wait_until(std::min(Clock::now() + kPollInterval, deadline));
    }
  }

  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  // Refers into resolved, which lives in the coroutine frame and so outlasts the waits below.
  const auto& target = resolved->target;
  const std::string host = client->host_id();

  // Starts as true, so a call without "wait_for" reports "wait_satisfied" as true.
  bool satisfied = true;
  if (wait_for) {
    // Checked after the host is resolved, so with a wrong word and an unreachable host the caller
    // gets the resolution error.
    if (*wait_for != "connected" && *wait_for != "resumed" && *wait_for != "bell") {
      co_return std::unexpected(invalid_argument("wait_for must be 'connected', 'resumed', or 'bell'"));
    }
    McpPauseWatch watch(engine.sessions().pause_signal(), host, ex);
    // A fresh deadline with the full bound: time spent in the loop for 'connected' above is not
    // taken off.
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (*wait_for == "resumed") {
        satisfied = !engine.sessions().triad_for(host).paused;
      } else if (*wait_for == "connected") {
        satisfied = client->is_connected();
      } else {
        const auto terminals = co_await client::list_terminals(*client, target.id);
        // A failed listing counts as no bell and is tried again at the next poll, so it doesn't
        // end the call.
        satisfied = terminals && std::ranges::any_of(*terminals, &proto::records::RemoteTerminalSummary::bell_pending);
      }
      // The condition is tested at least once before the deadline matters. Running out of time is
      // not an error: the answer is still given, with "wait_satisfied" false.
      if (satisfied || Clock::now() >= deadline) break;
      // The human's pause ends any other wait at once; the session state says why.
      if (*wait_for != "resumed" && engine.sessions().triad_for(host).paused) break;
      co_await watch.wait_until(std::min(Clock::now() + kPollInterval, deadline));
    }
  }

  // Read after the wait, so the answer shows a pause or lease end that came during it. Asking for
  // capabilities does not extend the lease.
  const auto [triad, remaining] = engine.sessions().effective_triad_and_lease(host, false);
  const auto& terminal = target.capabilities.terminal;
  co_return acked(object{{"host_id", host},
                         {"host_name", client->host_name()},
                         {"target_id", target.id},
                         {"resolution", boost::json::array{target.resolution.first, target.resolution.second}},
                         {"refresh_rate", target.refresh_rate},
                         {"mode", control_mode_name(triad.mode)},
                         {"mode_lease_remaining_ms", lease_value(remaining)},
                         {"session_state", triad.to_json()},
                         {"known_paths", paths_value(terminal ? terminal->known_paths : std::nullopt)},
                         {"allow_agent_operate", engine.ui_allow_agent_operate()},
                         {"wait_satisfied", satisfied},
                         {"capabilities", json::write_record(target.capabilities)}});
}

// ---- tavo_set_mode -----------------------------------------------------------------------

asio::awaitable<McpToolOutcome> set_mode(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string host = resolved->client->host_id();
  // A missing "mode" becomes an empty text and goes through the same check as a wrong word.
  const auto mode = parse_control_mode(optional_trimmed_str(call.arguments, "mode").value_or(""));
  if (!mode) co_return std::unexpected(mode_argument_error());
  const auto ttl_ms = optional_u64(call.arguments, "ttl_ms");
  const auto fallback = parse_optional_fallback_mode(call.arguments);
  if (!fallback) co_return std::unexpected(fallback.error());
  // The pause, the allow switch and the rule against a fallback of operate are all enforced in
  // there, so this body doesn't test them itself.
  const auto applied = call.engine.sessions().apply_control_mode_and_lease(host, *mode, ttl_ms, *fallback);
  if (!applied) co_return std::unexpected(applied.error());
  // The returned session was read after the lease was set, so it already holds the remaining time
  // and needs no second read.
  co_return acked(object{{"host_id", host},
                         {"mode", control_mode_name(applied->mode)},
                         {"mode_lease_remaining_ms", lease_value(applied->mode_lease_remaining_ms)},
                         {"session_state", applied->to_json()}});
}

// ---- tavo_open_panel ---------------------------------------------------------------------

asio::awaitable<McpToolOutcome> open_panel(McpToolCall& call) {
  const auto* given = object_member(call.arguments, "panel");
  // A missing panel or one that is not a string means "devices". Other text is passed on untrimmed
  // and repeated in the answer.
  const std::string panel = given && given->is_string() ? std::string(given->get_string()) : "devices";
  const auto* host = object_member(call.arguments, "host_id");
  std::optional<std::string_view> host_id;
  // A view into the call's arguments, without a copy. It is used before this body returns, and
  // nothing here suspends in between.
  if (host && host->is_string()) host_id = std::string_view(host->get_string());
  auto opened = call.engine.backend().open_trusted_ui_panel(panel, host_id);
  if (!opened) co_return std::unexpected(McpStructuredError::make("UI_UNAVAILABLE", opened.error(), false, false));
  co_return acked(object{{"panel", panel}, {"detail", std::move(*opened)}});
}

constexpr McpNamedToolBody kDeviceBodies[] = {
    {"tavo_list_devices", list_devices}, {"tavo_connect", connect},   {"tavo_disconnect", disconnect},
    {"tavo_capabilities", capabilities}, {"tavo_set_mode", set_mode}, {"tavo_open_panel", open_panel},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const McpNamedToolBody> device_tool_bodies() { return kDeviceBodies; }

}  // namespace tavo::remote::mcp_core
