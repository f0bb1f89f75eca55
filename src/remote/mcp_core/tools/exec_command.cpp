// tavo_exec_command: one command on the host, without a terminal, in background or operate
// mode or with a single call's lease. The request goes out on the agent's behalf, so the
// host's own agent switches decide as well; the human's pause ends the wait for it at once
// (the command may run on, since a request sent cannot be taken back).

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace exec_command {
namespace {

namespace asio = boost::asio;
namespace pm = proto::messages;
using boost::json::value;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinOutput = 1'024;
constexpr std::uint64_t kMaxOutput = 2'097'152;

constexpr std::string_view kLeaseModes[] = {"background", "operate"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("command").required(),
    arg::texts("args", "Optional argv array; bypasses shell quoting when shell is omitted"),
    arg::text("stdin", "Optional UTF-8 stdin payload piped to the process"),
    arg::text("stdin_script", "Alias for stdin"),
    arg::text_map("env"),
    arg::text("shell"),
    arg::text("cwd"),
    arg::integer("timeout_ms", 100, 300'000),
    arg::integer("max_output_bytes", 1'024, 2'097'152),
    arg::choice("lease_mode", kLeaseModes, "Optional single-call temporary mode elevation"),
};

McpResult<pm::req::ExecCommand> read_request(const McpArgs& args) {
  pm::req::ExecCommand r;
  const auto command = args.text("command");
  const std::string_view trimmed = command ? trim_white_space(*command) : std::string_view{};
  if (trimmed.empty()) return std::unexpected(invalid_argument("command must be a non-empty string"));
  r.command = std::string(trimmed);
  auto list = args.texts("args");
  if (!list) return std::unexpected(std::move(list.error()));
  r.args = std::move(*list);
  // A present "stdin" wins whatever its type.
  r.stdin_text = copied(args.text(args.preferred("stdin", "stdin_script")));
  auto env = args.text_map("env");
  if (!env) return std::unexpected(std::move(env.error()));
  r.env = std::move(*env);
  r.shell = copied(args.text("shell"));
  r.cwd = copied(args.text("cwd"));
  r.timeout_ms = args.whole("timeout_ms");
  if (const auto cap = args.whole("max_output_bytes")) {
    r.max_output_bytes = static_cast<std::uint32_t>(std::clamp(*cap, kMinOutput, kMaxOutput));
  }
  r.mcp_origin = true;
  return r;
}

template <class T>
struct Pending {
  std::mutex mu;
  std::optional<T> result;
  WakeRelay relay;
};

template <class T>
asio::awaitable<void> finish_into(std::shared_ptr<Pending<T>> pending, McpClient client, asio::awaitable<T> work) {
  T result = co_await std::move(work);
  client.reset();  // held until the work that uses it has ended
  {
    std::lock_guard lock(pending->mu);
    pending->result = std::move(result);
  }
  pending->relay.poke();
}

// Runs `work` (which uses `client`) to its end, unless the human pauses the host first:
// then none at once, and the work runs on by itself (a request sent cannot be taken back).
// `bound`: the work's own limit, after which it has surely ended (none then as well).
template <class T>
asio::awaitable<std::optional<T>> unless_paused(McpControlSessions& sessions, const std::string& host, McpClient client,
                                                asio::awaitable<T> work, std::chrono::seconds bound) {
  const auto ex = co_await asio::this_coro::executor;
  McpPauseWatch watch(sessions.pause_signal(), host, ex);
  auto pending = std::make_shared<Pending<T>>();
  pending->relay.attach(watch.waker());
  asio::co_spawn(ex, finish_into(pending, std::move(client), std::move(work)), asio::detached);
  const auto deadline = Clock::now() + bound;
  std::optional<T> out;
  for (;;) {
    {
      std::lock_guard lock(pending->mu);
      if (pending->result) {
        out = std::move(pending->result);
        break;
      }
    }
    if (sessions.triad_for(host).paused || Clock::now() >= deadline) break;
    co_await watch.wait_until(deadline);
  }
  pending->relay.detach();
  co_return out;
}

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpClient client = call.client();
  const std::string& host = call.host();
  auto request = read_request(call.args);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->target_id = call.target().id;

  const auto bound = std::chrono::seconds(client::exec_command_timeout_secs(request->timeout_ms) + 5);
  const auto sent = Clock::now();
  auto outcome = co_await unless_paused(call.sessions, host, client,
                                        client::exec_command_ext(*client, std::move(*request)), bound);
  // The command was sent: it may run on the host whatever happens here.
  if (!outcome) {
    co_return std::unexpected(call.sessions.triad_for(host).paused
                                  ? paused_error(true)
                                  : McpStructuredError::from_backend_err("remote RPC timed out", true));
  }
  if (!*outcome) co_return std::unexpected(host_request_error(client->host_platform(), outcome->error(), true));
  const std::uint64_t ipc = whole_ms_since(sent);
  const client::CommandOutcome& o = **outcome;
  co_return tool_ok(boost::json::object{{"exit_code", o.exit_code ? value(*o.exit_code) : value(nullptr)},
                                        {"timed_out", o.timed_out},
                                        {"stdout", o.stdout_text},
                                        {"stderr", o.stderr_text},
                                        {"truncated", o.truncated},
                                        {"duration_ms", o.duration_ms},
                                        {"timing_ms", call.timing_ms(ipc, o.duration_ms, 0)}});
}

}  // namespace
}  // namespace exec_command

extern const McpTool exec_command_tool{
    .name = "tavo_exec_command",
    .description =
        "Executes a non-interactive command on the remote host (allowed in 'background' and 'operate', or "
        "via single-call 'lease_mode') with optional argv 'args', UTF-8 'stdin', and 'env', returning "
        "exit_code, stdout, stderr, and timing_ms.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = exec_command::kArgs,
    .resolves_host = true,
    .gate = McpGate::call_lease,
    .scope = "terminal_exec",
    .body = exec_command::run,
};

}  // namespace tavo::remote::mcp_core::tools
