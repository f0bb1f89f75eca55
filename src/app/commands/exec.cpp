#include "app/commands/exec.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/answers.hpp"
#include "app/commands/paste.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;
namespace pm = proto::messages;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCallbackPrefixes[] = {"http://localhost:", "http://127.0.0.1:"};
constexpr std::size_t kCallbackPrefixSize = 17;
constexpr std::uint16_t kLowestCallbackPort = 1024;
constexpr std::uint32_t kCallbackTunnelTtlSecs = 30;
constexpr auto kCallbackAnswerWait = 1200ms;
constexpr auto kCallbackAnswerPoll = 25ms;

std::optional<std::uint16_t> callback_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string tunnel_id() { return "tun-" + uuid_simple(random_uuid_v4()).substr(0, 12); }

// What the program behind the tunnel sent within the wait, taken out of the session.
asio::awaitable<Result<std::vector<std::uint8_t>>> callback_answer(remote::client::TrpRemoteClient& client,
                                                                   const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + kCallbackAnswerWait;
  for (;;) {
    auto taken = client.take_loopback_tunnel_data(id);
    if (!taken || !taken->empty() || std::chrono::steady_clock::now() >= deadline) co_return taken;
    co_await sleep_for(kCallbackAnswerPoll);
  }
}

// ---- bodies ------------------------------------------------------------------------

asio::awaitable<CommandResult> exec_remote_command_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  auto outcome = co_await exec_remote_command_inner(std::move(client), a.text(1), a.text(2), a.opt_text(3),
                                                    a.opt_text(4), a.opt_unsigned(5));
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return record_value(*outcome);
}

asio::awaitable<CommandResult> bridge_remote_oauth_callback_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO(auto answer, co_await forward_oauth_callback_once(*client, a.text(1), a.text(2)));
  co_return boost::json::value(std::move(answer));
}

asio::awaitable<CommandResult> paste_image_to_remote_terminal_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO(auto path, co_await paste_image_to_remote_terminal_inner(std::move(client), call.owners.data_dir(), a.text(1),
                                                                  a.opt_text(2), a.text(3)));
  co_return boost::json::value(std::move(path));
}

asio::awaitable<CommandResult> push_local_file_to_remote_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto outcome, co_await push_local_file_to_remote_inner(call.state, a.text(0), a.text(1), a.text(2),
                                                                a.opt_text(3)));
  co_return record_value(outcome);
}

constexpr AsyncBodyEntry kExecAsyncBodies[] = {
    {"exec_remote_command", &exec_remote_command_body},
    {"bridge_remote_oauth_callback", &bridge_remote_oauth_callback_body},
    {"paste_image_to_remote_terminal", &paste_image_to_remote_terminal_body},
    {"push_local_file_to_remote", &push_local_file_to_remote_body},
};

}  // namespace

asio::awaitable<Result<ExecCommandOutcome>> exec_remote_command_inner(
    std::shared_ptr<remote::client::TrpRemoteClient> client, std::string target_id, std::string command,
    std::optional<std::string> shell, std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms) {
  pm::req::ExecCommand request;
  request.target_id = std::move(target_id);
  request.command = std::move(command);
  request.shell = std::move(shell);
  request.cwd = std::move(cwd);
  request.timeout_ms = timeout_ms;
  TRY_CO(auto ran, co_await remote::client::exec_command_ext(*client, std::move(request)));
  co_return ExecCommandOutcome{ran.exit_code,           ran.timed_out, std::move(ran.stdout_text),
                               std::move(ran.stderr_text), ran.truncated, ran.duration_ms};
}

Result<OAuthCallbackTarget> parse_oauth_callback_url(std::string_view url) {
  url = trim_white_space(url);
  const bool known = std::ranges::any_of(kCallbackPrefixes, [&](std::string_view p) { return url.starts_with(p); });
  if (url.size() < kCallbackPrefixSize || !known)
    return fail("callback URL must start with http://localhost:<port> or http://127.0.0.1:<port>");
  const std::string_view rest = url.substr(kCallbackPrefixSize);
  const auto slash = rest.find('/');
  const auto port = callback_port(rest.substr(0, slash));
  if (!port) return fail("invalid loopback port in callback URL");
  if (*port < kLowestCallbackPort) return fail("privileged loopback port (< 1024) is forbidden");
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  // The path goes into the request line as it is: a space, a line break or any other
  // control byte would let the URL write requests or headers of its own to the host's
  // loopback service.
  const bool printable = std::ranges::all_of(path, [](char c) { return c > ' ' && c < 0x7f; });
  if (!printable) return fail("INVALID_ARGUMENT: callback URL path must be printable ASCII without spaces");
  return OAuthCallbackTarget{*port, std::string(path)};
}

std::string oauth_callback_request(const OAuthCallbackTarget& target) {
  return "GET " + target.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(target.port) +
         "\r\nConnection: close\r\nUser-Agent: TaVoRemote-OAuthBridge/1.0\r\n\r\n";
}

asio::awaitable<Result<std::string>> forward_oauth_callback_once(remote::client::TrpRemoteClient& client,
                                                                std::string target_id,
                                                                std::string_view callback_url) {
  TRY_CO(auto target, parse_oauth_callback_url(callback_url));
  const std::string id = tunnel_id();
  TRY_CO_VOID(co_await client.call_rpc(
      pm::req::OpenLoopbackTunnel{id, std::move(target_id), target.port, kCallbackTunnelTtlSecs, false}, 8));
  // A failed write leaves the tunnel to the host's time to live.
  TRY_CO_VOID(co_await client.call_rpc(
      pm::req::LoopbackTunnelWrite{id, remote::ws::base64_encode(oauth_callback_request(target)), true}, 8));
  auto answer = co_await callback_answer(client, id);
  (void)co_await client.call_rpc(pm::req::CloseLoopbackTunnel{id}, 4);
  client.forget_loopback_tunnel_data(id);
  if (!answer) co_return fail(std::move(answer.error()));
  if (answer->empty()) co_return std::string(kOAuthCallbackSentAnswer);
  co_return to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
}

std::span<const AsyncBodyEntry> exec_async_bodies() { return kExecAsyncBodies; }

}  // namespace tavo::app::commands
