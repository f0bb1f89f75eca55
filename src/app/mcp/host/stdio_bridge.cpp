#include "app/mcp/host/stdio_bridge.hpp"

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
#include "app/mcp/host/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "diag/diag_log.hpp"
#include "remote/cloud/http_client.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/vault/mcp_policy.hpp"

namespace tavo::app::mcp {
namespace {

namespace asio = boost::asio;
namespace cloud = remote::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kPortFileBytes = 64;
// A forwarded reply may carry a tool result up to the engine's own bound.
constexpr std::size_t kMaxForwardedReply = 2 * remote::mcp_core::kMaxToolResultBytes;
constexpr std::size_t kMaxHealthReply = 4096;

// The lines the reader thread has read and the loop not yet taken: one waits at most, so
// the reader stays a line ahead and no further.
class LineQueue {
 public:
  // False once the loop has stopped taking lines.
  bool push(BridgeLine line) {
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
  std::optional<BridgeLine> pop() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    BridgeLine line = std::move(lines_.front());
    lines_.pop_front();
    room_.notify_one();
    return line;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<BridgeLine> lines_;
  bool ended_ = false;
  bool closed_ = false;
};

void read_lines(int fd, const std::shared_ptr<LineQueue>& queue) {
  BridgeLineSplitter splitter;
  std::vector<BridgeLine> lines;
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

class Bridge {
 public:
  Bridge(std::filesystem::path data_dir, McpBridgeOptions options)
      : data_dir_(std::move(data_dir)), options_(options) {
    cloud::HttpClientSettings settings;
    settings.user_agent = "tavo-remote-mcp-bridge";
    settings.attempt_bound = options.request_timeout;
    settings.connect_bound = options.connect_timeout;
    settings.idle_per_origin = 0;
    auto client = cloud::HttpClient::build(std::move(settings));
    if (client) client_ = std::move(*client);
    else say("tavo-remote --mcp: no HTTP client, the bridge stays headless: " + client.error());
  }

  asio::awaitable<void> start() {
    if (client_) gui_ = co_await probe_live_gui_health();
    checked_at_ = Clock::now();
  }

  // The reply line for one message, if any.
  asio::awaitable<std::optional<std::string>> handle(BridgeMessage message) {
    if (!gui_ && client_ && Clock::now() - checked_at_ >= options_.health_recheck) co_await start();
    if (gui_) {
      if (auto forwarded = co_await forward(message)) co_return std::move(*forwarded);
    }
    co_return co_await handle_headless(std::move(message));
  }

  // Drops what the headless engine holds while the runtime still runs.
  void close() {
    engine_.reset();
    state_.reset();
  }

 private:
  // The live gateway's endpoint, when it proves that it holds the token for the port
  // dialled; nothing else learns the token.
  asio::awaitable<std::optional<McpGatewayEndpoint>> probe_live_gui_health() {
    McpGatewayEndpoint endpoint = probe_gui_endpoint_vars(data_dir_);
    const std::string nonce = uuid_simple(random_uuid_v4());
    cloud::HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/healthz";
    request.headers.push_back({std::string(kHealthNonceHeader), nonce});
    request.max_body = kMaxHealthReply;
    request.attempt_bound = options_.health_timeout;
    auto reply = co_await client_->send(std::move(request));
    if (!reply || !reply->is_success()) co_return std::nullopt;
    const auto proof = reply->header(kHealthProofHeader);
    if (!proof || !verify_mcp_token_constant_time(*proof, mcp_health_proof(endpoint.token, nonce, endpoint.port))) {
      co_return std::nullopt;
    }
    co_return endpoint;
  }

  asio::awaitable<cloud::HttpResult> post(const BridgeMessage& message, bool with_session) {
    cloud::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(gui_->port) + "/mcp";
    request.headers.push_back({"Authorization", "Bearer " + gui_->token, true});
    request.headers.push_back({"Content-Type", "application/json"});
    if (with_session && session_id_) request.headers.push_back({"Mcp-Session-Id", *session_id_});
    request.body = message.text;
    request.max_body = kMaxForwardedReply;
    co_return co_await client_->send(std::move(request));
  }

  // The line the gateway's answer writes, or none when the line goes to the headless
  // engine after all (the gateway is gone).
  asio::awaitable<std::optional<std::optional<std::string>>> forward(const BridgeMessage& message) {
    auto reply = co_await post(message, true);
    bool remember_session = true;
    if (!reply && reply.error().kind == cloud::HttpErrorKind::connect) {
      gui_ = co_await probe_live_gui_health();
      checked_at_ = Clock::now();
      if (!gui_) co_return std::nullopt;
      reply = co_await post(message, false);
      remember_session = false;
      if (!reply && reply.error().kind == cloud::HttpErrorKind::connect) {
        gui_.reset();
        co_return std::nullopt;
      }
    }
    if (!reply) {
      co_return bridge_error_reply(message.is_notification, message.id, "EXECUTION_FAILED",
                                   "GUI MCP request failed: " + reply.error().message);
    }
    if (remember_session) {
      if (const auto session = reply->header("mcp-session-id"); session && is_valid_session_header(*session)) {
        session_id_ = std::string(*session);
      }
    }
    co_return gateway_answer_line(reply->status, reply->body, message.is_notification, message.id);
  }

  asio::awaitable<std::optional<std::string>> handle_headless(BridgeMessage message) {
    if (!remote::vault::load_mcp_local_policy(data_dir_).gateway_enabled) {
      co_return bridge_error_reply(message.is_notification, message.id, "MCP_GATEWAY_DISABLED",
                                   "local MCP gateway is disabled in TaVo Remote settings");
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
  cloud::HttpClientHandle client_;
  std::optional<McpGatewayEndpoint> gui_;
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
  const auto text = read_small_file(data_dir / kMcpPortFile, kPortFileBytes);
  return {text ? parse_mcp_port_text(*text) : kDefaultMcpGatewayPort, resolve_or_create_mcp_token(data_dir)};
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
      if (std::holds_alternative<SkipLine>(judged)) continue;
      if (auto* error = std::get_if<LineError>(&judged)) {
        write_line(options.output_fd, std::move(error->line));
        continue;
      }
      if (std::holds_alternative<FatalLine>(judged)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kBridgeFatalText.size()), kBridgeFatalText.data());
        status = 1;
        break;
      }
      auto& message = std::get<BridgeMessage>(judged);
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

}  // namespace tavo::app::mcp
