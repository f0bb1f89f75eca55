#include "remote/mcp_core/engine.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "diag/diag_log.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/migrate_lock.hpp"

namespace tavo::remote::mcp_core {
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::string_view kInstructions =
    "1. Capabilities First: Call `tavo_capabilities` before operating a newly connected host; never guess whether GUI "
    "capture, input ack, or file write is enabled.\n"
    "2. Prefer Terminal & Background Mode Over GUI: Whenever a task can be completed via `tavo_exec_command`, "
    "`tavo_term_*`, `tavo_fs_*`, or `tavo_tunnel_*`, prefer `mode=\"background\"` over GUI clicks (zero human "
    "mouse/screen disruption, lower latency, deterministic exit codes).\n"
    "3. Explicit Tri-Modal Control Mode: Sessions start in `view` mode. Call `tavo_set_mode` with "
    "`mode=\"background\"` for terminal/FS/tunnel work or `mode=\"operate\"` for GUI mouse/keyboard control "
    "(optionally with sliding `ttl_ms`), and return to `mode=\"view\"` once done.\n"
    "4. Snapshot Token Discipline: Every `tavo_pointer_action`, `tavo_scroll`, or coordinate-based "
    "`tavo_action_sequence` MUST reference a `snapshot_token` from `tavo_screen_capture` (0ms fast check <= 30s, "
    "automatic perceptual `dhash64` renewal up to 300s). On `FRAME_STALE`, `SNAPSHOT_CHANGED_SINCE_TOKEN`, or "
    "`SNAPSHOT_EPOCH_CHANGED`, inspect the updated screen first.\n"
    "5. Idempotency & Dirty Side-Effects: Pass an optional `idem_key` on mutating calls when deduplicating retries "
    "(auto-generated if omitted). If an error returns `dirty: true` or `IDEM_INDETERMINATE_DIRTY`, STOP automatic "
    "retries immediately and inspect terminal/screen state before deciding next steps.\n"
    "6. Zero Secrets in Tool Arguments: NEVER ask the user to type passwords, PINs, or API tokens into chat or tool "
    "parameters. On `CREDENTIAL_REQUIRED`, ask the user to connect to that host once in the TaVo Remote UI (its "
    "session's credential then serves you) or to start the bridge with a one-time PIN (`TAVO_MCP_CRED_FD`); "
    "`tavo_open_panel` opens no panel on this build.\n"
    "7. Respect Human Takeover: If any call returns `PAUSED_BY_HUMAN`, stop operating immediately, explain what you "
    "were doing, and wait for the human user to resume in the TaVo Remote UI (no model tool can unpause).\n"
    "8. Background Long Tasks: For builds, servers, or interactive AI CLIs (`claude`, `codex`, `gemini`), use "
    "persistent `tavo_term_open` + `tavo_term_write` + `tavo_term_read` (`incremental=true`) instead of huge "
    "`timeout_ms` values.\n"
    "9. Small Bounded Sequences: Keep `tavo_action_sequence` to 1..=8 deterministic steps and re-observe screen "
    "state after navigation or dialog transitions.";

constexpr std::size_t kSummaryChars = 300;

// Restores the in-flight count when the request's handling ends, also when it is
// abandoned (the coroutine frame is destroyed).
class InFlightSlot {
 public:
  explicit InFlightSlot(std::atomic<std::size_t>& count)
      : count_(count), previous_(count.fetch_add(1, std::memory_order_acq_rel)) {}
  ~InFlightSlot() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  std::size_t previous() const { return previous_; }

 private:
  std::atomic<std::size_t>& count_;
  std::size_t previous_;
};

value reply(const value& id, std::string_view member, value content) {
  return object{{"jsonrpc", "2.0"}, {"id", id}, {member, std::move(content)}};
}

value error_reply(const value& id, std::int64_t code, std::string message, std::optional<value> data = std::nullopt) {
  object error{{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return reply(id, "error", std::move(error));
}

// A string member of `o`, trimmed, when present and not blank.
std::optional<std::string> trimmed_string(const value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_white_space(v->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The host the arguments name: "host_id" when present (of any type), else "addr".
std::optional<std::string> argument_host(const value& arguments) {
  const value* named = object_member(arguments, "host_id");
  if (!named) named = object_member(arguments, "addr");
  return trimmed_string(named);
}

// At most `max` bytes of valid UTF-8 `text`, cut on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::optional<value> optional_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return value(*text);
}

}  // namespace

std::string_view mcp_instructions() { return kInstructions; }

Result<void> update_mcp_local_policy(const std::filesystem::path& data_dir,
                                     const std::function<void(vault::PersistedMcpLocalPolicy&)>& change) {
  if (data_dir.empty()) return {};
  return vault::with_migrate_lock(data_dir, [&] {
    auto loaded = vault::read_mcp_local_policy(data_dir);
    change(loaded.policy);
    return vault::save_mcp_local_policy(data_dir, loaded.policy);
  });
}

// ---- Creation ------------------------------------------------------------------------------

McpAdapterEngine::McpAdapterEngine(std::shared_ptr<McpBackendHost> backend, McpEngineOptions options,
                                   const vault::PersistedMcpLocalPolicy& policy)
    : backend_(std::move(backend)),
      executor_(options.executor ? options.executor : make_mcp_tool_executor()),
      options_(std::move(options)),
      idem_store_(options_.wall_clock_ms),
      sessions_(terminal_views_, options_.monotonic_clock, policy.allow_agent_operate, policy.global_paused),
      snapshots_(McpSnapshotClocks{options_.monotonic_clock, options_.wall_clock_ms}) {}

std::shared_ptr<McpAdapterEngine> McpAdapterEngine::create(std::shared_ptr<McpBackendHost> backend,
                                                           McpEngineOptions options) {
  const auto policy = vault::load_mcp_local_policy(backend->data_dir());
  return std::shared_ptr<McpAdapterEngine>(new McpAdapterEngine(std::move(backend), std::move(options), policy));
}

std::uint64_t McpAdapterEngine::wall_ms() const {
  if (options_.wall_clock_ms) return options_.wall_clock_ms();
  const auto ms = now_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string McpAdapterEngine::display_version() const {
  return options_.display_version ? *options_.display_version : proto::policy::app_display_version();
}

// ---- JSON-RPC ------------------------------------------------------------------------------

boost::asio::awaitable<std::optional<value>> McpAdapterEngine::handle_jsonrpc_value(value request) {
  const auto self = shared_from_this();  // the engine outlives this request, abandoned or not
  auto* message = request.if_object();
  if (!message) co_return std::nullopt;
  std::optional<value> id;
  if (const auto* given = message->if_contains("id")) id = *given;
  const value* method_value = message->if_contains("method");
  if (!method_value || !method_value->is_string()) {
    if (id) co_return error_reply(*id, -32600, "Invalid JSON-RPC request");
    co_return std::nullopt;
  }
  const std::string method(method_value->get_string());
  if (!id || method.starts_with("notifications/")) co_return std::nullopt;

  InFlightSlot slot(in_flight_);
  if (slot.previous() >= kMaxInFlightRequests) {
    const auto busy = McpStructuredError::make(
        "BUSY", "exceeded " + std::to_string(kMaxInFlightRequests) + " concurrent in-flight MCP requests", true, false);
    if (method == "tools/call") co_return reply(*id, "result", busy.to_mcp_tool_result());
    co_return error_reply(*id, -32000, busy.code + ": " + busy.message, value(busy.to_json()));
  }
  if (method == "ping") co_return reply(*id, "result", object{});
  if (method == "initialize") {
    co_return reply(*id, "result",
                    object{{"protocolVersion", kMcpProtocolVersion},
                           {"capabilities", object{{"tools", object{{"listChanged", false}}}}},
                           {"serverInfo", object{{"name", kMcpServerName}, {"version", display_version()}}},
                           {"instructions", kInstructions}});
  }
  if (method == "tools/list") co_return reply(*id, "result", object{{"tools", mcp_tool_definitions()}});
  if (method == "tools/call") {
    value* params = message->if_contains("params");
    auto* fields = params ? params->if_object() : nullptr;
    value* name = fields ? fields->if_contains("name") : nullptr;
    value* arguments = fields ? fields->if_contains("arguments") : nullptr;
    std::string tool(name && name->is_string() ? trim_white_space(name->get_string()) : std::string_view{});
    value result = co_await dispatch_tool_call(std::move(tool), arguments ? std::move(*arguments) : value(object{}));
    co_return reply(*id, "result", std::move(result));
  }
  co_return error_reply(*id, -32601, "Method not found: " + method);
}

boost::asio::awaitable<value> McpAdapterEngine::dispatch_tool_call(std::string name, value arguments) {
  const auto self = shared_from_this();
  name = std::string(trim_white_space(name));
  if (name.size() >= 3 && name.starts_with("ui_")) {
    co_return McpStructuredError::make("UI_NAMESPACE_FORBIDDEN",
                                       "ui_* methods are reserved exclusively for the local human UI and cannot be "
                                       "called by models",
                                       false, false)
        .to_mcp_tool_result();
  }
  const auto start = std::chrono::steady_clock::now();
  const bool audited = should_audit_mcp_tool(name);
  const auto refuse = [&](const McpStructuredError& error, std::optional<std::string_view> key,
                          IdemDeliveryState delivery, bool dirty) {
    if (audited) {
      const auto host = infer_audit_host_id(arguments, nullptr);
      append_tool_call_audit(name, host, key, false, error.code, delivery, dirty);
    }
    return error.to_mcp_tool_result();
  };

  std::optional<std::string> key;
  if (const auto given = trimmed_string(object_member(arguments, "idem_key"))) {
    // A long key could push every other entry out of the store in one call.
    if (given->size() > kMaxIdemKeyBytes) {
      co_return refuse(invalid_argument("idem_key must be at most " + std::to_string(kMaxIdemKeyBytes) + " bytes"),
                       std::nullopt, IdemDeliveryState::NotDelivered, false);
    }
    key = name + ":" + *given;
  } else if (is_mutating_mcp_tool(name)) {
    key = name + ":auto-" + uuid_hyphenated(random_uuid_v4());
  }
  const ArgsDigest digest = compute_canonical_args_digest(name, arguments);

  std::optional<IdemClaimGuard> guard;
  if (key) {
    auto outcome = idem_store_.claim(*key, digest, wall_ms());
    if (auto* claimed = std::get_if<IdemClaimed>(&outcome)) {
      guard.emplace(std::move(claimed->guard));
    } else if (auto* replay = std::get_if<IdemReplay>(&outcome)) {
      if (auto* o = replay->result.if_object()) (*o)["replayed"] = true;
      if (audited) {
        const auto host = infer_audit_host_id(arguments, &replay->result);
        append_tool_call_audit(name, host, *key, true, std::nullopt, IdemDeliveryState::Acked, false);
      }
      co_return wrap_ok_tool_result(std::move(replay->result));
    } else if (std::holds_alternative<IdemConflict>(outcome)) {
      co_return refuse(McpStructuredError::make("IDEM_CONFLICT",
                                                "reused idem_key with different tool arguments; generate a fresh "
                                                "idem_key for new parameters",
                                                false, false),
                       *key, IdemDeliveryState::NotDelivered, false);
    } else if (std::holds_alternative<IdemInFlight>(outcome)) {
      co_return refuse(
          McpStructuredError::make("BUSY", "duplicate idem_key request is currently in flight", true, false), *key,
          IdemDeliveryState::NotDelivered, false);
    } else {
      const bool dirty = std::get<IdemIndeterminateDirty>(outcome).dirty;
      co_return refuse(McpStructuredError::make("IDEM_INDETERMINATE_DIRTY",
                                                "previous call with this idem_key ended in indeterminate state with "
                                                "dirty=true; inspect state before retrying with a fresh idem_key",
                                                false, dirty),
                       *key, IdemDeliveryState::Indeterminate, dirty);
    }
  }
  co_return co_await run_claimed_tool(std::move(name), std::move(arguments), std::move(key), std::move(guard), audited,
                                      start);
}

boost::asio::awaitable<value> McpAdapterEngine::run_claimed_tool(std::string name, value arguments,
                                                                 std::optional<std::string> key,
                                                                 std::optional<IdemClaimGuard> guard, bool audited,
                                                                 std::chrono::steady_clock::time_point start) {
  // The arguments move into the tool; the audit needs only the host they name.
  const std::optional<std::string> named_host = audited ? argument_host(arguments) : std::nullopt;
  auto outcome = co_await executor_->execute_tool_inner(*this, name, std::move(arguments), start);
  const std::optional<std::string_view> audit_key = key ? std::optional<std::string_view>(*key) : std::nullopt;
  if (outcome && compact_json_size(outcome->result, options_.max_tool_result_bytes) > options_.max_tool_result_bytes) {
    outcome = std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "tool result exceeds 16 MiB; narrow the request (path, max_bytes, max_nodes)", false,
        is_mutating_mcp_tool(name)));
  }
  if (outcome) {
    if (guard) std::move(*guard).complete(outcome->delivery, false, outcome->result);
    if (audited) {
      std::optional<std::string> host = named_host;
      if (!host) host = infer_audit_host_id(object{}, &outcome->result);
      append_tool_call_audit(name, host, audit_key, true, std::nullopt, outcome->delivery, false);
    }
    co_return wrap_ok_tool_result(std::move(outcome->result));
  }
  const McpStructuredError& error = outcome.error();
  const auto delivery = error.dirty ? IdemDeliveryState::Indeterminate : IdemDeliveryState::NotDelivered;
  if (guard) std::move(*guard).complete(delivery, error.dirty, nullptr);
  if (audited) {
    std::optional<std::string> host = named_host;
    if (!host) host = infer_audit_host_id(object{}, nullptr);
    append_tool_call_audit(name, host, audit_key, false, error.code, delivery, error.dirty);
  }
  co_return error.to_mcp_tool_result();
}

// ---- Audit -----------------------------------------------------------------------------------

void McpAdapterEngine::append_tool_call_audit(std::string_view tool_name, std::optional<std::string_view> host_id,
                                              std::optional<std::string_view> idem_key, bool ok,
                                              std::optional<std::string_view> error_code, IdemDeliveryState delivery,
                                              bool dirty) {
  const std::uint64_t ts = wall_ms();
  std::string summary;
  if (ok) {
    summary = "ok=true state=" + std::string(idem_state_text_form(delivery));
  } else {
    summary = "ok=false code=" + std::string(error_code.value_or("EXECUTION_FAILED")) +
              " dirty=" + (dirty ? "true" : "false");
  }
  std::optional<std::string> host;
  if (host_id) host = std::string(cut_bytes(to_valid_utf8(*host_id), kAuditMaxHostIdBytes));
  object record{{"delivery_state", idem_state_json_text(delivery)},
                {"dirty", dirty},
                {"error_code", error_code ? value(*error_code) : value(nullptr)},
                {"host_id", host ? value(*host) : value(nullptr)},
                {"idem_key", optional_text(idem_key).value_or(nullptr)},
                {"ok", ok},
                {"op", tool_name},
                {"summary", summary},
                {"tool", tool_name},
                {"ts", ts},
                {"ts_ms", ts}};
  write_audit_record(record);
}

void McpAdapterEngine::append_audit(std::string_view op_name, std::optional<std::string_view> host_id,
                                    const value& arguments) {
  const std::string text = compact_json(redact_sensitive_audit_value(arguments));
  const std::uint64_t ts = wall_ms();
  std::optional<std::string> host;
  if (host_id) host = std::string(cut_bytes(to_valid_utf8(*host_id), kAuditMaxHostIdBytes));
  object record{{"delivery_state", "acked"},
                {"dirty", false},
                {"error_code", nullptr},
                {"host_id", host ? value(*host) : value(nullptr)},
                {"idem_key", nullptr},
                {"ok", true},
                {"op", op_name},
                {"summary", first_chars(text, kSummaryChars)},
                {"tool", op_name},
                {"ts", ts},
                {"ts_ms", ts}};
  write_audit_record(record);
}

std::optional<std::string> McpAdapterEngine::infer_audit_host_id(const value& arguments, const value* result) {
  if (auto named = argument_host(arguments)) return named;
  if (result) {
    if (auto from_result = trimmed_string(object_member(*result, "host_id"))) return from_result;
  }
  const auto clients = backend_->list_connected_clients();
  if (clients.size() == 1 && clients.front()) return clients.front()->host_id();
  return sessions_.last_active_host();
}

void McpAdapterEngine::write_audit_record(const value& record) {
  const auto dir = backend_->data_dir();
  if (dir.empty()) return;
  std::string line = compact_json(redact_sensitive_audit_value(record));
  line.push_back('\n');
  append_audit_line(dir, line, options_.audit_max_file_bytes);
}

}  // namespace tavo::remote::mcp_core
