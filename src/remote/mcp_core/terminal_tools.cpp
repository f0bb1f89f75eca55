// The tools of one family: one-shot commands and the terminals of a host. Every request
// goes out on the agent's behalf (`mcp_origin`), so the host's own agent switches decide
// as well. Waits for output or for a command end at once when the human pauses the host.

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "json/writer.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/tool_bodies.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::mcp_core {
namespace {

std::optional<std::string_view> terminal_lease_mode_of(const boost::json::value& arguments) {
  const auto* v = object_member(arguments, "lease_mode");
  return v && v->is_string() ? std::optional<std::string_view>(v->get_string()) : std::nullopt;
}
namespace terminal_bodies {

namespace asio = boost::asio;
namespace pm = proto::messages;
using boost::json::object;
using boost::json::value;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinExecOutput = 1'024;
constexpr std::uint64_t kMaxExecOutput = 2'097'152;
constexpr std::size_t kMaxTermInput = 16'384;
constexpr std::uint64_t kMaxTermWaitMs = 5'000;
constexpr std::uint64_t kDefaultReadWaitMs = 120;
constexpr std::uint64_t kDefaultScrollback = 40;
constexpr std::uint64_t kMaxScrollback = 500;

McpToolOutcome done(object result, IdemDeliveryState delivery) {
  result["ok"] = true;
  return McpToolSuccess{value(std::move(result)), delivery};
}

object timing(const McpToolCall& call, std::uint64_t ipc, std::uint64_t inject, std::uint64_t settle) {
  return object{{"validate", call.validate_ms},
                {"ipc", ipc},
                {"inject", inject},
                {"settle", settle},
                {"total", whole_ms_since(call.started)}};
}

// A string argument as sent (not trimmed); anything else counts as absent.
std::optional<std::string> string_arg(const value& args, std::string_view key) {
  const value* v = object_member(args, key);
  return v && v->is_string() ? std::optional<std::string>(v->get_string()) : std::nullopt;
}

std::optional<bool> bool_arg(const value& args, std::string_view key) {
  const value* v = object_member(args, key);
  return v && v->is_bool() ? std::optional<bool>(v->get_bool()) : std::nullopt;
}

McpStructuredError paused_error(bool dirty) {
  return McpStructuredError::make("PAUSED_BY_HUMAN", "human user paused AI access on this host", false, dirty);
}

boost::json::array summaries(const std::vector<proto::records::RemoteTerminalSummary>& sessions) {
  boost::json::array out;
  for (const auto& s : sessions) out.push_back(json::write_record(s));
  return out;
}

// ---- Waiting while the human may pause ---------------------------------------------------

// Sleeps `ms`; false when the human paused the host (or all hosts) before it was over.
asio::awaitable<bool> sleep_unless_paused(McpAdapterEngine& engine, const std::string& host, std::uint64_t ms) {
  McpPauseWatch watch(engine.sessions().pause_signal(), host, co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (engine.sessions().triad_for(host).paused) co_return false;
    if (Clock::now() >= deadline) co_return true;
    co_await watch.wait_until(deadline);
  }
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
asio::awaitable<std::optional<T>> unless_paused(McpAdapterEngine& engine, const std::string& host, McpClient client,
                                                asio::awaitable<T> work, std::chrono::seconds bound) {
  const auto ex = co_await asio::this_coro::executor;
  McpPauseWatch watch(engine.sessions().pause_signal(), host, ex);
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
    if (engine.sessions().triad_for(host).paused || Clock::now() >= deadline) break;
    co_await watch.wait_until(deadline);
  }
  pending->relay.detach();
  co_return out;
}

// ---- tavo_exec_command -------------------------------------------------------------------

McpResult<pm::req::ExecCommand> read_exec_request(const value& args) {
  pm::req::ExecCommand r;
  const auto command = string_arg(args, "command");
  const std::string_view trimmed = command ? trim_white_space(*command) : std::string_view{};
  if (trimmed.empty()) return std::unexpected(invalid_argument("command must be a non-empty string"));
  r.command = std::string(trimmed);
  auto list = parse_optional_string_vec(args, "args");
  if (!list) return std::unexpected(std::move(list.error()));
  r.args = std::move(*list);
  // A present "stdin" wins whatever its type.
  r.stdin_text = string_arg(args, object_member(args, "stdin") ? "stdin" : "stdin_script");
  auto env = parse_optional_env_map(args, "env");
  if (!env) return std::unexpected(std::move(env.error()));
  r.env = std::move(*env);
  r.shell = string_arg(args, "shell");
  r.cwd = string_arg(args, "cwd");
  r.timeout_ms = optional_u64(args, "timeout_ms");
  if (const auto cap = optional_u64(args, "max_output_bytes")) {
    r.max_output_bytes = static_cast<std::uint32_t>(std::clamp(*cap, kMinExecOutput, kMaxExecOutput));
  }
  r.mcp_origin = true;
  return r;
}

asio::awaitable<McpToolOutcome> exec_command(McpToolCall& call) {
  auto& engine = call.engine;
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  const std::string host = client->host_id();
  if (auto m =
          engine.sessions().require_background_or_operate_with_call_lease(host, terminal_lease_mode_of(call.arguments));
      !m) {
    co_return std::unexpected(std::move(m.error()));
  }
  if (auto s = check_target_mcp_scope(resolved->target, "terminal_exec"); !s) co_return std::unexpected(s.error());
  auto request = read_exec_request(call.arguments);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->target_id = resolved->target.id;

  const auto bound = std::chrono::seconds(client::exec_command_timeout_secs(request->timeout_ms) + 5);
  const auto sent = Clock::now();
  auto outcome = co_await unless_paused(engine, host, client, client::exec_command_ext(*client, std::move(*request)),
                                        bound);
  // The command was sent: it may run on the host whatever happens here.
  if (!outcome) {
    co_return std::unexpected(engine.sessions().triad_for(host).paused
                                  ? paused_error(true)
                                  : McpStructuredError::from_backend_err("remote RPC timed out", true));
  }
  if (!*outcome) co_return std::unexpected(host_request_error(client->host_platform(), outcome->error(), true));
  const std::uint64_t ipc = whole_ms_since(sent);
  const client::CommandOutcome& o = **outcome;
  co_return done(object{{"exit_code", o.exit_code ? value(*o.exit_code) : value(nullptr)},
                        {"timed_out", o.timed_out},
                        {"stdout", o.stdout_text},
                        {"stderr", o.stderr_text},
                        {"truncated", o.truncated},
                        {"duration_ms", o.duration_ms},
                        {"timing_ms", timing(call, ipc, o.duration_ms, 0)}},
                 IdemDeliveryState::Acked);
}

// ---- The attach step ---------------------------------------------------------------------

// The terminal number of `term_id` on `client`: the view's while it was attached on this
// very client, else from a fresh attach (which replaces the view, and whose replay the
// next incremental read returns).
asio::awaitable<McpResult<std::uint16_t>> ensure_mcp_term_attached(McpAdapterEngine& engine, const McpClient& client,
                                                                   const std::string& target_id,
                                                                   const std::string& term_id) {
  auto& views = engine.terminal_views();
  const std::string& host = client->host_id();
  if (const auto known = views.term_num_on(host, term_id, client)) co_return *known;
  auto attached = co_await client::attach_terminal(*client, target_id, term_id, 0, 0, std::nullopt, true);
  if (!attached) co_return std::unexpected(host_request_error(client->host_platform(), attached.error(), false));
  views.attach(host, term_id, client, attached->term_num, std::max<std::uint16_t>(attached->summary.cols, 20),
               std::max<std::uint16_t>(attached->summary.rows, 6), attached->snapshot);
  co_return attached->term_num;
}

// What every terminal tool but the list starts with: the host and target, the mode check
// (`operating`: background or operate, else only not paused) and the terminal scope.
asio::awaitable<McpResult<McpResolvedTarget>> checked_terminal_call(McpToolCall& call, bool operating) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return resolved;
  const std::string& host = resolved->client->host_id();
  auto mode = operating ? call.engine.sessions().require_background_or_operate_mode(host)
                        : call.engine.sessions().require_not_paused(host);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (auto s = check_target_mcp_scope(resolved->target, "terminal_exec"); !s) co_return std::unexpected(s.error());
  co_return resolved;
}

// A terminal tool's resolution, checks, "term_id", further arguments (`read_more`, which
// may fail) and terminal number, in that order.
struct TermCall {
  McpClient client;
  std::string host;
  std::string target_id;
  std::string term_id;
  std::uint16_t term_num = 0;
};

template <class ReadMore>
asio::awaitable<McpResult<TermCall>> attached_terminal_call(McpToolCall& call, bool operating, ReadMore read_more) {
  auto resolved = co_await checked_terminal_call(call, operating);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const auto term_id = required_str(call.arguments, "term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  if (auto more = read_more(); !more) co_return std::unexpected(std::move(more.error()));
  TermCall t{resolved->client, resolved->client->host_id(), resolved->target.id, std::string(*term_id), 0};
  auto num = co_await ensure_mcp_term_attached(call.engine, t.client, t.target_id, t.term_id);
  if (!num) co_return std::unexpected(std::move(num.error()));
  t.term_num = *num;
  co_return t;
}

McpResult<void> no_more_arguments() { return {}; }

std::uint64_t wait_arg(const value& args, std::uint64_t fallback) {
  return std::min(optional_u64(args, "wait_ms").value_or(fallback), kMaxTermWaitMs);
}

std::optional<McpTermExit> exit_notice(const client::TerminalDrain& drained) {
  if (!drained.exit) return std::nullopt;
  return McpTermExit{drained.exit->first, drained.exit->second};
}

// ---- tavo_term_list ----------------------------------------------------------------------

asio::awaitable<McpToolOutcome> term_list(McpToolCall& call) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (auto m = call.engine.sessions().require_not_paused(resolved->client->host_id()); !m) {
    co_return std::unexpected(std::move(m.error()));
  }
  auto sessions = co_await client::list_terminals(*resolved->client, resolved->target.id);
  if (!sessions) {
    co_return std::unexpected(host_request_error(resolved->client->host_platform(), sessions.error(), false));
  }
  co_return done(object{{"sessions", summaries(*sessions)}}, IdemDeliveryState::Acked);
}

// ---- tavo_term_open ----------------------------------------------------------------------

// The host's answer to an open with environment variables, read as the client reads it.
asio::awaitable<McpResult<client::TerminalAttachment>> open_with_env(client::TrpRemoteClient& c,
                                                                     pm::req::OpenTerminal open) {
  auto reply = co_await c.call_rpc(pm::TrpRpcRequest(std::move(open)), 15);
  if (!reply) co_return std::unexpected(host_request_error(c.host_platform(), reply.error(), false));
  auto* attached = std::get_if<pm::evt::TerminalAttached>(&*reply);
  if (!attached) {
    co_return std::unexpected(McpStructuredError::make(
        "EXECUTION_FAILED", "unexpected open_terminal reply: " + pm::event_text_form(*reply), false, false));
  }
  client::TerminalAttachment out;
  if (auto bytes = ws::base64_decode(attached->payload_base64)) out.snapshot = std::move(*bytes);
  out.summary = std::move(attached->summary);
  out.hydrate_mode = std::move(attached->hydrate_mode);
  out.term_num = attached->term_num;
  co_return out;
}

asio::awaitable<McpToolOutcome> term_open(McpToolCall& call) {
  auto resolved = co_await checked_terminal_call(call, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const value& args = call.arguments;
  pm::req::OpenTerminal open;
  open.target_id = resolved->target.id;
  open.custom_title = string_arg(args, object_member(args, "title") ? "title" : "custom_title");
  open.shell = string_arg(args, "shell");
  open.cwd = string_arg(args, "cwd");
  auto env = parse_optional_env_map(args, "env");
  if (!env) co_return std::unexpected(std::move(env.error()));
  open.env = std::move(*env);
  const client::TerminalSize size =
      client::held_terminal_size(optional_u64(args, "cols").value_or(120), optional_u64(args, "rows").value_or(36));
  open.cols = size.cols;
  open.rows = size.rows;
  open.persistent = bool_arg(args, "persistent").value_or(true);
  open.mcp_origin = true;

  const McpClient& c = resolved->client;
  McpResult<client::TerminalAttachment> opened;
  if (open.env.empty()) {
    auto plain = co_await client::open_terminal(*c, open.target_id, open.custom_title, open.shell, open.cwd, open.cols,
                                                open.rows, open.persistent, true);
    if (!plain) co_return std::unexpected(host_request_error(c->host_platform(), plain.error(), false));
    opened = std::move(*plain);
  } else {
    opened = co_await open_with_env(*c, std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  call.engine.terminal_views().attach(c->host_id(), opened->summary.term_id, c, opened->term_num, size.cols,
                                      size.rows, opened->snapshot);
  co_return done(object{{"session", json::write_record(opened->summary)}, {"hydrate_mode", opened->hydrate_mode}},
                 IdemDeliveryState::Acked);
}

// ---- tavo_term_write ---------------------------------------------------------------------

asio::awaitable<McpToolOutcome> term_write(McpToolCall& call) {
  const value& args = call.arguments;
  std::string_view input;
  auto t = co_await attached_terminal_call(call, true, [&]() -> McpResult<void> {
    auto given = required_str(args, "input");
    if (!given) return std::unexpected(given.error());
    if (given->size() > kMaxTermInput) {
      return std::unexpected(McpStructuredError::make(
          "MESSAGE_TOO_LARGE", "terminal input exceeds " + std::to_string(kMaxTermInput / 1024) + " KiB cap", false,
          false));
    }
    input = *given;
    return {};
  });
  if (!t) co_return std::unexpected(std::move(t.error()));
  const std::uint64_t wait_ms = wait_arg(args, 0);

  const auto sent = Clock::now();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  if (auto ok = client::send_terminal_input(*t->client, t->term_num, bytes); !ok) {
    co_return std::unexpected(McpStructuredError::from_backend_err(ok.error(), true));
  }
  const std::uint64_t ipc = whole_ms_since(sent);
  std::string observed;
  if (wait_ms > 0) {
    if (!co_await sleep_unless_paused(call.engine, t->host, wait_ms)) co_return std::unexpected(paused_error(true));
    const client::TerminalDrain drained = client::drain_terminal_output(*t->client, t->term_num);
    // An exit notice stays in the view for the next read.
    if (drained.has_output || drained.exit) {
      observed = call.engine.terminal_views()
                     .absorb_and_take(t->host, t->term_id, drained.bytes, exit_notice(drained))
                     .value_or("");
    }
  }
  co_return done(object{{"term_id", t->term_id},
                        {"bytes_written", input.size()},
                        {"confirmation", idem_state_json_text(IdemDeliveryState::Delivered)},
                        {"observed_change", !observed.empty()},
                        {"observed_output", observed},
                        {"timing_ms", timing(call, ipc, ipc, wait_ms)}},
                 IdemDeliveryState::Delivered);
}

// ---- tavo_term_read ----------------------------------------------------------------------

asio::awaitable<McpToolOutcome> term_read(McpToolCall& call) {
  const value& args = call.arguments;
  const bool snapshot = bool_arg(args, "screen_snapshot") == true;
  const auto scrollback = std::min(optional_u64(args, "scrollback_lines").value_or(kDefaultScrollback), kMaxScrollback);
  const bool incremental = bool_arg(args, "incremental").value_or(!snapshot);
  const std::uint64_t wait_ms = wait_arg(args, kDefaultReadWaitMs);
  const McpTermReadMode mode = snapshot      ? McpTermReadMode::vt_snapshot
                               : incremental ? McpTermReadMode::incremental
                                             : McpTermReadMode::full_ring;
  auto t = co_await attached_terminal_call(call, false, no_more_arguments);
  if (!t) co_return std::unexpected(std::move(t.error()));
  if (wait_ms > 0 && !co_await sleep_unless_paused(call.engine, t->host, wait_ms)) {
    co_return std::unexpected(paused_error(false));
  }
  const client::TerminalDrain drained = client::drain_terminal_output(*t->client, t->term_num);
  McpTermRead read = call.engine.terminal_views().absorb_and_read(t->host, t->term_id, drained.bytes,
                                                                  exit_notice(drained), mode, scrollback);
  value exited = nullptr;
  if (read.exited) {
    exited = object{{"exit_code", read.exited->exit_code ? value(*read.exited->exit_code) : value(nullptr)},
                    {"reason", read.exited->reason}};
  }
  static constexpr std::string_view kModeNames[] = {"incremental", "full_ring", "vt_snapshot"};
  co_return done(object{{"term_id", t->term_id},
                        {"mode", kModeNames[static_cast<int>(mode)]},
                        {"text", std::move(read.text)},
                        {"latest_offset", drained.has_output ? value(drained.end_offset) : value(nullptr)},
                        {"exited", std::move(exited)}},
                 IdemDeliveryState::Acked);
}

// ---- tavo_term_signal --------------------------------------------------------------------

bool is_eof_name(std::string_view name) {
  return name.size() == 3 && std::ranges::equal(name, std::string_view("eof"), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

asio::awaitable<McpToolOutcome> term_signal(McpToolCall& call) {
  std::string_view name;
  auto t = co_await attached_terminal_call(call, true, [&]() -> McpResult<void> {
    auto given = required_str(call.arguments, "signal");
    if (!given) return std::unexpected(given.error());
    name = *given;
    return {};
  });
  if (!t) co_return std::unexpected(std::move(t.error()));
  Result<void> sent;
  if (is_eof_name(name)) {
    constexpr std::uint8_t kEndOfTransmission[] = {0x04};
    sent = client::send_terminal_input(*t->client, t->term_num, kEndOfTransmission);
  } else if (const auto code = proto::wire::term_signal_code_from_name(name)) {
    sent = client::send_terminal_signal(*t->client, t->term_num, *code);
  } else {
    co_return std::unexpected(invalid_argument("unsupported signal '" + std::string(name) + "'"));
  }
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return done(object{{"term_id", t->term_id}, {"signal", name}}, IdemDeliveryState::Delivered);
}

// ---- tavo_term_resize --------------------------------------------------------------------

asio::awaitable<McpToolOutcome> term_resize(McpToolCall& call) {
  std::uint64_t cols = 0, rows = 0;
  auto t = co_await attached_terminal_call(call, true, [&]() -> McpResult<void> {
    const auto c = optional_u64(call.arguments, "cols");
    if (!c) return std::unexpected(invalid_argument("tavo_term_resize requires integer 'cols' (20..=400)"));
    const auto r = optional_u64(call.arguments, "rows");
    if (!r) return std::unexpected(invalid_argument("tavo_term_resize requires integer 'rows' (6..=200)"));
    cols = *c;
    rows = *r;
    if (cols < 20 || cols > 400 || rows < 6 || rows > 200) {
      return std::unexpected(invalid_argument("cols (" + std::to_string(cols) + ") must be 20..=400 and rows (" +
                                              std::to_string(rows) + ") must be 6..=200"));
    }
    return {};
  });
  if (!t) co_return std::unexpected(std::move(t.error()));
  const auto c16 = static_cast<std::uint16_t>(cols), r16 = static_cast<std::uint16_t>(rows);
  if (auto sent = client::send_terminal_resize(*t->client, t->term_num, c16, r16, 0, 0); !sent) {
    co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  }
  call.engine.terminal_views().resize(t->host, t->term_id, c16, r16);
  co_return done(object{{"term_id", t->term_id}, {"cols", cols}, {"rows", rows}}, IdemDeliveryState::Delivered);
}

// ---- tavo_term_close ---------------------------------------------------------------------

asio::awaitable<McpToolOutcome> term_close(McpToolCall& call) {
  auto resolved = co_await checked_terminal_call(call, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const auto term_id = required_str(call.arguments, "term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const bool force_kill = bool_arg(call.arguments, "force_kill").value_or(true);
  auto remaining =
      co_await client::close_terminal(*resolved->client, resolved->target.id, std::string(*term_id), force_kill);
  if (!remaining) {
    co_return std::unexpected(host_request_error(resolved->client->host_platform(), remaining.error(), true));
  }
  call.engine.terminal_views().remove(resolved->client->host_id(), *term_id);
  co_return done(object{{"closed_term_id", *term_id}, {"remaining_sessions", summaries(*remaining)}},
                 IdemDeliveryState::Acked);
}

constexpr McpNamedToolBody kTerminalBodies[] = {
    {"tavo_exec_command", exec_command}, {"tavo_term_list", term_list},     {"tavo_term_open", term_open},
    {"tavo_term_write", term_write},     {"tavo_term_read", term_read},     {"tavo_term_signal", term_signal},
    {"tavo_term_resize", term_resize},   {"tavo_term_close", term_close},
};

}  // namespace terminal_bodies
}  // namespace

std::span<const McpNamedToolBody> terminal_tool_bodies() { return terminal_bodies::kTerminalBodies; }

}  // namespace tavo::remote::mcp_core
