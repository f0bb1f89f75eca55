#pragma once
// One-shot commands on a desktop host (the `exec_command` request). The program runs from
// an argument vector, never through a shell, unless the request names a shell listed in
// /etc/shells; then that shell runs the command text with `-c` and the arguments as its
// positional parameters. Every run is bounded: a time-out (default 30 s, at most 10 min)
// after which the whole process group is killed, and a cap on each output stream
// (default 1 MiB, at most 16 MiB) beyond which output is read and dropped. Variables of a
// supplied environment that change how programs are loaded or shells start (LD_*, DYLD_*,
// BASH_ENV, ...) are dropped; the rest are laid over the host's environment.
// A running command holds no thread: its end, its output and its input are waited for on
// the runtime, so commands never take the blocking pool from file and name work.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "remote/server/session_commands.hpp"

namespace tavo::remote::server {

struct ExecLimits {
  std::chrono::milliseconds default_timeout{30'000};
  std::chrono::milliseconds max_timeout{600'000};
  std::uint32_t default_output_bytes = 1u << 20;
  std::uint32_t max_output_bytes = 16u << 20;
  std::size_t max_stdin_bytes = 16u << 20;
  /// How long output may still come once the command itself has ended (background
  /// children holding the pipes) before the rest of its group is killed.
  std::chrono::milliseconds drain_after_exit{500};
};

/// Whether a supplied environment variable is kept: a valid name that does not steer
/// program loading or shell start-up.
bool is_allowed_exec_env_name(std::string_view name);

/// The shell to run a command text with: an absolute path or a bare name that /etc/shells
/// lists (`shells_file` for tests). Fails with "INVALID_ARGUMENT: ...".
Result<std::string> resolve_exec_shell(std::string_view shell,
                                       std::string_view shells_file = "/etc/shells");

/// Starts the command of `req` on the calling thread and waits on the caller's executor,
/// holding no thread, for its end or its time-out; answers the result record with
/// `req.req_tag`. With a `slot`, the session's end kills the command; the slot is given
/// back once the command has been reaped. Fails only when the command cannot be started
/// ("EXEC_START_FAILED: ...", "INVALID_ARGUMENT: ...").
boost::asio::awaitable<Result<proto::messages::evt::ExecCommandResult>> exec_command(
    proto::messages::req::ExecCommand req, ExecLimits limits = {},
    std::optional<SessionCommands::Slot> slot = std::nullopt);

/// exec_command for callers outside the runtime: blocks the calling thread, which drives
/// an event loop of its own meanwhile.
Result<proto::messages::evt::ExecCommandResult> run_exec_command(const proto::messages::req::ExecCommand& req,
                                                                 const ExecLimits& limits = {});

/// Whether the platform runs commands: exactly "windows", "macos" and "linux".
bool is_desktop_platform(std::string_view platform);

/// The refusal of an exec_command on `platform`, none on a desktop (phones answer
/// "PLATFORM_CAP_UNSUPPORTED: host shell execution unavailable on mobile OS").
std::optional<proto::messages::TrpRpcMessage> exec_platform_refusal(std::string_view platform);

/// The one reply of an exec_command: its result, or an `error` with the failure's code.
proto::messages::TrpRpcMessage exec_command_reply(Result<proto::messages::evt::ExecCommandResult> result);

}  // namespace tavo::remote::server
