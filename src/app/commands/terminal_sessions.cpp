#include "app/commands/terminal_sessions.hpp"

#include <memory>
#include <utility>

#include "app/commands/answers.hpp"
#include "app/state/clients_table.hpp"
#include "remote/client/terminals.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;
namespace client = remote::client;
using proto::records::RemoteTerminalSummary;

// Argument positions every command of the group shares.
constexpr std::size_t kSessionHostArg = 0;
constexpr std::size_t kTargetId = 1;
constexpr std::size_t kTermId = 2;

using Session = std::shared_ptr<client::TrpRemoteClient>;

Result<Session> session_of(const CommandCall& call) { return call.owners.clients().get(call.args.text(kSessionHostArg)); }

CommandResult list_answer(Result<std::vector<RemoteTerminalSummary>> list) {
  if (!list) return fail(std::move(list.error()));
  return record_list_value(*list);
}

asio::awaitable<CommandResult> list_remote_terminals(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  co_return list_answer(co_await client::list_terminals(*s, call.args.text(kTargetId)));
}

asio::awaitable<CommandResult> open_remote_terminal(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  const auto& a = call.args;
  // The table reads cols and rows as u16, so the narrowing never loses anything.
  TRY_CO(auto opened, co_await client::open_remote_terminal_inner(
                          *s, a.text(kTargetId), a.opt_text(2), a.opt_text(3),
                          static_cast<std::uint16_t>(a.unsigned_int(4)), static_cast<std::uint16_t>(a.unsigned_int(5)),
                          a.opt_text(6), a.opt_bool(7)));
  co_return record_value(RemoteTerminalAttachedView{std::move(opened.summary), opened.term_num,
                                                    std::move(opened.hydrate_mode), std::move(opened.snapshot_base64)});
}

asio::awaitable<CommandResult> attach_remote_terminal(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  const auto& a = call.args;
  const auto size = client::held_terminal_size(a.unsigned_int(3), a.unsigned_int(4));
  TRY_CO(auto attached, co_await client::attach_terminal(*s, a.text(kTargetId), a.text(kTermId), size.cols,
                                                         size.rows, a.opt_unsigned(5)));
  co_return record_value(RemoteTerminalAttachedView{std::move(attached.summary), attached.term_num,
                                                    std::move(attached.hydrate_mode),
                                                    remote::ws::base64_encode(attached.snapshot)});
}

asio::awaitable<CommandResult> detach_remote_terminal(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  co_return list_answer(co_await client::detach_terminal(*s, call.args.text(kTargetId), call.args.text(kTermId)));
}

asio::awaitable<CommandResult> rename_remote_terminal(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  co_return list_answer(co_await client::rename_terminal(*s, call.args.text(kTargetId), call.args.text(kTermId),
                                                         call.args.opt_text(3)));
}

asio::awaitable<CommandResult> close_remote_terminal(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  // Closing means ending the process unless the page explicitly asks to spare it.
  const bool force_kill = call.args.opt_bool(3).value_or(true);
  co_return list_answer(
      co_await client::close_terminal(*s, call.args.text(kTargetId), call.args.text(kTermId), force_kill));
}

asio::awaitable<CommandResult> check_remote_terminal_environment(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  TRY_CO(auto env, co_await client::check_terminal_environment(*s, call.args.text(kTargetId)));
  co_return record_value(RemoteTerminalEnvView{
      std::move(env.target_id), env.ready, std::move(env.mux_backend), std::move(env.mux_version),
      std::move(env.available_shells), std::move(env.default_shell), env.user_logged_in, env.screen_locked,
      env.access_verified, env.supports_local_co_view, std::move(env.os_platform), std::move(env.hint)});
}

// The credential goes as typed, sealed in the session, and is neither kept nor logged.
asio::awaitable<CommandResult> verify_remote_terminal_access(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  const bool unlock_desktop = call.args.opt_bool(3).value_or(false);
  TRY_CO(RemoteTerminalAccessView verdict, co_await client::verify_terminal_access(*s, call.args.text(kTargetId),
                                                                                   call.args.text(2), unlock_desktop));
  co_return record_value(verdict);
}

asio::awaitable<CommandResult> open_remote_local_terminal_co_view(CommandCall call) {
  TRY_CO(Session s, session_of(call));
  TRY_CO(std::string detail,
         co_await client::open_local_terminal_co_view(*s, call.args.text(kTargetId), call.args.text(kTermId)));
  co_return boost::json::value(std::move(detail));
}

constexpr AsyncBodyEntry kTerminalSessionAsyncBodies[] = {
    {"list_remote_terminals", &list_remote_terminals},
    {"open_remote_terminal", &open_remote_terminal},
    {"attach_remote_terminal", &attach_remote_terminal},
    {"detach_remote_terminal", &detach_remote_terminal},
    {"rename_remote_terminal", &rename_remote_terminal},
    {"close_remote_terminal", &close_remote_terminal},
    {"check_remote_terminal_environment", &check_remote_terminal_environment},
    {"verify_remote_terminal_access", &verify_remote_terminal_access},
    {"open_remote_local_terminal_co_view", &open_remote_local_terminal_co_view},
};

}  // namespace

std::span<const AsyncBodyEntry> terminal_session_async_bodies() { return kTerminalSessionAsyncBodies; }

}  // namespace tavo::app::commands
