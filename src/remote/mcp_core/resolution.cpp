// Which connected host and target a tool call works on, and whether that target lets an
// agent act at all. No engine lock is held across the backend's connect.

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/connected_clients.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

McpStructuredError not_connected(std::string message) {
  return McpStructuredError::make("HOST_NOT_CONNECTED", std::move(message), false, false);
}

constexpr std::string_view kNoHost = "no remote host is currently connected; call tavo_list_devices and tavo_connect";

// Accepts a null client, so callers can pass a lookup's result straight in.
bool client_live(const McpClient& c) { return c && c->is_connected(); }

}  // namespace

McpResult<void> check_target_mcp_scope(const proto::records::RemoteTargetSummary& target,
                                       std::string_view permission) {
  const auto& mcp = target.capabilities.mcp;
  // A target that reports no MCP capabilities at all is treated like one that has them switched
  // off.
  if (!mcp || !mcp->mcp_allowed) {
    return std::unexpected(McpStructuredError::make(
        "MCP_SCOPE_DENIED", "controlled host has not enabled AI MCP control in Security Center", false, false));
  }
  // Stays false for a permission name not listed below, so an unknown name is denied rather than
  // let through.
  bool granted = false;
  if (permission == "terminal_exec") granted = mcp->allow_terminal_exec;
  if (permission == "file_read") granted = mcp->allow_file_read;
  if (permission == "file_write") granted = mcp->allow_file_write;
  if (permission == "screen_capture") granted = mcp->allow_screen_capture;
  if (permission == "gui_input") granted = mcp->allow_gui_input;
  if (granted) return {};
  // Reached only when capture was not granted; an unshared screen then gets its own error in place
  // of the general refusal.
  if (permission == "screen_capture" && mcp->screen_shared == false) return std::unexpected(screen_not_shared_error());
  return std::unexpected(McpStructuredError::make(
      "MCP_SCOPE_DENIED", "controlled host has not granted MCP permission '" + std::string(permission) + "'", false,
      false));
}

boost::asio::awaitable<McpResult<McpResolvedTarget>> McpAdapterEngine::resolve_client_and_target(
    const boost::json::value& arguments) {
  // Read here, before the coroutine below first waits: the caller's arguments need not
  // outlive this call's start.
  return resolve_named(optional_trimmed_str(arguments, "host_id"), optional_trimmed_str(arguments, "target_id"));
}

// Connects and returns a live client, or null on failure; the caller picks the error that fits its
// case. `host_id` is taken by value because the coroutine still needs it after the connect has
// suspended.
boost::asio::awaitable<McpClient> McpAdapterEngine::reconnect_for_resolution(std::string host_id) {
  auto connected = co_await backend_->connect_authorized_device(host_id);
  if (!connected || !client_live(*connected)) co_return nullptr;
  McpClient client = std::move(*connected);
  // Uses the id the client reports, which need not be spelled like the requested one; the audit
  // entry records both.
  sessions_.ui_bump_epoch(client->host_id());
  // The agent did not ask for this connect by name: the log says which host was reached.
  append_audit("mcp_resolution_connect", client->host_id(), boost::json::object{{"requested_host", host_id}});
  co_return client;
}

boost::asio::awaitable<McpResult<McpResolvedTarget>> McpAdapterEngine::resolve_named(
    std::optional<std::string> host_id, std::optional<std::string> target_id) {
  // Keeps the engine alive while the coroutine is suspended in a connect.
  const auto self = shared_from_this();
  McpClient client;
  if (host_id) {
    client = backend_->get_connected_client(*host_id);
    // A named host is reconnected when its client is missing or dead, and no other connected host
    // is tried in its place.
    if (!client_live(client)) {
      client = co_await reconnect_for_resolution(*host_id);
      if (!client) co_return std::unexpected(not_connected("host '" + *host_id + "' is not connected; call tavo_connect first"));
    }
  } else {
    // Three outcomes: an error when several hosts are live, a client when exactly one is, and null
    // when none is, which leads to the last active host.
    auto only = only_connected_client(*backend_);
    if (!only) co_return std::unexpected(std::move(only.error()));
    if (*only) {
      client = std::move(*only);
    } else {
      const auto last = sessions_.last_active_host();  // a copy: no lock across the connect
      if (last) client = co_await reconnect_for_resolution(*last);
      if (!client) co_return std::unexpected(not_connected(std::string(kNoHost)));
    }
  }
  // The connection may have dropped since it was chosen, so one more reconnect is tried. Failing
  // here is SESSION_LOST, marked retryable, unlike HOST_NOT_CONNECTED above. The id is copied
  // first because `client` is overwritten.
  if (!client->is_connected()) {
    const std::string lost = client->host_id();
    client = co_await reconnect_for_resolution(lost);
    if (!client) {
      co_return std::unexpected(
          McpStructuredError::make("SESSION_LOST", "connection to host '" + lost + "' was lost", true, false));
    }
  }
  co_return pick_target(std::move(client), target_id);
}

// Dead clients are filtered out before counting, so one live host beside a dropped one is not
// ambiguous. A null client is a success value meaning that none is live.
McpResult<McpClient> only_connected_client(McpBackendHost& backend) {
  std::vector<McpClient> connected;
  for (auto& c : backend.list_connected_clients()) {
    if (client_live(c)) connected.push_back(std::move(c));
  }
  if (connected.size() > 1) {
    return std::unexpected(McpStructuredError::make(
        "AMBIGUOUS_HOST", "multiple hosts are connected; specify 'host_id' explicitly", false, false));
  }
  return connected.empty() ? nullptr : std::move(connected.front());
}

// For a caller that already holds a client: applies the same target choice as resolve_named,
// without connecting. `client` must not be null.
McpResult<McpResolvedTarget> McpAdapterEngine::finish_resolving_target(McpClient client,
                                                                       const boost::json::value& arguments) {
  return pick_target(std::move(client), optional_trimmed_str(arguments, "target_id"));
}

McpResult<McpResolvedTarget> McpAdapterEngine::pick_target(McpClient client,
                                                           const std::optional<std::string>& target_id) {
  const std::string host = client->host_id();
  // Happens before the target is looked up, so the host is marked even when the call then fails
  // with TARGET_NOT_FOUND.
  sessions_.mark_host_bound(host);
  auto targets = client->cached_targets();
  // Without a target id the first listed target is used; begin() is not dereferenced until the
  // empty list has been ruled out.
  auto chosen = targets.begin();
  if (target_id) {
    chosen = std::ranges::find(targets, *target_id, &proto::records::RemoteTargetSummary::id);
    if (chosen == targets.end()) {
      return std::unexpected(McpStructuredError::make(
          "TARGET_NOT_FOUND", "target '" + *target_id + "' not found on host '" + host + "'", false, false));
    }
  } else if (targets.empty()) {
    return std::unexpected(
        McpStructuredError::make("TARGET_NOT_FOUND", "host '" + host + "' exposed zero targets", false, false));
  }
  // Has to precede the return, which moves `*chosen` away while its id and resolution are still
  // read here. The callback lets the snapshot store raise this host's epoch.
  snapshots_.remember_listed_size(host, chosen->id, chosen->resolution, [&] { sessions_.ui_bump_epoch(host); });
  return McpResolvedTarget{std::move(client), std::move(*chosen)};
}

}  // namespace tavo::remote::mcp_core
