#pragma once
// The commands that act on a connected host beside its terminals: one command run to its
// end, the replay of an OAuth callback into a loopback port of the host, an image pasted
// into a file on the host, and a local file pushed to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "base/result.hpp"
#include "json/fields.hpp"
#include "remote/client/install_outcome.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app::commands {

/// How a command run on the host ended, as the host reports it.
struct ExecCommandOutcome {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};

/// Runs `command` once on the target; waits 8 s longer than the run's own limit.
boost::asio::awaitable<Result<ExecCommandOutcome>> exec_remote_command_inner(
    std::shared_ptr<remote::client::TrpRemoteClient> client, std::string target_id, std::string command,
    std::optional<std::string> shell, std::optional<std::string> cwd, std::optional<std::uint64_t> timeout_ms);

/// Where an OAuth callback URL points on the host.
struct OAuthCallbackTarget {
  std::uint16_t port = 0;
  std::string path;  // from the first "/" after the port, query included; "/" when none
};

/// Reads a callback URL ("http://localhost:<port>[/path]" or "http://127.0.0.1:<port>..."
/// after trimming white space). The path goes into a request line as it is, so only
/// printable ASCII without spaces passes. Errors: "callback URL must start with
/// http://localhost:<port> or http://127.0.0.1:<port>", "invalid loopback port in callback
/// URL", "privileged loopback port (< 1024) is forbidden", "INVALID_ARGUMENT: callback URL
/// path must be printable ASCII without spaces".
Result<OAuthCallbackTarget> parse_oauth_callback_url(std::string_view url);

/// The GET request replayed to the host program.
std::string oauth_callback_request(const OAuthCallbackTarget& target);

/// The answer when the host program sent nothing back in time.
inline constexpr std::string_view kOAuthCallbackSentAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n\r\nTaVo Remote OAuth callback sent.";

/// Replays the callback through a loopback tunnel of the session opened for this call
/// alone, and answers what the program had sent back 1.2 s after the request went (as
/// text, invalid UTF-8 replaced), or kOAuthCallbackSentAnswer when nothing came.
boost::asio::awaitable<Result<std::string>> forward_oauth_callback_once(remote::client::TrpRemoteClient& client,
                                                                      std::string target_id,
                                                                      std::string_view callback_url);

/// exec_remote_command, bridge_remote_oauth_callback, paste_image_to_remote_terminal and
/// push_local_file_to_remote.
std::span<const AsyncBodyEntry> exec_async_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::ExecCommandOutcome> = FieldTable{
    optional("exit_code", &app::commands::ExecCommandOutcome::exit_code).written_as_null_when_absent(),
    required("timed_out", &app::commands::ExecCommandOutcome::timed_out),
    required("stdout", &app::commands::ExecCommandOutcome::stdout_text),
    required("stderr", &app::commands::ExecCommandOutcome::stderr_text),
    required("truncated", &app::commands::ExecCommandOutcome::truncated),
    required("duration_ms", &app::commands::ExecCommandOutcome::duration_ms),
};
template <>
inline constexpr std::string_view record_name<app::commands::ExecCommandOutcome> = "ExecCommandOutcome";

}  // namespace tavo::json
