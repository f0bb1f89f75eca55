#pragma once
// The result of one finished one-shot command, as a command runner hands it back and as
// it may be read from JSON (reader expectation "struct ExecCommandOutcome").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "proto/messages/terminal_tunnel_events.hpp"

namespace tavo::remote::pty {

struct ExecCommandOutcome {
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  std::optional<std::int32_t> exit_code;  // none when the process did not exit normally
  bool timed_out = false;
  bool truncated = false;  // output was cut to the requested maximum
  std::uint64_t duration_ms = 0;

  friend bool operator==(const ExecCommandOutcome&, const ExecCommandOutcome&) = default;
};

/// The `exec_command_result` event that answers the request tagged `req_tag`.
proto::messages::evt::ExecCommandResult exec_command_result(std::string req_tag,
                                                            ExecCommandOutcome outcome);

}  // namespace tavo::remote::pty

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::pty::ExecCommandOutcome> = FieldTable{
    required("stdout", &remote::pty::ExecCommandOutcome::stdout_text),
    required("stderr", &remote::pty::ExecCommandOutcome::stderr_text),
    optional("exit_code", &remote::pty::ExecCommandOutcome::exit_code),
    defaulted("timed_out", &remote::pty::ExecCommandOutcome::timed_out, false),
    defaulted("truncated", &remote::pty::ExecCommandOutcome::truncated, false),
    defaulted("duration_ms", &remote::pty::ExecCommandOutcome::duration_ms),
};
template <>
inline constexpr std::string_view record_name<remote::pty::ExecCommandOutcome> =
    "ExecCommandOutcome";

TAVO_DECLARE_RECORD_READER(remote::pty::ExecCommandOutcome);

}  // namespace tavo::json
