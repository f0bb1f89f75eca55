// tavo_term_read: an attached terminal's output as text without escapes: what is new since
// the last read, the whole retained output, or the screen grid a terminal model draws from
// it ("screen_snapshot"), after an optional wait for more.

#include <algorithm>

#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_read {
namespace {

using boost::json::value;

constexpr std::uint64_t kDefaultWaitMs = 120;
constexpr std::uint64_t kDefaultScrollback = 40;
constexpr std::uint64_t kMaxScrollback = 500;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("term_id").required(),
    arg::flag("incremental"),
    arg::flag("screen_snapshot"),
    arg::integer("scrollback_lines", 0, 500),
    arg::integer("wait_ms", 0, 5'000),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const bool snapshot = args.flag("screen_snapshot") == true;
  const auto scrollback = std::min(args.whole("scrollback_lines").value_or(kDefaultScrollback), kMaxScrollback);
  const bool incremental = args.flag("incremental").value_or(!snapshot);
  const std::uint64_t wait_ms = wait_arg(args, kDefaultWaitMs);
  const McpTermReadMode mode = snapshot      ? McpTermReadMode::vt_snapshot
                               : incremental ? McpTermReadMode::incremental
                                             : McpTermReadMode::full_ring;
  const auto term_id = args.required_text("term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const std::string term(*term_id);
  const auto num = co_await ensure_mcp_term_attached(call.terminals, call.client(), call.target().id, term);
  if (!num) co_return std::unexpected(std::move(num.error()));
  if (wait_ms > 0 && !co_await sleep_unless_paused(call.sessions, call.host(), wait_ms)) {
    co_return std::unexpected(paused_error(false));
  }
  const client::TerminalDrain drained = client::drain_terminal_output(*call.client(), *num);
  McpTermRead read =
      call.terminals.absorb_and_read(call.host(), term, drained.bytes, exit_notice(drained), mode, scrollback);
  value exited = nullptr;
  if (read.exited) {
    exited =
        boost::json::object{{"exit_code", read.exited->exit_code ? value(*read.exited->exit_code) : value(nullptr)},
                            {"reason", read.exited->reason}};
  }
  static constexpr std::string_view kModeNames[] = {"incremental", "full_ring", "vt_snapshot"};
  co_return tool_ok(
      boost::json::object{{"term_id", term},
                          {"mode", kModeNames[static_cast<int>(mode)]},
                          {"text", std::move(read.text)},
                          {"latest_offset", drained.has_output ? value(drained.end_offset) : value(nullptr)},
                          {"exited", std::move(exited)}});
}

}  // namespace
}  // namespace term_read

extern const McpTool term_read_tool{
    .name = "tavo_term_read",
    .description =
        "Reads ANSI-stripped plain text or clean headless VT screen grid ('screen_snapshot': true) from a "
        "remote PTY session.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = term_read::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .scope = "terminal_exec",
    .body = term_read::run,
};

}  // namespace tavo::remote::mcp_core::tools
