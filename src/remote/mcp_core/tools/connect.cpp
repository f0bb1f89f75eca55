// tavo_connect: connects a device that is already paired or authorized, never with
// credentials from the agent, binds it and optionally sets its control mode and lease.
// The connection stays up whatever fails after it was made.

#include "json/writer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/session_fields.hpp"

namespace tavo::remote::mcp_core::tools {
namespace connect {
namespace {

using boost::json::value;

constexpr McpArg kArgs[] = {
    arg::text("host_id", "Device host_id from tavo_list_devices").required(),
    arg::text("addr").unlisted(),  // read when the call has no "host_id" at all; the schema does not offer it
    arg::choice("mode", kControlModes),
    arg::integer("ttl_ms", 100, 86'400'000),
    arg::choice("fallback_mode", kFallbackModes),
};

std::string_view transport_kind(const client::TrpRemoteClient& c) {
  if (!c.via_relay()) return "direct_p2p";
  return c.relay_kind() == 2 ? "self_hosted_relay" : "official_relay";
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  auto& sessions = call.sessions;
  // A present "host_id" of any type wins over "addr".
  const auto reference = args.trimmed(args.preferred("host_id", "addr"));
  if (!reference) co_return std::unexpected(invalid_argument("tavo_connect requires 'host_id'"));
  std::optional<McpControlMode> mode;
  if (const auto text = args.trimmed("mode")) {
    mode = parse_control_mode(*text);
    if (!mode) co_return std::unexpected(mode_argument_error());
  }
  const auto fallback = parse_optional_fallback_mode(args.text("fallback_mode"));
  if (!fallback) co_return std::unexpected(fallback.error());
  const auto ttl_ms = args.whole("ttl_ms");
  if (auto free = sessions.require_not_paused(*reference); !free) co_return std::unexpected(std::move(free.error()));
  if (mode && *mode != McpControlMode::view && !sessions.ui_allow_agent_operate()) {
    co_return std::unexpected(McpStructuredError::make(
        "PERM_VIEW_ONLY",
        "human user locked this controller to View-Only mode in TaVo Remote settings; agent cannot connect in "
        "background or operate mode",
        false, false));
  }

  auto connected = co_await call.backend.connect_authorized_device(*reference);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const McpClient client = std::move(*connected);
  const std::string host = client->host_id();
  if (auto free = sessions.require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));
  sessions.ui_bump_epoch(host);
  sessions.mark_host_bound(host);
  if (mode) {
    if (auto applied = sessions.apply_control_mode_and_lease(host, *mode, ttl_ms, *fallback); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  const auto [triad, remaining] = sessions.effective_triad_and_lease(host, false);
  const auto targets = client->cached_targets();
  boost::json::array listed;
  for (const auto& t : targets) listed.push_back(json::write_record(t));
  const std::string& key = client->host_identity_key();
  co_return tool_ok(boost::json::object{{"host_id", host},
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

}  // namespace
}  // namespace connect

extern const McpTool connect_tool{
    .name = "tavo_connect",
    .description =
        "Connects to an already-paired/authorized remote device by host_id with optional control mode "
        "('view'|'background'|'operate') and sliding lease ('ttl_ms'). Never accepts PINs or passwords; if "
        "authentication is needed, returns CREDENTIAL_REQUIRED, whose message says how the user provides it.",
    .hints = {.open_world = true},
    .classes = {.audited = true},
    .args = connect::kArgs,
    .body = connect::run,
};

}  // namespace tavo::remote::mcp_core::tools
