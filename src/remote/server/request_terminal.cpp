// Terminal requests and one-shot commands of a host session. The switch, agent and lock
// checks each request declares are passed before it reaches these operations.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote/pty/mux.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/server/command_exec.hpp"
#include "remote/server/terminal_link.hpp"
#include "remote/server/request_arms.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::server {
namespace {

using boost::asio::awaitable;
constexpr std::uint8_t kMaxVerifyAttempts = 5;
constexpr std::string_view kNoTerminals = "当前被控端不支持远程终端";

std::uint16_t take_term_num(TerminalAccess& access) {
  const std::uint16_t n = access.next_term_num == 0 ? 1 : access.next_term_num;
  access.next_term_num = n == 65535 ? 1 : static_cast<std::uint16_t>(n + 1);
  return n;
}

msg::TrpRpcMessage attached(const std::string& target, pty::HydratedTerminalSession a, std::uint16_t term_num) {
  return msg::evt::TerminalAttached{target, std::move(a.summary), term_num, std::move(a.hydrate_mode),
                                    ws::base64_encode(a.payload)};
}

// Answers later, once the command has ended; the slot comes back before the answer goes.
awaitable<void> exec_task(std::shared_ptr<EventQueue> events, std::optional<std::uint64_t> req_id,
                          msg::req::ExecCommand req, ExecLimits limits, SessionCommands::Slot slot) {
  msg::TrpRpcMessage reply;
  try {
    reply = exec_command_reply(co_await exec_command(std::move(req), limits, std::move(slot)));
  } catch (const std::exception& e) {
    reply = error_of("internal", e.what());
  }
  send_one_later(*events, req_id, std::move(reply));
}

}  // namespace

awaitable<Replies> serve_terminal_request(const OperationCtx& ctx, const TerminalServices& services,
                                          TerminalAccess& access, msg::TrpRpcRequest& request) {
  using namespace msg::req;
  const SessionFacts& s = ctx.session;
  ControlService& b = *services.control;
  ControllerLog& log = *services.controllers;
  const std::string& sid = s.session_id;

  if (auto* r = std::get_if<ExecCommand>(&request)) {
    auto slot = access.commands.try_take();
    if (!slot) co_return one(error_of("SESSION_LIMIT", SessionCommands::kLimitMessage));
    log.on_controller_activity(sid, r->mcp_origin ? "mcp_exec_command" : "exec_command", std::nullopt);
    if (auto refusal = exec_platform_refusal(services.identity->host_identity().platform))
      co_return one(std::move(*refusal));
    auto task = exec_task(s.events, ctx.req_id, std::move(*r), ctx.cfg.exec, std::move(*slot));
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    co_return Replies{};
  }
  if (auto* r = std::get_if<CheckTerminalEnvironment>(&request)) {
    msg::evt::TerminalEnvironment env;
    env.target_id = r->target_id;
    env.os_platform = services.identity->host_identity().platform;
    if (!b.allows_remote_terminal()) {
      env.mux_backend = "disabled";
      env.user_logged_in = true;
      env.hint = "PERM_TERMINAL_DISABLED";
      co_return one(std::move(env));
    }
    const std::optional<HostLockState> lock = b.query_host_lock_state(r->target_id);
    auto pty = b.pty_manager();
    const pty::TerminalMuxInfo report = pty ? pty->probe_mux_info() : pty::probe_terminal_mux_info();
    env.user_logged_in = lock && lock->user_logged_in;
    // An unknown lock state counts as locked.
    env.screen_locked = !lock || lock->screen_locked;
    env.access_verified = lock && (!lock->screen_locked || access.lock_verified);
    if (!env.user_logged_in) {
      env.hint = "HOST_USER_NOT_LOGGED_IN";
    } else if (!env.access_verified) {
      env.hint = "HOST_SCREEN_LOCKED";
    }
    env.ready = env.user_logged_in && report.backend != "unsupported";
    env.mux_backend = report.backend;
    env.mux_version = report.version;
    env.available_shells = report.available_shells;
    env.default_shell = report.default_shell;
    env.supports_local_co_view = report.supports_local_co_view;
    co_return one(std::move(env));
  }
  if (auto* r = std::get_if<VerifyTerminalAccess>(&request)) {
    auto result = [&](bool verified, std::string_view message) -> msg::TrpRpcMessage {
      const std::uint8_t spent = verified ? 0 : access.lock_verify_attempts;
      return msg::evt::TerminalAccessResult{r->target_id, verified, spent, kMaxVerifyAttempts, std::string(message)};
    };
    if (access.lock_verify_attempts >= kMaxVerifyAttempts) co_return one(result(false, "TERM_VERIFY_RATE_LIMITED"));
    // Guessing the host's credential counts with every other guess at this host.
    if (s.guard && s.guard->check_pin_lockout_remaining_secs(s.peer_ip, s.controller_key))
      co_return one(result(false, "TERM_VERIFY_RATE_LIMITED"));
    auto check = [backend = services.control, t = r->target_id, c = r->credential] {
      return backend->verify_terminal_lock_credential(t, c);
    };
    auto accepted = co_await blocking_task(std::move(check));
    if (accepted && *accepted) {
      access.lock_verified = true;
      access.lock_verify_attempts = 0;
      if (s.guard) s.guard->clear_bucket(s.peer_ip, s.controller_key);
      log.on_controller_activity(sid, "terminal_auth_ok", std::nullopt);
      co_return one(result(true, "verified"));
    }
    if (access.lock_verify_attempts < 255) ++access.lock_verify_attempts;
    if (s.guard) (void)s.guard->record_pin_failure(s.peer_ip, s.controller_key);
    co_return one(result(false, "TERM_VERIFY_FAILED"));
  }
  if (auto* r = std::get_if<OpenLocalTerminalCoView>(&request)) {
    log.on_controller_activity(sid, "terminal_co_view", r->term_id);
    auto open = [backend = services.control, t = r->target_id, id = r->term_id] {
      return backend->open_local_terminal_co_view(t, id);
    };
    auto done = co_await blocking_task(std::move(open));
    if (!done) co_return one(error_of("internal", done.error()));
    if (!*done) co_return one(error_of("terminal_co_view_failed", done->error()));
    co_return one(action_ok("open_local_terminal_co_view", **done));
  }
  if (auto* r = std::get_if<ListTerminals>(&request)) {
    auto pty = b.pty_manager();
    co_return one(msg::evt::TerminalsSnapshot{r->target_id, pty ? pty->list_terminals()
                                                                  : std::vector<proto::records::RemoteTerminalSummary>{}});
  }
  if (auto* r = std::get_if<OpenTerminal>(&request)) {
    auto pty = b.pty_manager();
    if (!pty)
      co_return one(error_of("PLATFORM_CAP_UNSUPPORTED",
                             "PLATFORM_CAP_UNSUPPORTED: remote terminal is unsupported on this host"));
    const std::uint16_t term_num = take_term_num(access);
    log.on_controller_activity(sid, r->mcp_origin ? "mcp_terminal_open" : "terminal_open",
                             r->custom_title ? std::optional<std::string_view>(*r->custom_title) : std::nullopt);
    pty::PtyOpenParams params{r->custom_title, r->shell, r->cwd, r->env, r->cols, r->rows, r->persistent};
    auto opened = pty->open_terminal(sid, term_num, std::move(params), pty_event_sender(s.pty_events));
    if (!opened) co_return one(error_of("terminal_open_failed", opened.error()));
    co_return one(attached(r->target_id, std::move(*opened), term_num));
  }
  if (auto* r = std::get_if<AttachTerminal>(&request)) {
    auto pty = b.pty_manager();
    if (!pty) co_return one(error_of("PLATFORM_CAP_UNSUPPORTED", kNoTerminals));
    const std::uint16_t term_num = take_term_num(access);
    log.on_controller_activity(sid, "terminal_attach", r->term_id);
    auto got = pty->attach_terminal(sid, r->term_id, term_num, r->cols, r->rows, r->known_offset,
                                    pty_event_sender(s.pty_events));
    if (!got) co_return one(error_of("terminal_attach_failed", got.error()));
    co_return one(attached(r->target_id, std::move(*got), term_num));
  }
  if (auto* r = std::get_if<DetachTerminal>(&request)) {
    auto pty = b.pty_manager();
    if (!pty) co_return one(action_ok("detach_terminal", r->term_id));
    (void)pty->detach_terminal(sid, r->term_id);
    co_return one(msg::evt::TerminalsSnapshot{r->target_id, pty->list_terminals()});
  }
  if (auto* r = std::get_if<RenameTerminal>(&request)) {
    auto pty = b.pty_manager();
    if (!pty) co_return one(error_of("PLATFORM_CAP_UNSUPPORTED", kNoTerminals));
    auto renamed = pty->rename_terminal(r->term_id, r->custom_title);
    if (!renamed) co_return one(error_of("terminal_rename_failed", renamed.error()));
    co_return one(msg::evt::TerminalsSnapshot{r->target_id, std::move(*renamed)});
  }
  auto& r = std::get<CloseTerminal>(request);
  auto pty = b.pty_manager();
  if (!pty) co_return one(error_of("PLATFORM_CAP_UNSUPPORTED", kNoTerminals));
  log.on_controller_activity(sid, "terminal_close", r.term_id);
  if (auto closed = pty->close_terminal(r.term_id, r.force_kill); !closed)
    co_return one(error_of("terminal_close_failed", closed.error()));
  co_return one(msg::evt::TerminalsSnapshot{r.target_id, pty->list_terminals()});
}

}  // namespace tavo::remote::server
