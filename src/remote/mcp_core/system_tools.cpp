// The tools of one family: system state and actions, clipboard, UI tree, UI waits and
// semantic actions. Whatever the host says (telemetry, clipboard, UI texts) goes only into
// the result's own fields; none of it chooses a tool, an argument or a host.

#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

constexpr std::size_t kMaxClipboardReadBytes = 128 * 1024;
constexpr std::size_t kMaxClipboardWriteBytes = 64 * 1024;

McpToolOutcome acked(object result) {
  result["ok"] = true;
  return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

McpStructuredError unsupported(std::string message) {
  return McpStructuredError::make("CAPABILITY_UNSUPPORTED", std::move(message), false, false);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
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
  if (auto free = call.engine.require_not_paused(host); !free) co_return std::unexpected(std::move(free.error()));
  auto telemetry = co_await client::get_system_telemetry(*client, target.id);
  if (!telemetry) co_return std::unexpected(McpStructuredError::from_backend_err(telemetry.error(), false));
  const auto [triad, remaining] = call.engine.effective_triad_and_lease(host, false);
  const auto& terminal = target.capabilities.terminal;
  const auto& paths = terminal ? terminal->known_paths : std::nullopt;
  co_return acked(object{{"host_id", host},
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
  if (auto free = call.engine.require_not_paused(client->host_id()); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  if (auto ok = check_clipboard_target(resolved->target, "screen_capture"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto text = co_await client::get_clipboard(*client, resolved->target.id, true);
  if (!text) co_return std::unexpected(McpStructuredError::from_backend_err(text.error(), false));
  const std::string_view kept = utf8_prefix(*text, kMaxClipboardReadBytes);
  co_return acked(object{{"text", kept}, {"truncated", kept.size() < text->size()}});
}

asio::awaitable<McpToolOutcome> clipboard_set(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  if (auto operate = call.engine.require_operate_mode(client->host_id()); !operate) {
    co_return std::unexpected(std::move(operate.error()));
  }
  if (auto ok = check_clipboard_target(resolved->target, "gui_input"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const auto text = required_str(call.arguments, "text");
  if (!text) co_return std::unexpected(text.error());
  if (text->size() > kMaxClipboardWriteBytes) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "clipboard write exceeds " + std::to_string(kMaxClipboardWriteBytes / 1024) + " KiB limit",
        false, false));
  }
  const std::size_t chars = count_chars(*text);
  auto written = co_await client::set_clipboard(*client, resolved->target.id, std::string(*text), true);
  if (!written) co_return std::unexpected(McpStructuredError::from_backend_err(written.error(), true));
  co_return acked(object{{"chars", chars}});
}

constexpr McpNamedToolBody kBodies[] = {
    {"tavo_system_state", system_state},
    {"tavo_clipboard_get", clipboard_get},
    {"tavo_clipboard_set", clipboard_set},
};

}  // namespace

std::span<const McpNamedToolBody> system_tool_bodies() { return kBodies; }

}  // namespace tavo::remote::mcp_core
