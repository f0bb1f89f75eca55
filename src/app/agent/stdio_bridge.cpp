#include "app/agent/stdio_bridge.hpp"

#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/base/small_file.hpp"
#include "app/mcp/bridge_lines.hpp"
#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway_call.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "diag/diag_log.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app::agent {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kPortFileBytes = 64;
// A forwarded reply may carry a tool result up to the engine's own bound.
constexpr std::size_t kMaxForwardedReply = 2 * remote::mcp_core::kMaxToolResultBytes;

// The lines the reader thread has read and the loop not yet taken: one waits at most, so
// the reader stays a line ahead and no further.
class LineQueue {
 public:
  // False once the loop has stopped taking lines.
  bool push(mcp::BridgeLine line) {
    std::unique_lock guard(lock_);
    room_.wait(guard, [&] { return lines_.empty() || closed_; });
    if (closed_) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    room_.notify_one();
  }
  void end() {
    std::lock_guard guard(lock_);
    ended_ = true;
    ready_.notify_one();
  }
  std::optional<mcp::BridgeLine> pop() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    mcp::BridgeLine line = std::move(lines_.front());
    lines_.pop_front();
    room_.notify_one();
    return line;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<mcp::BridgeLine> lines_;
  bool ended_ = false;
  bool closed_ = false;
};

void read_lines(int fd, const std::shared_ptr<LineQueue>& queue) {
  mcp::BridgeLineSplitter splitter;
  std::vector<mcp::BridgeLine> lines;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), lines);
    for (auto& line : lines) {
      if (!queue->push(std::move(line))) return;
    }
    lines.clear();
  }
  if (auto last = splitter.finish()) queue->push(std::move(*last));
  queue->end();
}

// Writes errors are dropped: a client that went away ends the input too.
void write_line(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(std::string_view text) {
  diag::record_diag(diag::DiagLevel::warn, "mcp.bridge", text);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// A one-time PIN on its way to the running program's engine: handed back to the bridge's
// own map unless the gateway kept it.
class HandedPin {
 public:
  explicit HandedPin(std::shared_ptr<McpOneTimePins> pins) : pins_(std::move(pins)) {
    if (!pins_) return;
    auto all = pins_->take_all();
    if (all.empty()) return;
    credential_ = std::move(all.front());
    for (std::size_t i = 1; i < all.size(); ++i) pins_->add(std::move(all[i].first), std::move(all[i].second));
    header_ = mcp::mcp_credential_header_value(credential_->first, credential_->second);
  }
  HandedPin(const HandedPin&) = delete;
  HandedPin& operator=(const HandedPin&) = delete;
  ~HandedPin() {
    if (header_) remote::e2ee::zeroize_string(*header_);
    if (!credential_) return;
    if (kept_) {
      remote::e2ee::zeroize_string(credential_->second);
    } else {
      pins_->add(std::move(credential_->first), std::move(credential_->second));
    }
  }
  const std::optional<std::string>& header() const { return header_; }
  void kept() { kept_ = true; }

 private:
  std::shared_ptr<McpOneTimePins> pins_;
  std::optional<std::pair<std::string, std::string>> credential_;
  std::optional<std::string> header_;
  bool kept_ = false;
};

bool is_tool_call(const mcp::BridgeMessage& message) {
  const auto* o = message.value.if_object();
  const auto* method = o ? o->if_contains("method") : nullptr;
  return method && method->is_string() && method->get_string() == "tools/call";
}

class Bridge {
 public:
  Bridge(std::filesystem::path data_dir, McpBridgeOptions options)
      : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

  asio::awaitable<void> start() { co_await check_health(); }

  // The reply line for one message, if any.
  asio::awaitable<std::optional<std::string>> handle(mcp::BridgeMessage message) {
    if (!gui_ && Clock::now() - checked_at_ >= options_.health_recheck) co_await check_health();
    if (gui_) {
      if (auto forwarded = co_await forward(message)) co_return std::move(*forwarded);
    }
    co_return co_await handle_headless(std::move(message));
  }

  // Drops what the headless engine holds while the runtime still runs.
  void close() {
    link_.drop();
    engine_.reset();
    state_.reset();
  }

 private:
  mcp::GatewayCallLimits limits(std::chrono::milliseconds proof) const {
    return {.connect_timeout = options_.connect_timeout,
            .proof_timeout = proof,
            .request_timeout = options_.request_timeout,
            .max_reply_body = kMaxForwardedReply};
  }

  // GUI mode while the gateway of the data directory's ".mcp_port" proves that it holds
  // the token; nothing else learns it. A gateway of ours there holding another token is
  // remembered, to say why this bridge cannot reach the program.
  asio::awaitable<void> check_health() {
    McpGatewayEndpoint endpoint = probe_gui_endpoint_vars(data_dir_);
    auto answered = co_await link_.call(endpoint.port, endpoint.token, std::nullopt, limits(options_.health_timeout));
    checked_at_ = Clock::now();
    elsewhere_.reset();
    if (answered) {
      gui_ = std::move(endpoint);
      co_return;
    }
    gui_.reset();
    if (answered.error().another_gateway) {
      elsewhere_ = endpoint.port;
      if (!said_elsewhere_) {
        said_elsewhere_ = true;
        say("tavo-remote --mcp: " + elsewhere_text());
      }
    }
  }

  std::string elsewhere_text() const {
    return "TaVo Remote runs with another data directory: its gateway on 127.0.0.1:" + std::to_string(*elsewhere_) +
           " does not hold the token of " + data_dir_.string() +
           "; start the bridge with TAVO_REMOTE_DATA_DIR set to the program's data directory, as the command "
           "in TaVo Remote's agent settings does";
  }

  // The line to the gateway in GUI mode, on the link's connection, where it proved itself.
  asio::awaitable<std::expected<mcp::GatewayReply, mcp::GatewayCallError>> send(const mcp::BridgeMessage& message,
                                                                                bool with_session,
                                                                                const HandedPin& pin) {
    mcp::GatewayPost post{.body = message.text, .resendable = message.resendable};
    if (with_session && session_id_) post.headers.emplace_back("Mcp-Session-Id", *session_id_);
    if (pin.header()) post.headers.emplace_back(std::string(mcp::kOneTimePinHeader), *pin.header());
    auto reply = co_await link_.call(gui_->port, gui_->token, post, limits(options_.proof_timeout));
    for (auto& [name, value] : post.headers) remote::e2ee::zeroize_string(value);
    co_return reply;
  }

  // The line the gateway's answer writes, or none when the line goes to the headless
  // engine after all (no gateway proves itself any more). A line that may change something
  // goes there only while no gateway can have taken it: once all of it left, a gateway
  // that ends before its answer is answered that the call may have run, never by a second
  // run anywhere.
  asio::awaitable<std::optional<std::optional<std::string>>> forward(const mcp::BridgeMessage& message) {
    // The launcher's PIN goes with the first tool call (the first line that may dial), to
    // the engine that will dial, over a connection where the gateway proved itself.
    HandedPin pin(is_tool_call(message) ? options_.one_time_pins : nullptr);
    auto reply = co_await send(message, true, pin);
    bool remember_session = true;
    if (!reply && goes_elsewhere(reply.error(), message)) {
      co_await check_health();
      if (!gui_) co_return std::nullopt;
      reply = co_await send(message, false, pin);
      remember_session = false;
      if (!reply && goes_elsewhere(reply.error(), message)) {
        gui_.reset();
        co_return std::nullopt;
      }
    }
    if (!reply) {
      co_return mcp::bridge_error_reply(message.is_notification, message.id, lost_answer(reply.error(), message));
    }
    if (reply->header(mcp::kOneTimePinHeader) == mcp::kOneTimePinTaken) pin.kept();
    if (remember_session) {
      if (const auto session = reply->header("mcp-session-id"); session && mcp::is_valid_session_header(*session)) {
        session_id_ = std::string(*session);
      }
    }
    co_return mcp::gateway_answer_line(reply->status, reply->body, message.is_notification, message.id);
  }

  // Whether a line the gateway did not answer may go to another engine: one no gateway took,
  // and one the gateway may have taken when it may run twice.
  static bool goes_elsewhere(const mcp::GatewayCallError& error, const mcp::BridgeMessage& message) {
    switch (error.kind) {
      case mcp::GatewayCallFailure::unreachable:
      case mcp::GatewayCallFailure::unproven:
      case mcp::GatewayCallFailure::not_taken: return true;
      case mcp::GatewayCallFailure::ended: return message.resendable;
      case mcp::GatewayCallFailure::failed: return false;
    }
    return false;
  }

  // The error for a line whose answer was lost after it left for the gateway. A call that
  // may have changed something says so (dirty): the agent decides whether to call again.
  static remote::mcp_core::McpStructuredError lost_answer(const mcp::GatewayCallError& error,
                                                          const mcp::BridgeMessage& message) {
    using remote::mcp_core::McpStructuredError;
    const bool may_have_run = !message.resendable;
    if (error.kind == mcp::GatewayCallFailure::ended && may_have_run) {
      return McpStructuredError::make("EXECUTION_FAILED",
                                      "TaVo Remote ended during the call, before it answered: the call may have run "
                                      "on the host; check the host's state before calling it again",
                                      false, true)
          .with_details(boost::json::object{{"delivery_state", "indeterminate"}});
    }
    auto lost = McpStructuredError::make("EXECUTION_FAILED", "GUI MCP request failed: " + error.message, false,
                                         may_have_run);
    if (!may_have_run) return lost;
    return std::move(lost).with_details(boost::json::object{{"delivery_state", "indeterminate"}});
  }

  asio::awaitable<std::optional<std::string>> handle_headless(mcp::BridgeMessage message) {
    if (!remote::vault::load_mcp_local_policy(data_dir_).gateway_enabled) {
      co_return mcp::bridge_error_reply(message.is_notification, message.id, "MCP_GATEWAY_DISABLED",
                                        elsewhere_ ? elsewhere_text()
                                                   : "local MCP gateway is disabled in TaVo Remote settings");
    }
    if (!engine_) {
      state_ = RemoteAppState::with_data_dir_headless_mcp(data_dir_, options_.one_time_pins);
      engine_ = remote::mcp_core::McpAdapterEngine::create(AppMcpBackendHost::state_bound(state_));
    }
    auto reply = co_await engine_->handle_jsonrpc_value(std::move(message.value));
    if (!reply) co_return std::nullopt;
    co_return remote::mcp_core::compact_json(*reply);
  }

  const std::filesystem::path data_dir_;
  const McpBridgeOptions options_;
  std::optional<McpGatewayEndpoint> gui_;
  mcp::GatewayLink link_;  // on the bridge's strand
  std::optional<std::uint16_t> elsewhere_;  // the port of another data directory's gateway
  bool said_elsewhere_ = false;
  std::optional<std::string> session_id_;
  Clock::time_point checked_at_{};
  std::shared_ptr<RemoteAppState> state_;
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_;
};

// Runs one step of the bridge on its strand and waits for it: the bridge's requests and
// their time-outs never run on two of the runtime's threads at once.
template <class T>
T run_on(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> work) {
  return asio::co_spawn(strand, std::move(work), asio::use_future).get();
}

}  // namespace

McpGatewayEndpoint probe_gui_endpoint_vars(const std::filesystem::path& data_dir) {
  const auto text = read_small_file(data_dir / mcp::kMcpPortFile, kPortFileBytes);
  return {text ? mcp::parse_mcp_port_text(*text) : mcp::kDefaultMcpGatewayPort, mcp::read_mcp_token(data_dir)};
}

int run_mcp_stdio_bridge(const std::filesystem::path& data_dir, McpBridgeOptions options) {
  // A client that goes away must not end the bridge in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = Runtime::create(2, "tavo-mcp-worker");
  if (!runtime) {
    say("tavo-remote --mcp: " + runtime.error());
    return 1;
  }
  auto queue = std::make_shared<LineQueue>();
  // Detached: a fatal line ends the process while the reader may still wait for input.
  if (!start_detached_thread("tavo-mcp-stdin", 0, [queue, fd = options.input_fd] { read_lines(fd, queue); })) {
    say("tavo-remote --mcp: the input thread could not start");
    return 1;
  }
  Bridge bridge(data_dir, options);
  const auto strand = asio::make_strand((*runtime)->executor());
  int status = 0;
  try {
    run_on(strand, bridge.start());
    while (auto line = queue->pop()) {
      auto judged = judge_bridge_line(std::move(*line));
      if (std::holds_alternative<mcp::SkipLine>(judged)) continue;
      if (auto* error = std::get_if<mcp::LineError>(&judged)) {
        write_line(options.output_fd, std::move(error->line));
        continue;
      }
      if (std::holds_alternative<mcp::FatalLine>(judged)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(mcp::kBridgeFatalText.size()), mcp::kBridgeFatalText.data());
        status = 1;
        break;
      }
      auto& message = std::get<mcp::BridgeMessage>(judged);
      if (auto reply = run_on(strand, bridge.handle(std::move(message)))) write_line(options.output_fd, std::move(*reply));
    }
  } catch (const std::exception& e) {
    say(std::string("tavo-remote --mcp: the bridge failed: ") + e.what());
    status = 1;
  }
  queue->close();
  bridge.close();
  runtime->reset();
  return status;
}

}  // namespace tavo::app::agent
